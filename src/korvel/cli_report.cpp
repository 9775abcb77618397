#include "korvel/cli_report.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include <unistd.h>

namespace korvel::cli {

// The HTML report module is not part of this build yet: the command line says
// so plainly instead of writing a page of its own. Joining it means: return
// true here and, in write_report, call
//   reports::write_html(matches, temporary, items.size(), EvidenceIndex(items, matches))
// inside write_atomically (the process needs a QGuiApplication on the
// offscreen platform for the drawings).
bool report_writer_available() { return false; }

std::filesystem::path write_report(const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items,
                                   const std::filesystem::path& output) {
  (void)matches;
  (void)items;
  if (!report_writer_available()) throw std::runtime_error(kReportUnavailable);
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
