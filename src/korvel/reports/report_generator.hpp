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
namespace korvel::input {
struct SkippedInput;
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

// The line that names one input the task did not examine, in the reports and
// the window: the path (native text), its unit in "（…）" when it has one, "："
// and the reason, e.g. "/data/fig 2.png：无法解码图片".
std::string skipped_input_line(const input::SkippedInput& skipped);

// Writes the HTML report of `matches` to `output` exactly (no suffix rule),
// creating its folder, and returns `output`. `context` may be null. The inputs
// of the task that gave no image unit or were left out of its scan (`skipped`,
// null or empty for none) are listed in a section of their own after the
// summary; without any the page has no such section.
std::filesystem::path generate_html(const std::vector<MatchPtr>& matches,
                                    const std::filesystem::path& output, std::int64_t total_images,
                                    const korvel::EvidenceIndex* context = nullptr,
                                    const std::vector<input::SkippedInput>* skipped = nullptr);

// Writes the A4 PDF report of `matches` to `output` exactly (no suffix rule),
// creating its folder, and returns `output`. `context` may be null; `skipped`
// as for generate_html (listed on the first page). Without a Chinese font it
// throws report_generator::ReportFontError (Chinese message) and writes
// nothing; a damaged font file throws visualization::FontError.
std::filesystem::path generate_pdf(const std::vector<MatchPtr>& matches,
                                   const std::filesystem::path& output, std::int64_t total_images,
                                   const korvel::EvidenceIndex* context = nullptr,
                                   const std::vector<input::SkippedInput>* skipped = nullptr);

// Writes the report set of one export from the base name of `output`: the HTML
// report, then the PDF report, then the JSON sidecar. The base is `output`
// without a final ".html" or ".pdf" (any letter case); the three files are the
// base with ".html", ".pdf" and ".json" appended. A suffix that stays in the
// base is kept, so "Study.final.html" writes Study.final.html/.pdf/.json and
// never a file the user did not name. `context` may be null. `skipped` goes
// to the HTML and PDF reports; the sidecar does not list it.
ReportPaths generate_all_reports(const std::vector<MatchPtr>& matches,
                                 const std::filesystem::path& output, std::int64_t total_images,
                                 const korvel::EvidenceIndex* context = nullptr,
                                 const std::vector<input::SkippedInput>* skipped = nullptr);

}  // namespace korvel
