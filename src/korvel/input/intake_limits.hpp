#pragma once
// Internal to the intake readers: the bounds that keep one hostile or damaged
// file from taking the whole scan with it. Each lies far beyond what a real
// paper, thesis or figure file reaches; a file that meets one loses only what
// lies past it (or, for a single image, is refused).
#include <cstddef>
#include <cstdint>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"

namespace korvel::input::loader::limits {

// Image units one document (DOCX or PDF) may give; members or pages past it
// are not read.
inline constexpr std::size_t kMaxDocumentUnits = 2000;

// Pages of one PDF that are read; later page indices are not looked at.
inline constexpr int kMaxPdfPages = 5000;

// Pixels of document images whose intake costs in proportion to their size
// (DOCX pictures in PNG, whose data the check inflates; PDF images other than
// JPEG streams, which are decoded to be encoded as PNG) that one document may
// spend, refused images included: about 6 GB of RGB samples. Later such
// images are skipped unread.
inline constexpr std::int64_t kMaxDocumentPixels = 2'000'000'000;

// Bytes one DOCX member may inflate to, and all members of one DOCX together,
// refused members included.
inline constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 30;

// Vector drawing records kept per PDF page and per PDF document, counted as
// records plus their path commands (about 200 bytes each at worst). A page past
// either bound keeps no usable drawings: it has no margin rules, is not
// outlined text, has no banners and counts as carrying figure content.
inline constexpr std::size_t kMaxPageDrawingItems = 200'000;
inline constexpr std::size_t kMaxDocumentDrawingItems = 2'000'000;

// Bytes that MuPDF's work on one PDF document and the drawings recorded from it
// may hold at once: the working-memory budget of a scan. A page that needs more
// while its content is walked or it is rendered is skipped with its reason.
std::size_t pdf_memory_limit();
// For tests: replaces that limit until called again; 0 restores the budget.
void set_pdf_memory_limit(std::size_t bytes);

// Whether a unit of this frame could not be opened: the pixels decoding it
// costs (never an overflowed product) above MAX_PIXELS.
inline bool exceeds_max_pixels(const imageio::FrameInfo& frame) {
  return imageio::decoded_pixels(frame) > MAX_PIXELS;
}

}  // namespace korvel::input::loader::limits
