#pragma once
// Re-stores the pictures of a PDF held in memory as JPEG: every image object
// with plain 8-bit gray or RGB samples (no mask, not already JPEG) is decoded,
// its pixels are handed to an encoder, and the JPEG bytes it returns replace
// the object's stream. Pages, fonts, texts and every other object stay as they
// are. MuPDF failures surface as MupdfError; what the encoder throws passes
// through unchanged.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "korvel/pdf/document.hpp"

namespace korvel::pdf {

// Decoded samples of one image object: rows top first, `components` bytes per
// pixel (1 gray, 3 RGB), no padding between rows.
struct ImageSamples {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::uint8_t> samples;
};

// Returns the bytes of a JPEG file of exactly those pixels (same size and
// number of components).
using JpegEncoder = std::function<std::vector<std::uint8_t>(const ImageSamples&)>;

// The whole PDF in `pdf`, rewritten with its pictures as JPEG streams.
std::vector<std::uint8_t> store_images_as_jpeg(std::span<const std::uint8_t> pdf, const JpegEncoder& encode);

}  // namespace korvel::pdf
