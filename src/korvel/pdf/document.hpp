#pragma once
// A PDF document opened through MuPDF. Every MuPDF failure surfaces as a
// MupdfError; nothing of MuPDF is visible here. One Document owns its own MuPDF
// context, so separate Documents may be used on separate threads, but one
// Document must be used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/pdf/drawing.hpp"

namespace korvel::pdf {

class MupdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one run of a page's content shows: its vector paths in painting order
// and whether any image (inline ones and image masks included) is drawn.
struct PageContent {
  std::vector<DrawingRecord> drawings;
  bool has_image_placements = false;
};

// A block of the page's structured text; type 0 is text, 1 an image.
struct TextBlock {
  int type = 0;
  Rect bbox;
};

// The declared size of an image object, from its dictionary.
struct DeclaredSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Rendered pixels: rows of width × 3 bytes (R, G, B), top row first.
struct RgbPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> samples;
};

class Document {
 public:
  // Opens (and, where needed, repairs) the PDF at `path`. Throws MupdfError.
  explicit Document(const std::filesystem::path& path);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // True when the document cannot be read without a password (the empty
  // password has already been tried).
  bool needs_password();

  int page_count();
  // The page's bounds in page coordinates.
  Rect page_bounds(int index);
  // Runs the page's content (annotations included) and records what it paints.
  PageContent page_content(int index);
  // Xrefs of the image objects in the page's resources, those of its form
  // objects included, in resource order; each xref at most once.
  std::vector<int> page_image_xrefs(int index);
  // Width and height that the image object's dictionary declares; nullopt when
  // it declares none.
  std::optional<DeclaredSize> declared_image_size(int xref);
  // The image as a standalone file: a JPEG stream's bytes unchanged, any other
  // image encoded as PNG by MuPDF. Refuses (MupdfError) an image whose decoded
  // size exceeds `max_pixels` before it is decoded.
  std::vector<std::uint8_t> extract_image(int xref, std::int64_t max_pixels);
  std::vector<TextBlock> text_blocks(int index);
  // Deletes the page's existing redaction annotations, then redacts `areas`,
  // removing the text under them and leaving images and vector graphics. Only
  // the document in memory changes.
  void remove_text(int index, const std::vector<Rect>& areas);
  // Renders the page (annotations included) with the scale matrix
  // (zoom, 0, 0, zoom, 0, 0) into RGB without alpha.
  RgbPixels render(int index, double zoom);
  // MuPDF's PNG encoding of RGB pixels.
  std::vector<std::uint8_t> encode_png(const RgbPixels& pixels);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::pdf
