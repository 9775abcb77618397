#pragma once
// Fonts of the drawings and reports: the Windows system fonts where they exist,
// then the WenQuanYi Micro Hei collection (Debian's fonts-wqy-microhei) as the
// stand-in on other systems, else Qt's default font.
//
// Each font file is registered with Qt once per process and its first face's
// family remembered, so drawing a page with many texts adds no new application
// font per text. A file that exists but Qt cannot load is an error (FontError),
// never skipped for the next candidate. Needs a QGuiApplication. The registry
// is guarded by a lock.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QFont>

namespace korvel::visualization {

class FontError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a font is for: the pictures try Microsoft YaHei before SimHei, the PDF
// report SimHei before YaHei.
enum class FontUse { Drawing, Document };

// The files tried for `use`, in order: the two Windows fonts of that use, then
// the WenQuanYi Micro Hei collection.
std::vector<std::filesystem::path> font_candidates(FontUse use);

// The family of the first face of a font file, registering the file on first
// use. Throws FontError when Qt cannot load it.
std::string register_font_file(const std::filesystem::path& path);

// The first existing file among `candidates` at `pixel_size` pixels, or nullopt
// when none exists. A damaged existing file throws FontError.
std::optional<QFont> first_font(const std::vector<std::filesystem::path>& candidates, int pixel_size);

// A font at `pixel_size` from the candidates of `use`, else Qt's default font.
QFont font_for(FontUse use, int pixel_size);

// The small font of box and plate labels: Qt's default font at 12 pixels
// (labels are digits and letters; no font file is loaded for them).
QFont label_font();

// The family name the reports refer to their Chinese font by.
inline constexpr const char* kReportFontAlias = "KorvelChinese";

// Lets `alias` stand for `family` in every later QFont lookup.
void bind_font_alias(const std::string& alias, const std::string& family);

}  // namespace korvel::visualization
