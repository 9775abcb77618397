#pragma once
// The report files of one task: the self-contained HTML page, the A4 PDF and
// the JSON sidecar, all from one base name, plus the texts and region
// summaries they share.
//
// Contract:
// - Matches travel as MatchPtr; relation numbers come from the task's
//   EvidenceIndex, which keys them by record identity. A writer given no index
//   (a null `context`) numbers the matches alone: an index of no extra units.
// - Every text taken from the data (names, paths, codes, risk, captions) is
//   HTML-escaped before it enters markup; invalid UTF-8 anywhere in a report
//   becomes U+FFFD, never an exception.
// - Each document is written atomically: a failed export leaves the earlier
//   file of that name as it was. The HTML page is streamed to its temporary
//   file as it is assembled (one card in memory at a time); the PDF and the
//   sidecar are built whole first.
// - Errors are not caught: open_image's input errors, the index's lookup errors
//   (std::out_of_range) and file-system errors (korvel::OsError,
//   std::filesystem::filesystem_error) reach the caller. An output that names
//   no file, or a report file that would replace one of the task's input files,
//   is refused with std::invalid_argument before anything is written.
// - Everything runs on the caller's thread and keeps no state between calls.
//   Drawing needs a QGuiApplication (the offscreen platform will do).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/util/json_writer.hpp"

namespace korvel {
class EvidenceIndex;
}

namespace korvel {

// The two report files that one export wrote. Immutable; compared by value.
class ReportPaths {
 public:
  ReportPaths(std::filesystem::path html, std::filesystem::path pdf)
      : html_(std::move(html)), pdf_(std::move(pdf)) {}

  const std::filesystem::path& html() const { return html_; }
  const std::filesystem::path& pdf() const { return pdf_; }
  // The path of one kind, "html" or "pdf"; any other kind throws std::out_of_range.
  const std::filesystem::path& path(std::string_view kind) const;

  friend bool operator==(const ReportPaths&, const ReportPaths&) = default;

 private:
  std::filesystem::path html_;
  std::filesystem::path pdf_;
};

// Where one side of a relation lies in its original image. `box` is the unit's
// region as stored (not clamped), else the whole image when the size is known;
// `box_percent` is the box's clamped area over the image's area, rounded to two
// decimals: a share of the rectangle, never a rate of copied pixels.
struct RegionSummary {
  std::optional<Box> box;
  std::optional<PixelSize> source_size;
  std::optional<double> box_percent;

  // {"box": [..] | null, "source_size": [..] | null, "box_percent": x | null}.
  util::Json to_json() const;
};

// The region summary of one unit. The size is the recorded `source_size`, else
// the stored size read from the header of `source` (never a .pdf or .docx; the
// frame `page` - 1 of a TIFF file); a file that cannot be read leaves it absent.
// Regions are upright pixels, so an image file whose header turns it a quarter
// (EXIF orientation 5 to 8) has its stored size transposed.
RegionSummary region_summary(const ImageItem& item);

// Writes the HTML report of `matches` to `output` exactly (no suffix rule),
// creating its folder, and returns `output`. `context` may be null.
std::filesystem::path generate_html(const std::vector<MatchPtr>& matches,
                                    const std::filesystem::path& output, std::int64_t total_images,
                                    const korvel::EvidenceIndex* context = nullptr);

// Writes the A4 PDF report of `matches` to `output` exactly (no suffix rule),
// creating its folder, and returns `output`. `context` may be null. Without a
// Chinese font it throws report_generator::ReportFontError (Chinese message)
// and writes nothing; a damaged font file throws visualization::FontError.
std::filesystem::path generate_pdf(const std::vector<MatchPtr>& matches,
                                   const std::filesystem::path& output, std::int64_t total_images,
                                   const korvel::EvidenceIndex* context = nullptr);

// Writes the report set of one export from the base name of `output`: the HTML
// report, then the PDF report, then the JSON sidecar. The base is `output`
// without a final ".html" or ".pdf" (any letter case); the three files are the
// base with ".html", ".pdf" and ".json" appended. A suffix that stays in the
// base is kept, so "Study.final.html" writes Study.final.html/.pdf/.json and
// never a file the user did not name. `context` may be null.
ReportPaths generate_all_reports(const std::vector<MatchPtr>& matches,
                                 const std::filesystem::path& output, std::int64_t total_images,
                                 const korvel::EvidenceIndex* context = nullptr);

namespace report_generator {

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
// The whole HTML document, every piece taken from the data UTF-8-repaired;
// the streamed form hands it to `sink` section by section and card by card.
std::string _html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                           const korvel::EvidenceIndex& context);
void _write_html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                          const korvel::EvidenceIndex& context, const TextSink& sink);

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
                                        const korvel::EvidenceIndex& context);

}  // namespace report_generator
}  // namespace korvel
