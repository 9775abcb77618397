#pragma once
// The report package: the report writers under their public names.
//
//   write_html(matches, output, total_images, context = nullptr, skipped = nullptr) -> path
//     The main HTML report, the same operation as generate_html: writes the
//     self-contained page to `output` exactly as given (its folder created,
//     no suffix rule, atomically) and returns `output`. `context` is the
//     task's EvidenceIndex, or null to number the matches alone; `skipped`
//     the task's inputs that were not examined, or null. The command line
//     calls it with its -o path, the task's index and its skipped inputs.
//
//   generate_html, generate_pdf, generate_all_reports: the report module's
//     writers of those names (korvel/reports/report_generator.hpp).
//
// The compact one-page writer is a separate module (korvel/reports/html.hpp);
// none of these names refers to it.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "korvel/models.hpp"
#include "korvel/reports/report_generator.hpp"

namespace korvel::reports {

inline std::filesystem::path write_html(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                        std::int64_t total_images,
                                        const korvel::EvidenceIndex* context = nullptr,
                                        const std::vector<input::SkippedInput>* skipped = nullptr) {
  return korvel::generate_html(matches, output, total_images, context, skipped);
}

using korvel::generate_html;
using korvel::generate_pdf;
using korvel::generate_all_reports;

}  // namespace korvel::reports
