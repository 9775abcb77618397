#pragma once
// The image-decoding layer over the codec libraries (libpng, libjpeg-turbo,
// libtiff, libwebp, giflib, and a BMP reader). Only this layer knows the codecs;
// the rest of the system sees cv::Mat.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/errors.hpp"

namespace korvel::imageio {

namespace detail {
class ByteSource;
}

// Data that is not recognisable as an image of a supported format.
class UnrecognizedImage : public OsError {
 public:
  using OsError::OsError;
};

// An image whose header announces more than kBombPixels pixels; refused before
// any pixel is decoded.
class DecompressionBomb : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading failed (operating-system failure, data ending early).
class ImageIoError : public OsError {
 public:
  using OsError::OsError;
};

// The path names something other than a regular file (a FIFO, a device, a
// socket, a folder): it is refused at once, never waited on.
class NotRegularFile : public ImageIoError {
 public:
  using ImageIoError::ImageIoError;
};

// The data ends before the image does: a read failure caused by the data
// itself rather than by the operating system.
class TruncatedImage : public ImageIoError {
 public:
  using ImageIoError::ImageIoError;
};

// The data is recognised but damaged or not decodable.
class ImageDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kBombPixels = 178956970;

// A progressive JPEG with more scans than this is refused: real encoders write
// about ten, and every further scan makes the decoder pass over all
// coefficients again.
inline constexpr int kMaxJpegScans = 100;

// width × height for sizes read from any header: a side of 0 or less gives 0,
// and a product past the 64-bit range saturates instead of wrapping, so that
// every comparison with a pixel limit is sound.
std::int64_t pixel_count(std::int64_t width, std::int64_t height);

// TIFF frames are counted up to this number at most.
inline constexpr int kFrameCountCap = 513;

enum class Format { Png, Jpeg, Tiff, Bmp, Webp, Gif };

// How the samples of an image are stored.
//   Bilevel, Gray         1 to 8 bits of gray (scaled to 0..255)
//   Gray16, GrayInt32,    high-range gray: 16-bit unsigned (either byte order),
//   GrayFloat             32-bit integer (signed or unsigned), 32- or 64-bit float
//   GrayAlpha, Rgba       with an alpha channel (16-bit samples keep their high byte)
//   Rgb                   8- or 16-bit colour (16-bit keeps the high byte)
//   Palette               colour table without transparency
//   PaletteTransparent    colour table with transparency (PNG tRNS, GIF transparent index)
//   Cmyk                  CMYK or YCCK (JPEG, TIFF), converted to RGB without colour management
//   Other                 anything else the codec converts to RGB itself
// A tRNS colour key of a gray or RGB PNG is not transparency here: it is ignored.
enum class PixelKind {
  Bilevel, Gray, Gray16, GrayInt32, GrayFloat, GrayAlpha, Rgb, Rgba, Palette,
  PaletteTransparent, Cmyk, Other
};

// 16-bit, 32-bit integer and floating-point gray.
bool is_high_range(PixelKind kind);
// Gray with alpha, RGBA, and a colour table with transparency.
bool has_alpha(PixelKind kind);

// What the header says, without decoding pixels.
struct ImageInfo {
  Format format = Format::Png;
  std::int64_t width = 0;   // stored size of the first frame (before orientation)
  std::int64_t height = 0;
  int frame_count = 1;      // TIFF: counted up to 513 at most; other formats: 1
  PixelKind kind = PixelKind::Rgb;  // of the first frame
};

// Throws UnrecognizedImage, DecompressionBomb, ImageIoError or ImageDataError.
ImageInfo probe(std::span<const std::uint8_t> bytes);
ImageInfo probe_file(const std::filesystem::path& path);

// One frame as stored.
struct FrameInfo {
  std::int64_t width = 0;
  std::int64_t height = 0;
  PixelKind kind = PixelKind::Rgb;
  int orientation = 1;  // EXIF orientation 1..8 (1 when absent or invalid)
  // Pixels the decoder goes through for this frame when that is more than
  // width × height (a GIF frame larger than its logical screen); else 0.
  std::int64_t frame_pixels = 0;
};

// The pixels decoding the frame costs: the larger of width × height and
// frame_pixels. Every pixel limit is compared with this.
std::int64_t decoded_pixels(const FrameInfo& frame);

// Decoded samples of one frame, before orientation is applied:
//   high-range gray: CV_32FC1 holding the sample values;
//   has_alpha kinds: CV_8UC4, RGBA with straight alpha;
//   every other kind: CV_8UC3, RGB (the codec's standard conversion).
struct DecodedImage {
  PixelKind kind = PixelKind::Rgb;
  int orientation = 1;
  cv::Mat pixels;
};

// An image opened in the decoder: a file (read on demand, never wholly held for
// TIFF) or bytes that the caller keeps alive while the object lives. Opening
// reads the header only; nothing is decoded before decode().
class Image {
 public:
  // Throws UnrecognizedImage, DecompressionBomb (decoded_pixels of the first
  // frame over kBombPixels),
  // ImageIoError (the file cannot be opened or read; NotRegularFile when the
  // path is no regular file, found without blocking) or ImageDataError.
  static Image open_file(const std::filesystem::path& path);
  static Image open_bytes(std::span<const std::uint8_t> bytes);
  static Image open_bytes(std::vector<std::uint8_t>&&) = delete;  // would dangle

  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;
  ~Image();

  const ImageInfo& info() const;

  // Makes frame `index` (zero-based) the current one. Only TIFF has more than
  // one frame; an index past the last frame throws ImageDataError.
  void select_frame(int index);
  int current_frame() const;
  FrameInfo frame() const;

  // Integrity check of the whole file, so that a file that passes also
  // decodes: chunk and marker structure, checksums where the format has them,
  // data present, and the image data run through the decoder without the
  // picture being kept (PNG: every row, one at a time; JPEG: at most
  // kMaxJpegScans scans, decoded at the decoder's 1/8 output scale; GIF: the
  // first frame's rows; WebP: the first frame, its output scaled down; BMP: a
  // full decode; TIFF: every frame as verify_frame checks it).
  // Throws ImageDataError for damage and TruncatedImage for data ending early.
  void verify();

  // The check of the current frame alone: its header describes a frame the
  // decoder supports and its data lies inside the file (TIFF: every strip or
  // tile present, uncompressed ones at their full size, compressed ones
  // decompressed one at a time). For single-frame formats the same as verify().
  void verify_frame();

  // Decodes the current frame.
  DecodedImage decode();

  struct Impl;

 private:
  explicit Image(std::unique_ptr<Impl> impl);
  static Image open_source(std::unique_ptr<detail::ByteSource> source);
  std::unique_ptr<Impl> impl_;
};

// The EXIF orientation tag of a TIFF-structured EXIF block (with or without the
// "Exif\0\0" prefix); 1 when absent or outside 1..8.
int exif_orientation(std::span<const std::uint8_t> exif);

// Mirrors and/or rotates `pixels` (any element type) as EXIF orientation
// `orientation` says, so that the image stands upright. 1 or unknown: a copy.
cv::Mat apply_orientation(const cv::Mat& pixels, int orientation);

// Lossless PNG encoding of an 8-bit RGB image (CV_8UC3, converted to the
// codec's BGR order here). Never returns empty bytes: a failed encoding throws,
// since a unit without bytes would silently be read from its source file.
std::vector<std::uint8_t> encode_png(const cv::Mat& rgb);

// Sets up OpenCV's own image codecs now rather than on their first use. They
// start the GDAL library, which aborts the process when an allocation fails;
// a program calls this at start-up, before a scan has claimed memory, so that
// running out of memory later ends with the program's own message. Once per
// process; any thread.
void prepare_opencv_codecs();

}  // namespace korvel::imageio
