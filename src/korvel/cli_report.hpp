#pragma once
// The report step of the command line, kept in one place: the HTML writer it
// calls and the atomic replacement of the target file.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "korvel/models.hpp"

namespace korvel::cli {

// Whether this build can write the HTML report. When it cannot, the command
// line refuses to run rather than leave a run without its report.
bool report_writer_available();

// Writes the HTML report of one run to exactly `output` (missing folders are
// created) and returns `output`. The page is written to a temporary file in
// the target folder and renamed over the target, so a failed write leaves no
// partial file and an earlier report intact. Throws std::runtime_error with a
// Chinese message when no writer is available, and the writer's or the file
// system's error otherwise.
std::filesystem::path write_report(const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items,
                                   const std::filesystem::path& output);

// The message of a build without the HTML writer.
inline constexpr const char* kReportUnavailable = "此版本尚未接入 HTML 报告生成，未写出任何报告";

// Creates the missing folders of `output`, lets `write` write the whole file to
// a temporary path beside it and renames that over `output`. On any failure
// the temporary file is removed and the error rethrown; `output` is untouched.
void write_atomically(const std::filesystem::path& output,
                      const std::function<void(const std::filesystem::path& temporary)>& write);

}  // namespace korvel::cli
