#pragma once
// A temporary folder per test, removed with its contents afterwards.
#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` (parent folders created) and returns the full path.
  std::filesystem::path write(const std::string& relative, const std::vector<unsigned char>& bytes) const;
  std::filesystem::path write(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::testing
