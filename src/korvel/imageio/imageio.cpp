// Format recognition, the Image handle, EXIF orientation, and the byte source.
#include "korvel/imageio/imageio.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio {

namespace detail {

namespace {

// Takes 64-bit offsets on both platforms; plain fseek takes a long, which has 32 bits on Windows.
int seek(std::FILE* f, std::uint64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<__int64>(offset), whence);
#else
  return fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

std::uint64_t tell(std::FILE* f) {
#ifdef _WIN32
  return static_cast<std::uint64_t>(_ftelli64(f));
#else
  return static_cast<std::uint64_t>(ftello(f));
#endif
}

}  // namespace

std::unique_ptr<ByteSource> ByteSource::file(const std::filesystem::path& path) {
  std::unique_ptr<ByteSource> source(new ByteSource());
  source->name_ = path.string();
#ifdef _WIN32
  source->file_ = _wfopen(path.c_str(), L"rb");
  if (!source->file_)
    throw ImageIoError("cannot open " + source->name_ + ": " + std::strerror(errno));
#else
  // Opened without blocking: a FIFO put in place of a file would otherwise
  // wait for a writer for ever. What was opened is then checked to be a
  // regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ImageIoError("cannot open " + source->name_ + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // errno is saved first because close() may overwrite it before the message is built.
    const int code = errno;
    ::close(fd);
    throw ImageIoError("cannot open " + source->name_ + ": " + std::strerror(code));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw NotRegularFile("not a regular file: " + source->name_);
  }
  // On success the stream owns the descriptor and the destructor's fclose() releases both. Until
  // then each failure path has to close it by hand.
  source->file_ = ::fdopen(fd, "rb");
  if (!source->file_) {
    const int code = errno;
    ::close(fd);
    throw ImageIoError("cannot open " + source->name_ + ": " + std::strerror(code));
  }
#endif
  if (seek(source->file_, 0, SEEK_END) != 0)
    throw ImageIoError("cannot read " + source->name_ + ": " + std::strerror(errno));
  // The size is taken once, and later reads are clamped to it even if the file grows.
  source->size_ = tell(source->file_);
  return source;
}

std::unique_ptr<ByteSource> ByteSource::memory(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<ByteSource> source(new ByteSource());
  // file_ stays null, which is how read_at() and all() recognise a memory source.
  source->memory_ = bytes;
  source->size_ = bytes.size();
  source->name_ = "<memory>";
  return source;
}

ByteSource::~ByteSource() {
  if (file_) std::fclose(file_);
}

// Serves the bytes from memory, from the block kept by all(), or from the file. The file route
// moves the shared stream position although the method is const, so threads sharing a source need
// a lock around it.
std::size_t ByteSource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  // Also keeps size_ - offset below from wrapping.
  if (offset >= size_ || n == 0) return 0;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  if (!file_) {
    std::memcpy(out, memory_.data() + offset, count);
    return count;
  }
  if (is_loaded_) {
    std::memcpy(out, loaded_.data() + offset, count);
    return count;
  }
  if (seek(file_, offset, SEEK_SET) != 0)
    throw ImageIoError("cannot read " + name_ + ": " + std::strerror(errno));
  const std::size_t got = std::fread(out, 1, count, file_);
  // A short read without a stream error is returned as it is, for instance when the file has
  // shrunk; read_exact() turns it into TruncatedImage.
  if (got < count && std::ferror(file_))
    throw ImageIoError("cannot read " + name_ + ": " + std::strerror(errno));
  return got;
}

std::vector<std::uint8_t> ByteSource::read_exact(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> bytes(n);
  if (read_at(offset, bytes.data(), n) != n) throw TruncatedImage("image file is truncated");
  return bytes;
}

std::span<const std::uint8_t> ByteSource::all() const {
  if (!file_) return memory_;
  if (!is_loaded_) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    // is_loaded_ must still be false here, or read_at() would copy from the empty loaded_. The
    // flag is set only after the block is in place, so a failed read can be repeated.
    const std::size_t got = read_at(0, bytes.data(), bytes.size());
    bytes.resize(got);
    loaded_ = std::move(bytes);
    is_loaded_ = true;
  }
  // The block is not replaced once loaded, so the returned span stays valid for the life of the
  // source.
  return loaded_;
}

// Restarts the window at the current offset. Near the end it is shorter than its buffer, so
// window_size_, not the buffer's size, bounds the valid bytes.
void Cursor::fill() {
  if (offset_ >= source_.size()) throw TruncatedImage("image file is truncated");
  window_start_ = offset_;
  window_size_ = source_.read_at(offset_, window_.data(), window_.size());
  if (window_size_ == 0) throw TruncatedImage("image file is truncated");
}

void Cursor::read(void* out, std::size_t n) {
  auto* to = static_cast<std::uint8_t*>(out);
  // Copies window by window: 100000 bytes from a fresh cursor take 65536, then 34464 after a
  // refill, when the source delivers full windows.
  while (n > 0) {
    if (offset_ < window_start_ || offset_ >= window_start_ + window_size_) fill();
    const std::size_t at = static_cast<std::size_t>(offset_ - window_start_);
    const std::size_t take = std::min(n, window_size_ - at);
    std::memcpy(to, window_.data() + at, take);
    to += take;
    offset_ += take;
    n -= take;
  }
}

// When the channels already match the kind, the result shares its pixels with the input; the other
// cases build a new picture.
cv::Mat to_output_layout(const cv::Mat& pixels, PixelKind kind) {
  cv::Mat out;
  const bool alpha = has_alpha(kind);
  switch (pixels.channels()) {
    case 1:
      cv::cvtColor(pixels, out, alpha ? cv::COLOR_GRAY2RGBA : cv::COLOR_GRAY2RGB);
      break;
    case 2: {
      cv::Mat planes[2];
      cv::split(pixels, planes);
      if (alpha) {
        // The gray plane serves as red, green and blue, and the second plane becomes alpha.
        cv::Mat four[4] = {planes[0], planes[0], planes[0], planes[1]};
        cv::merge(four, 4, out);
      } else {
        cv::cvtColor(planes[0], out, cv::COLOR_GRAY2RGB);
      }
      break;
    }
    case 3:
      if (alpha) cv::cvtColor(pixels, out, cv::COLOR_RGB2RGBA);
      else out = pixels;
      break;
    default:
      if (alpha) out = pixels;
      else cv::cvtColor(pixels, out, cv::COLOR_RGBA2RGB);
      break;
  }
  return out;
}

}  // namespace detail

// Saturates at INT64_MAX, which bomb_message() words as "more than", so a huge size cannot wrap to
// a small one and pass the limit. Sides of zero or less count as no pixels.
std::int64_t pixel_count(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  if (width > INT64_MAX / height) return INT64_MAX;
  return width * height;
}

std::int64_t decoded_pixels(const FrameInfo& frame) {
  return std::max(pixel_count(frame.width, frame.height), frame.frame_pixels);
}

bool is_high_range(PixelKind kind) {
  return kind == PixelKind::Gray16 || kind == PixelKind::GrayInt32 || kind == PixelKind::GrayFloat;
}

bool has_alpha(PixelKind kind) {
  return kind == PixelKind::GrayAlpha || kind == PixelKind::Rgba ||
         kind == PixelKind::PaletteTransparent;
}

struct Image::Impl {
  // Declared before codec because members are destroyed in reverse order, and the codec may hold a
  // reference to this source.
  std::unique_ptr<detail::ByteSource> source;
  std::unique_ptr<detail::Codec> codec;
  ImageInfo info;
  int current = 0;
  FrameInfo frame;
};

namespace {

// Chooses the codec by the leading bytes alone; a file name plays no part. The matcher checks the
// number of bytes actually read, so the zero filling of a short file cannot complete a signature.
std::unique_ptr<detail::Codec> open_codec(const detail::ByteSource& source) {
  std::uint8_t head[12] = {};
  const std::size_t n = source.read_at(0, head, sizeof head);
  auto starts = [&](const char* magic, std::size_t len, std::size_t at = 0) {
    return n >= at + len && std::memcmp(head + at, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return detail::open_png(source);
  if (starts("\xff\xd8\xff", 3)) return detail::open_jpeg(source);
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return detail::open_tiff(source);
  if (starts("BM", 2)) return detail::open_bmp(source);
  // RIFF is a container for other formats too, so the form name at offset 8 has to match as well.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return detail::open_webp(source);
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return detail::open_gif(source);
  throw UnrecognizedImage("cannot identify image file");
}

std::string bomb_message(std::int64_t pixels) {
  const std::string count = pixels == INT64_MAX ? "more than " + std::to_string(INT64_MAX) : std::to_string(pixels);
  return "image size (" + count + " pixels) exceeds limit of " + std::to_string(kBombPixels) +
         " pixels, could be decompression bomb DOS attack";
}

}  // namespace

Image::Image(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted after Impl is complete, because destroying a unique_ptr<Impl> needs its full
// definition.
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::open_file(const std::filesystem::path& path) {
  return open_source(detail::ByteSource::file(path));
}

Image Image::open_bytes(std::span<const std::uint8_t> bytes) {
  return open_source(detail::ByteSource::memory(bytes));
}

const ImageInfo& Image::info() const { return impl_->info; }

void Image::select_frame(int index) {
  if (index < 0) throw ImageDataError("frame index out of range");
  // The codec may throw for a missing frame. Nothing is stored until the new frame has passed, so
  // a failed selection leaves the current one in place.
  FrameInfo frame = impl_->codec->frame(index);
  if (frame.width <= 0 || frame.height <= 0) throw ImageDataError("image has no pixels");
  impl_->frame = frame;
  impl_->current = index;
}

int Image::current_frame() const { return impl_->current; }
FrameInfo Image::frame() const { return impl_->frame; }
void Image::verify() { impl_->codec->verify(); }
void Image::verify_frame() { impl_->codec->verify_frame(impl_->current); }

DecodedImage Image::decode() { return impl_->codec->decode(impl_->current); }

// Built here so that the Impl stays private to this file.
Image Image::open_source(std::unique_ptr<detail::ByteSource> source) {
  auto impl = std::make_unique<Image::Impl>();
  // The codec refers to the ByteSource object, not to this pointer, so moving the pointer into
  // impl below leaves that reference valid.
  impl->codec = open_codec(*source);
  impl->info = impl->codec->info();
  if (impl->info.width <= 0 || impl->info.height <= 0)
    throw ImageDataError("image has no pixels");
  const std::int64_t stored = pixel_count(impl->info.width, impl->info.height);
  // The limit is applied twice before any call to decode(): first to the size in the header, then
  // to what decoding frame 0 would take, which can be larger.
  if (stored > kBombPixels) throw DecompressionBomb(bomb_message(stored));
  impl->frame = impl->codec->frame(0);
  const std::int64_t decoded = decoded_pixels(impl->frame);
  if (decoded > kBombPixels) throw DecompressionBomb(bomb_message(decoded));
  impl->source = std::move(source);
  return Image(std::move(impl));
}

// info() returns a reference into the temporary Image; it is copied into the result before that
// Image is destroyed. The size checks of opening apply here too.
ImageInfo probe(std::span<const std::uint8_t> bytes) { return Image::open_bytes(bytes).info(); }

ImageInfo probe_file(const std::filesystem::path& path) { return Image::open_file(path).info(); }

// Searches the first directory for the orientation tag. Missing, malformed or out-of-range data
// gives 1, the orientation that needs no change.
int exif_orientation(std::span<const std::uint8_t> exif) {
  const std::uint8_t* p = exif.data();
  std::size_t n = exif.size();
  if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
    // Offsets inside the data count from the byte-order mark, so the optional prefix has to be
    // removed first.
    p += 6;
    n -= 6;
  }
  if (n < 8) return 1;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') little = true;
  else if (p[0] == 'M' && p[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) { return little ? detail::le16(p + at) : detail::be16(p + at); };
  auto u32 = [&](std::size_t at) { return little ? detail::le32(p + at) : detail::be32(p + at); };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that adding to an offset near the 32-bit limit cannot wrap and pass the
  // bounds tests.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const std::uint32_t entries = u16(static_cast<std::size_t>(ifd));
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t at = ifd + 2 + 12ull * i;
    if (at + 12 > n) return 1;
    if (u16(at) != 0x0112) continue;
    const std::uint32_t type = u16(at + 2);
    std::uint32_t value = 0;
    // A SHORT fills the first two bytes of the 4-byte value field. Read as a LONG in big-endian
    // data, an orientation of 6 would come out as 393216.
    if (type == 3) value = u16(at + 8);        // SHORT
    else if (type == 4) value = u32(at + 8);   // LONG
    else return 1;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// Turns stored pixels upright for EXIF values 1 to 8. Values 5 to 8 exchange width and height.
// Flip code 1 mirrors left to right, 0 top to bottom, and -1 both.
cv::Mat apply_orientation(const cv::Mat& pixels, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(pixels, out, 1); break;
    case 3: cv::flip(pixels, out, -1); break;
    case 4: cv::flip(pixels, out, 0); break;
    case 5: cv::transpose(pixels, out); break;
    case 6: cv::rotate(pixels, out, cv::ROTATE_90_CLOCKWISE); break;
    case 7: {
      cv::Mat t;
      // The transpose leaves the top-left pixel in place and the double flip sends it to the
      // bottom right: a mirror along the other diagonal.
      cv::transpose(pixels, t);
      cv::flip(t, out, -1);
      break;
    }
    case 8: cv::rotate(pixels, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    // Cloned so that an unchanged picture, like the turned ones, does not share memory with the
    // input.
    default: out = pixels.clone(); break;
  }
  return out;
}

}  // namespace korvel::imageio

namespace korvel::imageio {

std::vector<std::uint8_t> encode_png(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) throw std::invalid_argument("encode_png expects an 8-bit RGB image");
  cv::Mat bgr;
  // imencode expects blue first, while pictures in this layer are RGB.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> png;
  if (!cv::imencode(".png", bgr, png) || png.empty()) throw std::runtime_error("图像无法编码为 PNG");
  return png;
}

void prepare_opencv_codecs() {
  static std::once_flag once;
  // Threads that arrive together wait until the one query has finished. Its answer is dropped.
  std::call_once(once, [] { (void)cv::haveImageWriter(".png"); });
}

}  // namespace korvel::imageio
