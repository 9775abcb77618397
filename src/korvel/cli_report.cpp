#include "korvel/cli_report.hpp"

#include "korvel/evidence_index.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/reports/reports.hpp"

namespace korvel::cli {

// The report numbers images and relations from the task's own units, keyed by
// the identity of the match records the run holds.
std::filesystem::path write_report(const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items,
                                   const std::filesystem::path& output,
                                   const std::vector<input::SkippedInput>& skipped) {
  const korvel::EvidenceIndex index(items, matches);
  // The writer replaces the target atomically itself, streaming the page.
  return reports::write_html(matches, output, static_cast<std::int64_t>(items.size()), &index, &skipped);
}

void write_atomically(const std::filesystem::path& output,
                      const std::function<void(const std::filesystem::path& temporary)>& write) {
  report_generator::_create_report_folder(output);
  reports::write_through_temporary(output, write);
}

}  // namespace korvel::cli
