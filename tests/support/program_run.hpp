#pragma once
// Runs a built program of this project as a user would: in a given folder,
// with its standard output and error captured.
#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// `program` with `args` in `cwd`; its address space is limited to
// `address_space` bytes when that is not 0.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, unsigned long long address_space = 0);

}  // namespace korvel::testing
