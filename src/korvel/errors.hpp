#pragma once
// Error types shared across the intake and analysis.
#include <stdexcept>
#include <string>

namespace korvel {

// A failure of the file system or of input and output: a missing, locked or
// unreadable file, or data that cannot be read as what it claims to be. The
// intake skips a file that fails this way, as it does for
// std::filesystem::filesystem_error.
class OsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvel
