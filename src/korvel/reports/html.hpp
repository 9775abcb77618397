#pragma once
// The compact one-page HTML report: a dark page with a counts notice, overview
// blocks of the parent images that carry strong relations, one card per match
// (both pictures, the location view, transformation, explanation, four metric
// percentages) and the matches as a JSON data block. Nothing else in the
// system calls it; the report package's own write_html is the main writer.
//
// Errors: a unit that cannot be opened (open_image's errors) reaches the
// caller and no file is written; an unreadable source file only leaves its
// location or overview picture out. The file is written atomically into an
// existing folder (a missing folder is korvel::OsError; none is created).
// Caller's thread, no state; drawing needs a QGuiApplication.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/models.hpp"

namespace korvel::reports::html {

// Writes the page to `output` exactly as given and returns it. Cards are
// numbered 1, 2, ... in list order, the numbers the overview pictures draw.
std::filesystem::path write_html(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                 std::int64_t total_images);

}  // namespace korvel::reports::html
