#pragma once
// The report module's internals: the texts, sections and documents its
// writers share among their own files, for them and their tests (not part of
// the module's contract).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/util/json_writer.hpp"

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

// The version text stored in the sidecar.
inline constexpr std::string_view kClientVersion = "1.6.7";

// ---- shared texts ------------------------------------------------------------

// The number of same-field-of-view reviews (is_field_review) among the matches.
std::int64_t _field_count(const std::vector<MatchPtr>& matches);

std::string _conclusion(const std::vector<MatchPtr>& matches);
std::string _match_badge(const Match& match);
std::string _region_heading(const Match& match);
// "A 坐标 (x1, y1, x2, y2) · 定位框面积 p%；B ...。" + the closing sentence.
std::string _region_description(const Match& match);

// "R" and the number zero-padded to at least three digits (R007, R1234).
std::string _relation_text(std::int64_t number);

// ---- text safety -------------------------------------------------------------

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart); valid text comes back unchanged.
std::string _valid_utf8(std::string_view text);
// & < > " ' as &amp; &lt; &gt; &quot; &#x27;, on the UTF-8-repaired text.
std::string _html_escape(std::string_view text);

// ---- inline pictures and sections --------------------------------------------

// "data:image/jpeg;base64," + the JPEG (quality 90; progressive, optimised
// tables) of `image` (RGB) reduced to fit `box` with Lanczos resampling, never
// enlarged. `image` is not changed.
std::string _image_data(const cv::Mat& image, cv::Size box = cv::Size(1200, 820));
// A zoom button: the preview (1200 x 820) inside, the full picture
// (2600 x 1800) in data-full, the escaped label as accessible name and alt.
std::string _zoomable_pil(const cv::Mat& image, std::string_view label, std::string_view css_class = "");
// _zoomable_pil of the unit's decoded picture (open_image).
std::string _zoomable_image(const ImageItem& item, std::string_view label, std::string_view css_class = "");

std::string _catalog_html(const korvel::EvidenceIndex& context);
std::string _relation_overviews_html(const korvel::EvidenceIndex& context,
                                     const std::vector<MatchPtr>& matches);
// The same sections handed to `sink` one overview page at a time.
void _write_relation_overviews(const korvel::EvidenceIndex& context, const std::vector<MatchPtr>& matches,
                               const std::function<void(std::string_view)>& sink);
std::string _field_table(const std::vector<MatchPtr>& matches,
                         const korvel::EvidenceIndex* context = nullptr);
std::string _source_html(const MatchPtr& match, const korvel::EvidenceIndex* context = nullptr);

// ---- documents ---------------------------------------------------------------

// Receives a document's text in order, piece by piece.
using TextSink = std::function<void(std::string_view text)>;

// The matches' serialised forms as one JSON line, safe inside a script element:
// "</" is written "<\/" and "<!--" is written "\u003c!--".
std::string _data_text(const std::vector<MatchPtr>& matches);
void _write_data_text(const std::vector<MatchPtr>& matches, const TextSink& sink);
// The section that lists the inputs the task did not examine; empty text
// when there are none.
std::string _skipped_html(const std::vector<input::SkippedInput>& skipped);
// The whole HTML document, every piece taken from the data UTF-8-repaired;
// the streamed form hands it to `sink` section by section and card by card.
std::string _html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                           const korvel::EvidenceIndex& context,
                           const std::vector<input::SkippedInput>& skipped = {});
void _write_html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                          const korvel::EvidenceIndex& context, const std::vector<input::SkippedInput>& skipped,
                          const TextSink& sink);

// The three paths of a report set (see generate_all_reports). Throws
// std::invalid_argument for an output without a final name ("", ".", "/").
struct ReportSetPaths {
  std::filesystem::path html;
  std::filesystem::path pdf;
  std::filesystem::path json;
};
ReportSetPaths _report_set_paths(const std::filesystem::path& output);

// ISO 8601 UTC with microseconds and "+00:00"; the fraction is left out when
// the microsecond count is 0.
std::string _created_at(std::chrono::system_clock::time_point moment);
// The sidecar object, assembled at `moment`.
util::Json _sidecar(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                    const korvel::EvidenceIndex& context,
                    std::chrono::system_clock::time_point moment);

// The PDF step of the report set: returns the path of the PDF written.
std::filesystem::path _write_pdf_report(const std::vector<MatchPtr>& matches,
                                        const std::filesystem::path& output, std::int64_t total_images,
                                        const korvel::EvidenceIndex& context,
                                        const std::vector<input::SkippedInput>* skipped);


}  // namespace korvel::report_generator
