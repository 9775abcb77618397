#include "korvel/cli_report.hpp"

#include "korvel/evidence_index.hpp"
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

}  // namespace korvel::cli
