#pragma once
// The image-decoding layer over the codec libraries (libpng, libjpeg-turbo,
// libtiff, libwebp, giflib, and a BMP reader). Only this layer knows the codecs;
// the rest of the system sees cv::Mat.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "korvel/errors.hpp"

namespace korvel::imageio {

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

// The data is recognised but damaged or not decodable.
class ImageDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kBombPixels = 178956970;

enum class Format { Png, Jpeg, Tiff, Bmp, Webp, Gif };

// What the header says, without decoding pixels.
struct ImageInfo {
  Format format = Format::Png;
  std::int64_t width = 0;   // stored size of the first frame (before orientation)
  std::int64_t height = 0;
  int frame_count = 1;      // TIFF: counted up to 513 at most; other formats: 1
};

// Throws UnrecognizedImage, DecompressionBomb, ImageIoError or ImageDataError.
ImageInfo probe(std::span<const std::uint8_t> bytes);
ImageInfo probe_file(const std::filesystem::path& path);

}  // namespace korvel::imageio
