#pragma once
// Internal to the decoding layer: where the bytes come from, and what every
// format's codec offers the Image class.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/imageio/imageio.hpp"

namespace korvel::imageio::detail {

// Random-access bytes: a file read on demand, or memory the caller keeps alive.
class ByteSource {
 public:
  static std::unique_ptr<ByteSource> file(const std::filesystem::path& path);
  static std::unique_ptr<ByteSource> memory(std::span<const std::uint8_t> bytes);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads up to n bytes at offset; fewer only at the end of the data. Throws
  // ImageIoError when the operating system fails.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t n) const;
  // Exactly n bytes at offset, else TruncatedImage.
  std::vector<std::uint8_t> read_exact(std::uint64_t offset, std::size_t n) const;
  // The whole data as one block (a file is read once and kept).
  std::span<const std::uint8_t> all() const;

 private:
  ByteSource() = default;
  std::FILE* file_ = nullptr;
  std::string name_;
  std::span<const std::uint8_t> memory_;
  mutable std::vector<std::uint8_t> loaded_;
  mutable bool is_loaded_ = false;
  std::uint64_t size_ = 0;
};

// One format's reader over a source that outlives it.
class Codec {
 public:
  virtual ~Codec() = default;
  // Header of the first frame; frame_count for TIFF is capped at kFrameCountCap.
  virtual ImageInfo info() const = 0;
  // The stored properties of frame `index`; throws ImageDataError past the last.
  virtual FrameInfo frame(int index) = 0;
  virtual void verify() = 0;
  // The current-frame check of Image::verify_frame; single frames: verify().
  virtual void verify_frame(int index) {
    (void)index;
    verify();
  }
  virtual DecodedImage decode(int index) = 0;
};

// Sequential reading through a window, for header and structure walks that
// take a few bytes at a time: a file is not asked once per byte.
class Cursor {
 public:
  Cursor(const ByteSource& source, std::uint64_t offset) : source_(source), offset_(offset) {}

  std::uint64_t offset() const { return offset_; }
  bool at_end() const { return offset_ >= source_.size(); }
  void seek(std::uint64_t offset) { offset_ = offset; }
  // Moves on by n bytes; past the end, the next read throws.
  void skip(std::uint64_t n) { offset_ = n > UINT64_MAX - offset_ ? UINT64_MAX : offset_ + n; }

  // The next byte; TruncatedImage at the end of the data.
  std::uint8_t byte() {
    if (offset_ < window_start_ || offset_ >= window_start_ + window_size_) fill();
    return window_[static_cast<std::size_t>(offset_++ - window_start_)];
  }
  // Exactly n bytes, else TruncatedImage.
  void read(void* out, std::size_t n);
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    read(bytes.data(), n);
    return bytes;
  }

 private:
  void fill();

  static constexpr std::size_t kWindow = std::size_t{1} << 16;
  const ByteSource& source_;
  std::uint64_t offset_;
  std::uint64_t window_start_ = 0;
  std::size_t window_size_ = 0;
  std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(kWindow);
};

std::unique_ptr<Codec> open_png(const ByteSource& source);
std::unique_ptr<Codec> open_jpeg(const ByteSource& source);
std::unique_ptr<Codec> open_tiff(const ByteSource& source);
std::unique_ptr<Codec> open_bmp(const ByteSource& source);
std::unique_ptr<Codec> open_webp(const ByteSource& source);
std::unique_ptr<Codec> open_gif(const ByteSource& source);

// Little- and big-endian field readers over a byte block.
inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint32_t be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// The layout DecodedImage promises: RGBA for alpha kinds, RGB otherwise.
// `pixels` is gray (1 channel), gray+alpha (2), RGB (3) or RGBA (4), 8-bit.
cv::Mat to_output_layout(const cv::Mat& pixels, PixelKind kind);

}  // namespace korvel::imageio::detail
