#pragma once
// The PDF evidence report's own helpers: its Chinese font, its pictures, its
// page decoration and the document content. generate_pdf itself is declared in
// report_generator.hpp.
//
// Contract:
// - Fonts: the report font is registered under kReportFontAlias
//   ("KorvelChinese") from the first existing candidate file (SimHei, then
//   Microsoft YaHei, then WenQuanYi Micro Hei as the stand-in on other
//   systems); once registered it holds for the process and no file is looked
//   at again. A candidate that exists but cannot be loaded throws
//   visualization::FontError; the next candidate is not tried.
// - Without any of the candidates the helpers name "Helvetica", which has no
//   Chinese glyphs: generate_pdf then refuses with ReportFontError, whose
//   message is Chinese, rather than write an unreadable report.
// - Pictures are RGB copies reduced with Lanczos resampling to fit 1800 x 1200
//   pixels (never enlarged), embedded without lossy re-compression, drawn at one
//   point per pixel unless that exceeds the box, then scaled down to fit it.
// - Needs a QGuiApplication; runs on the caller's thread. The font registry is
//   guarded by a lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/models.hpp"
#include "korvel/reports/flow_layout.hpp"

namespace korvel {
class EvidenceIndex;
}

namespace korvel::report_generator {

// No font with Chinese glyphs was found for the PDF report.
class ReportFontError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kFallbackFont = "Helvetica";

// The registration of the report font. The process keeps one (see _font());
// tests make their own with candidate files of their choosing.
class PdfFontRegistry {
 public:
  // kReportFontAlias once a candidate has been registered, else registers the
  // first existing candidate and returns the alias; kFallbackFont (and nothing
  // registered) when none exists.
  std::string font(const std::vector<std::filesystem::path>& candidates);
  // The family the alias stands for, once registered.
  std::optional<std::string> family() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> family_;
};

// The report font of the process: kReportFontAlias or kFallbackFont.
std::string _font();

// The largest picture embedded, in pixels, its JPEG quality, and the default
// box, in points.
inline const cv::Size kPdfPictureLimit{1800, 1200};
inline constexpr int kPdfJpegQuality = 88;
inline constexpr double kPdfBoxWidth = 78.0 * 72.0 / 25.4;
inline constexpr double kPdfBoxHeight = 58.0 * 72.0 / 25.4;

// A picture element of `image` (CV_8UC3 RGB, CV_8UC1 gray or CV_8UC4 RGBA,
// whose alpha is dropped) fitted into `width` x `height` points. The image is
// not changed. Other types throw std::invalid_argument.
reports::Picture _pdf_pil(const cv::Mat& image, double width = kPdfBoxWidth, double height = kPdfBoxHeight);
// The same for a unit, opened with open_image (whose errors pass through).
reports::Picture _pdf_image(const ImageItem& item, double width = kPdfBoxWidth, double height = kPdfBoxHeight);
// How the report stores a picture: the JPEG at kPdfJpegQuality of the pixels
// the PDF writer embedded (gray or RGB). Throws std::invalid_argument for
// samples of any other layout, std::runtime_error when encoding fails.
std::vector<std::uint8_t> _pdf_jpeg(const pdf::ImageSamples& image);

// The footer line of page `page`: the site, "  |  Korvel 离线报告  |  第 ", the
// number and " 页".
std::string _footer_text(int page);
// The decoration of every page: the slanted watermark (the site in Helvetica
// 32 pt, #e9edf3, 30 degrees about the page centre) and the footer line in
// `font` at 8 pt, #718096, centred 8 mm above the bottom edge.
reports::PageDecoration _footer(const std::string& font);

// The whole content of the report, in order, set in `font`; the inputs the
// task did not examine follow the summary table.
reports::Story _pdf_story(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                          const korvel::EvidenceIndex& context, const std::string& font,
                          const std::vector<input::SkippedInput>& skipped = {});

// generate_pdf with its font taken from `font_source` (called once, after the
// output folder exists).
std::filesystem::path _generate_pdf(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                    std::int64_t total_images, const korvel::EvidenceIndex* context,
                                    const std::function<std::string()>& font_source,
                                    const std::vector<input::SkippedInput>* skipped = nullptr);

}  // namespace korvel::report_generator
