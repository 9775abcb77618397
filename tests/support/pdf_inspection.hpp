#pragma once
// Reads a written PDF back through MuPDF for the report tests: page sizes,
// text lines with their positions, the fonts and images in each page's
// resources (images decoded to pixels), and page-by-page rendering.
// Coordinates are MuPDF's: points, origin at the page's top-left corner.
// Any MuPDF error throws std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

struct PdfBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct PdfTextLine {
  std::string text;      // characters in order, UTF-8
  PdfBox bbox;
  double origin_x = 0;   // baseline start of the first character
  double origin_y = 0;
  double dir_x = 1;      // writing direction (unit vector, y down)
  double dir_y = 0;
};

struct PdfFont {
  std::string base_font;
  std::string subtype;
  bool embedded = false;  // a font file in its descriptor (or its descendant's)
};

struct PdfImage {
  int width = 0;
  int height = 0;
  std::vector<std::string> filters;   // as declared, e.g. "FlateDecode", "DCTDecode"
  int components = 0;                 // of the decoded samples (1 gray, 3 RGB)
  std::vector<std::uint8_t> stored;   // the stream as stored (a JPEG file for DCTDecode)
  std::vector<std::uint8_t> rgb;      // decoded, width * height * 3
};

struct PdfPage {
  double width = 0;
  double height = 0;
  std::vector<PdfTextLine> lines;
  std::vector<PdfBox> image_boxes;    // where images are drawn
  std::vector<PdfFont> fonts;
  std::vector<PdfImage> images;       // image objects of the page's resources
  // All line texts joined with "\n".
  std::string text() const;
};

struct PdfInspection {
  std::string title;
  std::vector<PdfPage> pages;
};

// `decode_images` false leaves PdfImage::rgb empty.
PdfInspection inspect_pdf(const std::filesystem::path& path, bool decode_images = true);

// Renders every page at `zoom` and returns the number of MuPDF warnings; with
// `png_folder`, page k is saved there as page-k.png (from 1).
int render_pdf_pages(const std::filesystem::path& path, double zoom,
                     const std::optional<std::filesystem::path>& png_folder = std::nullopt);

}  // namespace korvel::testing
