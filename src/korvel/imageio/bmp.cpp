// BMP: the header read by hand; pixels through OpenCV's BMP decoder.
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

// The constructor parses the header, so an existing object has a supported bit depth and its
// fields are set for verify() and decode(). Only a reference to the source is kept.
class BmpCodec final : public Codec {
 public:
  explicit BmpCodec(const ByteSource& source) : source_(source) { read_header(); }

  ImageInfo info() const override { return info_; }
  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    return {info_.width, info_.height, info_.kind, 1};
  }
  void verify() override;
  DecodedImage decode(int index) override;

 private:
  void read_header();

  const ByteSource& source_;
  ImageInfo info_;
  std::uint32_t data_offset_ = 0;
  std::uint32_t bits_ = 0;
  std::uint32_t compression_ = 0;
};

// The first 18 bytes are the 14-byte file header and the size field of the header that follows,
// which selects the layout. The 12-byte form has 16-bit sides and no compression field, so
// compression_ keeps its 0.
void BmpCodec::read_header() {
  info_.format = Format::Bmp;
  const auto file = source_.read_exact(0, 18);
  data_offset_ = le32(file.data() + 10);
  const std::uint32_t header = le32(file.data() + 14);
  if (header == 12) {
    const auto core = source_.read_exact(18, 8);
    info_.width = le16(core.data());
    info_.height = le16(core.data() + 2);
    bits_ = le16(core.data() + 6);
  } else if (header >= 40 && header <= 124) {
    const auto info = source_.read_exact(18, 16);
    info_.width = static_cast<std::int32_t>(le32(info.data()));
    const std::int64_t height = static_cast<std::int32_t>(le32(info.data() + 4));
    // A negative height marks rows stored top to bottom; only the magnitude matters here. The
    // value was widened to 64 bits first, so negating -2147483648 does not overflow.
    info_.height = height < 0 ? -height : height;
    bits_ = le16(info.data() + 10);
    compression_ = le32(info.data() + 12);
  } else {
    throw ImageDataError("unsupported BMP header size");
  }
  if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 16 && bits_ != 24 && bits_ != 32)
    throw ImageDataError("unsupported BMP bit depth");
  info_.kind = bits_ == 1 ? PixelKind::Bilevel : bits_ <= 8 ? PixelKind::Palette : PixelKind::Rgb;
}

void BmpCodec::verify() {
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (data_offset_ >= source_.size()) throw TruncatedImage("image file is truncated");
  if (compression_ == 0 || compression_ == 3) {  // uncompressed rows must all be present
    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
    // 32 bytes.
    const std::uint64_t row = ((static_cast<std::uint64_t>(info_.width) * bits_ + 31) / 32) * 4;
    const std::uint64_t rows = static_cast<std::uint64_t>(info_.height);
    const std::uint64_t room = source_.size() - data_offset_;
    // Dividing the room avoids the overflow that rows * row could have, and the zero test protects
    // the division.
    if (row == 0 || rows > room / row) throw TruncatedImage("image file is truncated");
  } else if (compression_ != 1 && compression_ != 2) {
    throw ImageDataError("unsupported BMP compression");
  }
  // The reader has no cheaper pass than decoding; the pixels are dropped.
  (void)decode(0);
}

DecodedImage BmpCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  const auto bytes = source_.all();
  // Wraps the source's bytes without copying. Mat takes no const pointer, hence the cast; imdecode
  // only reads them.
  const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
  cv::Mat bgr;
  try {
    bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    throw ImageDataError(std::string("cannot decode BMP: ") + e.what());
  }
  // imdecode reports some failures by an empty Mat and not by an exception, so both forms become
  // ImageDataError.
  if (bgr.empty()) throw ImageDataError("cannot decode BMP");
  DecodedImage decoded;
  decoded.kind = info_.kind;
  cv::cvtColor(bgr, decoded.pixels, cv::COLOR_BGR2RGB);
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_bmp(const ByteSource& source) { return std::make_unique<BmpCodec>(source); }

}  // namespace korvel::imageio::detail
