#pragma once
// Tiny encoded images for the tests, written through the codec libraries (or
// by hand where a test needs a header the libraries would refuse to write).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::testing {

using Encoded = std::vector<unsigned char>;

// An EXIF block holding only the orientation tag; with the "Exif\0\0" prefix
// of JPEG and WebP, or bare as PNG's eXIf chunk holds it.
Encoded exif_block(int orientation, bool prefix = true, bool big_endian = false);

struct PngOptions {
  std::vector<std::array<std::uint8_t, 3>> palette;  // given: `samples` are indices
  std::vector<std::uint8_t> palette_alpha;            // tRNS of a palette image
  std::optional<int> gray_key;                        // tRNS colour key of a gray image
  Encoded exif;                                       // eXIf chunk (bare block)
  bool exif_after_data = false;
};
// `samples`: CV_8UC1 gray (or indices), CV_16UC1 gray, CV_8UC2 gray+alpha,
// CV_8UC3 RGB, CV_8UC4 RGBA, and the 16-bit forms of gray+alpha, RGB and RGBA.
Encoded png_bytes(const cv::Mat& samples, const PngOptions& options = {});
// A 1-bit all-black PNG of any size (compresses to a few bytes per row).
Encoded png_bilevel(std::uint32_t width, std::uint32_t height);
// Signature, IHDR and IEND only, checksums correct: a size without pixels.
Encoded png_header_only(std::uint32_t width, std::uint32_t height);

// `samples`: CV_8UC3 RGB or CV_8UC1 gray. orientation 0: no EXIF block.
Encoded jpeg_bytes(const cv::Mat& samples, int orientation = 0, int quality = 95);

// CV_8UC4 CMYK samples as stored, with the Adobe marker libjpeg writes for CMYK.
Encoded jpeg_cmyk(const cv::Mat& samples);

struct TiffFrame {
  int width = 1;
  int height = 1;
  int bits = 8;           // per sample
  int sample_format = 1;  // 1 unsigned, 2 signed, 3 floating point
  int samples = 1;
  int photometric = 1;    // 1 min-is-black, 2 RGB
  bool alpha = false;     // last sample is unassociated alpha
  int orientation = 0;    // 0: no tag
  std::vector<std::uint8_t> data;  // host byte order; empty: no data written
};
Encoded tiff_bytes(const std::vector<TiffFrame>& frames, bool big_endian = false);
// A tiled, LZW-compressed TIFF written by libtiff (CV_16UC1 or CV_8UC3).
Encoded tiff_tiled(const cv::Mat& samples, int tile_side = 16);
// One frame from a matrix (CV_8UC1, CV_16UC1, CV_32SC1, CV_32FC1, CV_8UC3 RGB, CV_8UC4 RGBA).
TiffFrame tiff_frame(const cv::Mat& samples, int orientation = 0);

// Lossless WebP from RGB or RGBA; orientation > 0 adds an EXIF chunk.
Encoded webp_bytes(const cv::Mat& samples, int orientation = 0);
// An animation of RGBA frames, each covering the whole canvas.
Encoded webp_animation(const std::vector<cv::Mat>& frames);

struct GifFrame {
  cv::Mat indices;  // CV_8UC1
  int left = 0;
  int top = 0;
  int transparent = -1;
};
Encoded gif_bytes(int width, int height, const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<GifFrame>& frames);

// `samples`: CV_8UC3 RGB.
Encoded bmp_bytes(const cv::Mat& samples);

}  // namespace korvel::testing
