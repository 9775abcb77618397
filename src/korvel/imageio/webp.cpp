// WebP through libwebp and libwebpdemux: the RIFF header read by hand, the
// first frame of an animation decoded onto the canvas.
#include <algorithm>
#include <cstring>
#include <span>

#include <webp/decode.h>
#include <webp/demux.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

// The constructor reads the dimensions, kind and orientation from the header, so info() and
// frame() answer without decoding. An animation is shown as a single frame, hence index 0 is the
// only valid one.
class WebpCodec final : public Codec {
 public:
  explicit WebpCodec(const ByteSource& source) : source_(source) { read_header(); }

  ImageInfo info() const override { return info_; }
  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    return {info_.width, info_.height, info_.kind, orientation_};
  }
  void verify() override;
  DecodedImage decode(int index) override;

 private:
  void read_header();
  void check_chunks();

  const ByteSource& source_;
  ImageInfo info_;
  int orientation_ = 1;
};

// The first chunk header sits at offset 12, behind the RIFF header, and its payload at 20. Ten
// payload bytes are enough for any of the three layouts, and a shorter chunk is read only to its
// own length.
void WebpCodec::read_header() {
  info_.format = Format::Webp;
  const auto head = source_.read_exact(12, 8);
  const std::uint32_t length = le32(head.data() + 4);
  const auto body = source_.read_exact(20, std::min<std::uint32_t>(length, 10));
  if (std::memcmp(head.data(), "VP8X", 4) == 0 && body.size() >= 10) {
    // Canvas sizes are 24-bit little-endian values stored minus one: the bytes 7F 02 00 are 639
    // and mean a width of 640.
    info_.width = 1 + (body[4] | (body[5] << 8) | (body[6] << 16));
    info_.height = 1 + (body[7] | (body[8] << 8) | (body[9] << 16));
    info_.kind = (body[0] & 0x10) ? PixelKind::Rgba : PixelKind::Rgb;
    if (body[0] & 0x08) {  // EXIF chunk present: find it by walking chunk headers
      Cursor in(source_, 12);
      while (in.offset() + 8 <= source_.size()) {
        std::uint8_t chunk[8];
        in.read(chunk, 8);
        const std::uint32_t size = le32(chunk + 4);
        // An EXIF chunk of 1 MiB or more is not loaded but passed over like any other chunk.
        if (std::memcmp(chunk, "EXIF", 4) == 0 && size < (1u << 20)) {
          std::vector<std::uint8_t> exif(size);
          // If the chunk is cut short, the orientation stays at 1 and the header is still
          // accepted.
          if (source_.read_at(in.offset(), exif.data(), size) == size) orientation_ = exif_orientation(exif);
          break;
        }
        // Chunks are padded to an even length, so a size of 5 moves on by 6. The sum is made in 64
        // bits so that the largest size cannot wrap.
        in.skip(std::uint64_t(size) + (size & 1));
      }
    }
  } else if (std::memcmp(head.data(), "VP8 ", 4) == 0 && body.size() >= 10) {
    // These three bytes are the start code of a VP8 key frame, behind its 3-byte frame tag.
    if (body[3] != 0x9d || body[4] != 0x01 || body[5] != 0x2a) throw ImageDataError("broken WebP frame header");
    // The low 14 bits are the size and the top two a scaling hint, so 0x4280 means 640.
    info_.width = le16(body.data() + 6) & 0x3fff;
    info_.height = le16(body.data() + 8) & 0x3fff;
    info_.kind = PixelKind::Rgb;
  } else if (std::memcmp(head.data(), "VP8L", 4) == 0 && body.size() >= 5) {
    if (body[0] != 0x2f) throw ImageDataError("broken WebP lossless header");
    // One word packs width minus one in bits 0 to 13, height minus one in bits 14 to 27 and the
    // alpha flag in bit 28.
    const std::uint32_t bits = le32(body.data() + 1);
    info_.width = 1 + (bits & 0x3fff);
    info_.height = 1 + ((bits >> 14) & 0x3fff);
    info_.kind = ((bits >> 28) & 1) ? PixelKind::Rgba : PixelKind::Rgb;
  } else {
    throw ImageDataError("unknown WebP chunk");
  }
}

// Walks the chunk headers without decoding. The RIFF length does not count its own first 8 bytes,
// hence the 8 added to find the end; data behind that end is ignored.
void WebpCodec::check_chunks() {
  const auto riff = source_.read_exact(0, 12);
  const std::uint64_t end = 8ull + le32(riff.data() + 4);
  if (end > source_.size()) throw TruncatedImage("image file is truncated");
  Cursor in(source_, 12);
  bool image = false;
  while (in.offset() + 8 <= end) {
    std::uint8_t chunk[8];
    in.read(chunk, 8);
    const std::uint64_t size = le32(chunk + 4);
    if (in.offset() + size > end) throw TruncatedImage("WebP chunk is truncated");
    // Animations keep their pictures inside ANMF chunks, so one of those counts as image data too.
    if (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0 || std::memcmp(chunk, "ANMF", 4) == 0)
      image = true;
    in.skip(size + (size & 1));
  }
  if (!image) throw ImageDataError("WebP holds no image data");
}

// The demuxer over the whole file, refused when it does not parse.
struct Demux {
  // Owned by this object. The demuxer does not copy the file but points into the given bytes,
  // which must outlive it.
  WebPDemuxer* demux = nullptr;
  explicit Demux(std::span<const std::uint8_t> bytes) {
    WebPData data{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // The partial variant is used because it reports how far parsing got, which is what separates
    // a truncated file from a broken one.
    demux = WebPDemuxPartial(&data, &state);
    if (!demux || state != WEBP_DEMUX_DONE) {
      // The destructor does not run when the constructor throws, so the demuxer is deleted here.
      WebPDemuxDelete(demux);
      if (state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER)
        throw TruncatedImage("image file is truncated");
      throw ImageDataError("broken WebP file");
    }
  }
  ~Demux() { WebPDemuxDelete(demux); }
  // A copy would delete the same demuxer twice.
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;
};

// The first frame decoded in full, its output scaled down to a few pixels, so
// that every decoding failure shows without the picture being held.
void WebpCodec::verify() {
  // Runs first so that a chunk reaching past the end is reported as truncation before the demuxer
  // or decoder sees it.
  check_chunks();
  const Demux demuxed(source_.all());
  WebPIterator frame;
  // libwebpdemux counts frames from 1.
  if (!WebPDemuxGetFrame(demuxed.demux, 1, &frame)) throw ImageDataError("WebP holds no frame");
  WebPDecoderConfig config;
  bool decoded = false;
  if (WebPInitDecoderConfig(&config) &&
      WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &config.input) == VP8_STATUS_OK) {
    config.options.use_scaling = 1;
    // Smaller pictures keep their size: a width of 5 stays 5, while 1000 becomes 8.
    config.options.scaled_width = std::min(config.input.width, 8);
    config.options.scaled_height = std::min(config.input.height, 8);
    config.output.colorspace = MODE_RGBA;
    decoded = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
  }
  WebPDemuxReleaseIterator(&frame);
  if (!decoded) throw ImageDataError("cannot decode WebP image data");
}

DecodedImage WebpCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  const Demux demuxed(source_.all());
  WebPDemuxer* demux = demuxed.demux;
  DecodedImage decoded;
  decoded.kind = info_.kind;
  decoded.orientation = orientation_;
  WebPChunkIterator exif;
  // An EXIF chunk found by the demuxer overrides the orientation taken from the header.
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &exif)) {
    decoded.orientation = exif_orientation({exif.chunk.bytes, exif.chunk.size});
    WebPDemuxReleaseChunkIterator(&exif);
  }
  const int canvas_w = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  const int canvas_h = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux, 1, &frame)) throw ImageDataError("WebP holds no frame");
  int w = 0, h = 0;
  // The returned size is that of this frame, which in an animation may be smaller than the canvas.
  std::uint8_t* rgba = WebPDecodeRGBA(frame.fragment.bytes, frame.fragment.size, &w, &h);
  const int x0 = frame.x_offset, y0 = frame.y_offset;
  // The offsets were copied out above, and releasing before the check below means the throw leaves
  // nothing held.
  WebPDemuxReleaseIterator(&frame);
  if (!rgba) throw ImageDataError("cannot decode WebP image data");
  cv::Mat canvas(canvas_h, canvas_w, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // Keeps the copy within both pictures: a 60x60 frame at (50,50) on a 100x100 canvas gives a
  // 50x50 overlap, taken from the frame's top left corner. Pixels the frame does not cover stay
  // transparent.
  const cv::Rect inside = cv::Rect(x0, y0, w, h) & cv::Rect(0, 0, canvas_w, canvas_h);
  if (inside.area() > 0) {
    // Wraps the decoder's buffer without copying, so it must not be used after WebPFree.
    cv::Mat part(h, w, CV_8UC4, rgba);
    part(cv::Rect(inside.x - x0, inside.y - y0, inside.width, inside.height)).copyTo(canvas(inside));
  }
  WebPFree(rgba);
  decoded.pixels = to_output_layout(canvas, info_.kind);
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_webp(const ByteSource& source) { return std::make_unique<WebpCodec>(source); }

}  // namespace korvel::imageio::detail
