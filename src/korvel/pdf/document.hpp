#pragma once
// A PDF document opened through MuPDF. Every MuPDF failure surfaces as a
// MupdfError; nothing of MuPDF is visible here. One Document owns its own MuPDF
// context, so separate Documents may be used on separate threads, but one
// Document must be used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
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

// A call that needed more memory than the document's limit leaves (or than
// the system gave). The document stays usable: what the call held is given
// back, and later calls that fit succeed.
class OutOfMemory : public MupdfError {
 public:
  using MupdfError::MupdfError;
};

// A document opened without a memory limit.
inline constexpr std::size_t kNoMemoryLimit = std::numeric_limits<std::size_t>::max();

// What one recorded record or path command is charged to the document's
// memory: its share of the vectors that hold it (grown by doubling), its
// points and a quadrilateral merge's passing copy, rounded up.
inline constexpr std::size_t kRecordedItemBytes = 256;

// What one run of a page's content shows: its vector paths in painting order
// and whether any image (inline ones and image masks included) is drawn.
// Recording stops once the records and their path commands together pass the
// bound given to page_content; `drawings_truncated` then says that `drawings`
// holds only the paths painted before, and the run ended there (so
// `has_image_placements` covers only that part).
struct PageContent {
  std::vector<DrawingRecord> drawings;
  bool has_image_placements = false;
  bool drawings_truncated = false;
  // Keeps the records charged to their document's memory (kRecordedItemBytes
  // per record and command) while this or a copy holds it; reset it when the
  // records are dropped before the content ends.
  std::shared_ptr<const void> memory_hold;
};

// Bound of page_content(int): records plus path commands of one page.
inline constexpr std::size_t kDefaultMaxDrawingItems = 200'000;

// Forms nested deeper than this inside a page's resources are not entered by
// page_image_xrefs.
inline constexpr int kMaxFormDepth = 64;

// A block of the page's structured text; type 0 is text, 1 an image.
struct TextBlock {
  int type = 0;
  Rect bbox;
};

// The declared size of an image object, from its dictionary.
struct DeclaredSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // A JPEG stream (its only filter is DCTDecode): extract_image gives its
  // bytes without decoding them.
  bool jpeg = false;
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
  // What MuPDF allocates for the document (its object store included, kept to
  // a quarter of the limit) and the page contents recorded from it that are
  // still held count together against `memory_limit` bytes: a call that would
  // pass it fails with OutOfMemory.
  explicit Document(const std::filesystem::path& path, std::size_t memory_limit = kNoMemoryLimit);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // True when the document cannot be read without a password (the empty
  // password has already been tried).
  bool needs_password();
  // True when MuPDF had to rebuild the document's cross-reference table on
  // opening it (a file cut short or otherwise damaged).
  bool was_repaired();

  int page_count();
  // The page's bounds in page coordinates.
  Rect page_bounds(int index);
  // Runs the page's content (annotations included) and records what it paints,
  // at most `max_items` records plus path commands (see PageContent).
  PageContent page_content(int index);
  PageContent page_content(int index, std::size_t max_items);
  // The object number of the page's dictionary (0 for a direct one); a page
  // tree that lists one page object at several places shows here.
  int page_object_number(int index);
  // Xrefs of the image objects in the page's resources, those of its form
  // objects included, in resource order; each xref at most once. The walk
  // enters every resource dictionary once (a loop back to one already entered,
  // through indirect or direct objects, is not followed again) and no deeper
  // than kMaxFormDepth forms; what lies beyond is left out, the rest is kept.
  std::vector<int> page_image_xrefs(int index);
  // Width and height that the image object's dictionary declares; nullopt when
  // it declares none.
  std::optional<DeclaredSize> declared_image_size(int xref);
  // The image as a standalone file: a JPEG stream's bytes unchanged, any other
  // image encoded as PNG by MuPDF. Refuses (MupdfError) an image whose decoded
  // size exceeds `max_pixels` before it is decoded, an image whose stream
  // cannot hold the samples its dictionary declares (judged from the largest
  // expansion of its filters, where they have a known one), and an image that
  // MuPDF found short of data while decoding (it would pad it).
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
  // Bytes counted against the memory limit now.
  std::size_t memory_in_use() const;

  struct Impl;

 private:
  bool samples_cannot_fit(int xref, const DeclaredSize& size);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::pdf
