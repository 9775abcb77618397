#pragma once
// Helpers the report writers share among their own files (not part of the
// report module's contract).
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel {
class EvidenceIndex;
}

namespace korvel::report_generator {

// The representative unit of every numbered original image, in number order.
std::vector<ItemPtr> index_entries(const korvel::EvidenceIndex& context);

// "data:image/jpeg;base64," + the JPEG of an RGB picture as it is (no resizing).
// Progressive encoding with optimised tables keeps the pixels of the plain
// encoding at the same quality and makes mostly flat drawings about a third
// smaller.
std::string jpeg_data_uri(const cv::Mat& rgb, int quality, bool optimize_huffman, bool progressive = false);

// Refuses (std::invalid_argument) a target that is the same file as the source
// of any unit of the index or of the matches: a report never replaces the
// paper or figure it reports on. Targets that do not exist yet pass.
void _refuse_input_targets(const std::vector<std::filesystem::path>& targets,
                           const std::vector<MatchPtr>& matches,
                           const korvel::EvidenceIndex* context);

// Creates the missing folders of a report file. A folder that cannot be made
// throws korvel::OsError naming the report and the cause in Chinese.
void _create_report_folder(const std::filesystem::path& output);

}  // namespace korvel::report_generator
