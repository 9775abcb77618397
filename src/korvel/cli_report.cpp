#include "korvel/cli_report.hpp"

#include "korvel/reports/reports.hpp"
#include "korvel/visualization/evidence_index.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include <unistd.h>

namespace korvel::cli {

// The report numbers images and relations from the task's own units, keyed by
// the identity of the match records the run holds.
std::filesystem::path write_report(const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items,
                                   const std::filesystem::path& output) {
  const visualization::EvidenceIndex index(items, matches);
  write_atomically(output, [&](const std::filesystem::path& temporary) {
    reports::write_html(matches, temporary, static_cast<std::int64_t>(items.size()), &index);
  });
  return output;
}

void write_atomically(const std::filesystem::path& output,
                      const std::function<void(const std::filesystem::path& temporary)>& write) {
  namespace fs = std::filesystem;
  const fs::path folder = output.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  static std::atomic<unsigned> counter{0};
  const std::string name = "." + output.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++);
  const fs::path temporary = folder / name;
  try {
    write(temporary);
    fs::rename(temporary, output);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace korvel::cli
