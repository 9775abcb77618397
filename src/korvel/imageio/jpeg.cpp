// JPEG through libjpeg-turbo: a marker walk for the header and the integrity
// check, decoding with EXIF orientation and CMYK conversion.
#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

bool is_sof(int marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool has_no_length(int marker) {
  return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9);
}

class JpegCodec final : public Codec {
 public:
  explicit JpegCodec(const ByteSource& source) : source_(source) { walk(false); }

  ImageInfo info() const override { return info_; }

  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    return {info_.width, info_.height, info_.kind, orientation_};
  }

  void verify() override;
  DecodedImage decode(int index) override;

 private:
  // Walks the markers up to the frame header (header mode) or through the
  // start of scan and on to an end-of-image marker (integrity mode).
  void walk(bool check);

  const ByteSource& source_;
  ImageInfo info_;
  int orientation_ = 1;
};

namespace {

struct Component {
  int id = 0;
  int h = 1;
  int v = 1;
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

void JpegCodec::walk(bool check) {
  Cursor in(source_, 2);
  bool frame = false;
  int sof = 0;
  std::vector<Component> components;
  int hmax = 1, vmax = 1;
  int scans = 0;
  int pending = -1;  // a marker already read at the end of entropy-coded data
  while (true) {
    int marker = pending;
    pending = -1;
    if (marker < 0) {
      if (in.byte() != 0xff) throw ImageDataError("broken JPEG marker structure");
      marker = in.byte();
      while (marker == 0xff) marker = in.byte();  // fill bytes
    }
    if (marker == 0xd9 && scans > 0) return;
    if (marker == 0xd9 || marker == 0xd8) throw ImageDataError("JPEG holds no image data");
    if (has_no_length(marker)) continue;
    std::uint8_t length_bytes[2];
    in.read(length_bytes, 2);
    const std::uint32_t length = be16(length_bytes);
    if (length < 2) throw ImageDataError("broken JPEG segment length");
    const std::uint64_t next = in.offset() + length - 2;
    if (is_sof(marker)) {
      if (length < 8) throw ImageDataError("broken JPEG frame header");
      const auto body = in.read(length - 2);
      if (!frame) {
        info_.format = Format::Jpeg;
        info_.height = be16(body.data() + 1);
        info_.width = be16(body.data() + 3);
        const int count = body[5];
        info_.kind = count == 1 ? PixelKind::Gray : count == 4 ? PixelKind::Cmyk : PixelKind::Rgb;
        if (check) {
          if (count == 0 || length - 2 < 6u + 3u * count) throw ImageDataError("broken JPEG frame header");
          for (int c = 0; c < count; ++c) {
            Component component{body[6 + 3 * c], body[7 + 3 * c] >> 4, body[7 + 3 * c] & 15};
            if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
              throw ImageDataError("broken JPEG sampling factors");
            hmax = std::max(hmax, component.h);
            vmax = std::max(vmax, component.v);
            components.push_back(component);
          }
        }
      }
      frame = true;
      sof = marker;
      if (!check) return;
    } else if (marker == 0xe1 && !check) {
      const auto segment = in.read(length - 2);
      if (segment.size() >= 6 && std::memcmp(segment.data(), "Exif\0\0", 6) == 0 && orientation_ == 1)
        orientation_ = exif_orientation(segment);
    } else if (marker == 0xda) {
      if (!frame) throw ImageDataError("JPEG scan before frame header");
      if (++scans > kMaxJpegScans) throw ImageDataError("JPEG holds too many scans");
      const auto header = in.read(length - 2);
      const std::size_t count = header.empty() ? 0 : header[0];
      if (count == 0 || header.size() < 1 + 2 * count + 3) throw ImageDataError("broken JPEG scan header");
      const int spectral_start = header[1 + 2 * count];
      // Blocks the scan codes: one component's own blocks, or whole MCUs.
      std::uint64_t blocks = 0;
      const std::uint64_t width = static_cast<std::uint64_t>(info_.width);
      const std::uint64_t height = static_cast<std::uint64_t>(info_.height);
      for (std::size_t c = 0; c < count; ++c) {
        const auto it = std::find_if(components.begin(), components.end(),
                                     [&](const Component& k) { return k.id == header[1 + 2 * c]; });
        if (it == components.end()) throw ImageDataError("JPEG scan names an unknown component");
        if (count == 1) {
          const std::uint64_t cw = ceil_div(width * it->h, hmax), ch = ceil_div(height * it->v, vmax);
          blocks = ceil_div(cw, 8) * ceil_div(ch, 8);
        } else {
          blocks += ceil_div(width, 8ull * hmax) * ceil_div(height, 8ull * vmax) * it->h * it->v;
        }
      }
      // Entropy-coded data up to the next marker other than a restart.
      std::uint64_t data = 0;
      while (pending < 0) {
        const std::uint8_t b = in.byte();
        if (b != 0xff) {
          ++data;
          continue;
        }
        int m = in.byte();
        while (m == 0xff) m = in.byte();
        if (m == 0) ++data;                     // a stuffed 0xFF
        else if (m < 0xd0 || m > 0xd7) pending = m;  // restarts are part of the scan
      }
      // Huffman coding spends at least one bit on each block of a scan that
      // holds DC coefficients (baseline, extended and progressive frames).
      const bool huffman = sof == 0xc0 || sof == 0xc1 || sof == 0xc2;
      if (huffman && spectral_start == 0 && data * 8 < blocks) throw ImageDataError("JPEG scan data is missing");
      continue;
    }
    in.seek(next);
  }
}

struct JpegError {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
  bool missing = false;  // the decoder ran out of entropy-coded data and padded
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  if (level >= 0) return;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) error->truncated = true;
  // The scan ended before its blocks: the decoder fills them with nothing.
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) error->missing = true;
}

// Called between the decoder's steps; stops a file with more scans than any
// encoder writes before the decoder passes over all blocks once per scan.
void jpeg_on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(error->message, sizeof error->message, "JPEG holds too many scans");
    std::longjmp(error->jump, 1);
  }
}

// The libjpeg part, with no objects that need destructors between setjmp and
// longjmp. Writes 8-bit gray, RGB or CMYK samples into `*out`; without `out`
// it is the integrity check: every scan decoded at the decoder's cheapest
// output scale (1/8), one output row at a time into a row of the decoder's own
// pool, so that the entropy-coded data, the tables and the frame layout are
// all checked as decoding needs them, without the picture being held.
bool jpeg_decode_into(std::span<const std::uint8_t> bytes, JpegError& error, cv::Mat* out, int& orientation,
                      bool& adobe) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_on_error;
  error.mgr.emit_message = jpeg_on_message;
  error.progress.progress_monitor = jpeg_on_progress;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &error.progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (out) jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      orientation = exif_orientation({m->data, m->data_length});
      break;
    }
  }
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) cinfo.out_color_space = JCS_GRAYSCALE;
  else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) cinfo.out_color_space = JCS_CMYK;
  else cinfo.out_color_space = JCS_RGB;
  if (!out) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
  }
  jpeg_start_decompress(&cinfo);
  adobe = cinfo.saw_Adobe_marker;
  if (out) {
    out->create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width),
                CV_8UC(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->ptr(static_cast<int>(cinfo.output_scanline));
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  } else {
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The decoder's verdict on the whole data; the decoded samples when `out`.
void run_decoder(std::span<const std::uint8_t> bytes, cv::Mat* out, int& orientation, bool& adobe) {
  JpegError error;
  if (!jpeg_decode_into(bytes, error, out, orientation, adobe))
    throw ImageDataError(std::string("broken JPEG file: ") + error.message);
  if (error.truncated) throw TruncatedImage("image file is truncated");
  if (error.missing) throw ImageDataError("broken JPEG file: scan data is missing");
}

void JpegCodec::verify() {
  walk(true);
  int orientation = 1;
  bool adobe = false;
  run_decoder(source_.all(), nullptr, orientation, adobe);
}

DecodedImage JpegCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  cv::Mat raw;
  int orientation = 1;
  bool adobe = false;
  run_decoder(source_.all(), &raw, orientation, adobe);
  DecodedImage decoded;
  decoded.kind = info_.kind;
  decoded.orientation = orientation;
  if (raw.channels() == 4) {
    // Adobe writes CMYK inverted; others store ink amounts.
    cv::Mat rgb(raw.rows, raw.cols, CV_8UC3);
    for (int y = 0; y < raw.rows; ++y) {
      const std::uint8_t* in = raw.ptr(y);
      std::uint8_t* o = rgb.ptr(y);
      for (int x = 0; x < raw.cols; ++x, in += 4, o += 3) {
        const int k = adobe ? in[3] : 255 - in[3];
        for (int c = 0; c < 3; ++c) {
          const int v = adobe ? in[c] : 255 - in[c];
          o[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
      }
    }
    decoded.pixels = rgb;
  } else {
    decoded.pixels = to_output_layout(raw, info_.kind);
  }
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_jpeg(const ByteSource& source) { return std::make_unique<JpegCodec>(source); }

}  // namespace korvel::imageio::detail
