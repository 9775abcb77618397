#pragma once
// The report step of the command line, kept in one place: the HTML writer it
// calls, which replaces the target file atomically.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"

namespace korvel::cli {

// Writes the HTML report of one run to exactly `output` (missing folders are
// created) and returns `output`; the report lists the inputs in `skipped`. The page is streamed to a temporary file in
// the target folder and renamed over the target, so a failed write leaves no
// partial file and an earlier report intact. Throws the writer's error, or
// korvel::OsError naming the target and the cause in Chinese.
std::filesystem::path write_report(const std::vector<MatchPtr>& matches, const std::vector<ItemPtr>& items,
                                   const std::filesystem::path& output,
                                   const std::vector<input::SkippedInput>& skipped = {});

}  // namespace korvel::cli
