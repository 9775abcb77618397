// JPEG through libjpeg-turbo: a marker walk for the header and the integrity
// check, decoding with EXIF orientation and CMYK conversion.
#include <csetjmp>
#include <cstdio>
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

  void verify() override { walk(true); }
  DecodedImage decode(int index) override;

 private:
  // Walks the markers up to the frame header (header mode) or through the
  // start of scan and on to an end-of-image marker (integrity mode).
  void walk(bool check);

  const ByteSource& source_;
  ImageInfo info_;
  int orientation_ = 1;
};

void JpegCodec::walk(bool check) {
  std::uint64_t offset = 2;
  bool frame = false;
  while (true) {
    std::uint8_t mark[2];
    if (source_.read_at(offset, mark, 2) != 2) throw TruncatedImage("JPEG ends before its image data");
    if (mark[0] != 0xff) throw ImageDataError("broken JPEG marker structure");
    int marker = mark[1];
    offset += 2;
    while (marker == 0xff) {  // fill bytes
      std::uint8_t next;
      if (source_.read_at(offset, &next, 1) != 1) throw TruncatedImage("JPEG ends before its image data");
      marker = next;
      ++offset;
    }
    if (marker == 0xd9 || marker == 0xd8) throw ImageDataError("JPEG holds no image data");
    if (has_no_length(marker)) continue;
    const auto length_bytes = source_.read_exact(offset, 2);
    const std::uint32_t length = be16(length_bytes.data());
    if (length < 2) throw ImageDataError("broken JPEG segment length");
    if (is_sof(marker)) {
      const auto sof = source_.read_exact(offset + 2, 6);
      if (!frame) {
        info_.format = Format::Jpeg;
        info_.height = be16(sof.data() + 1);
        info_.width = be16(sof.data() + 3);
        const int components = sof[5];
        info_.kind = components == 1 ? PixelKind::Gray : components == 4 ? PixelKind::Cmyk : PixelKind::Rgb;
      }
      frame = true;
      if (!check) return;
    } else if (marker == 0xe1 && !check) {
      const auto segment = source_.read_exact(offset + 2, length - 2);
      if (segment.size() >= 6 && std::memcmp(segment.data(), "Exif\0\0", 6) == 0 && orientation_ == 1)
        orientation_ = exif_orientation(segment);
    } else if (marker == 0xda) {
      if (!frame) throw ImageDataError("JPEG scan before frame header");
      break;
    }
    offset += length;
  }
  // Entropy-coded data follows; the file must reach an end-of-image marker.
  std::vector<std::uint8_t> block(1 << 16);
  bool previous_ff = false;
  while (true) {
    const std::size_t got = source_.read_at(offset, block.data(), block.size());
    if (got == 0) throw TruncatedImage("image file is truncated");
    for (std::size_t i = 0; i < got; ++i) {
      if (previous_ff && block[i] == 0xd9) return;
      previous_ff = block[i] == 0xff;
    }
    offset += got;
  }
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) error->truncated = true;
}

// The libjpeg part, with no objects that need destructors between setjmp and
// longjmp. Writes 8-bit gray, RGB or CMYK samples into `out`.
bool jpeg_decode_into(std::span<const std::uint8_t> bytes, JpegError& error, cv::Mat& out,
                      int& orientation, bool& adobe) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_on_error;
  error.mgr.emit_message = jpeg_on_message;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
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
  jpeg_start_decompress(&cinfo);
  adobe = cinfo.saw_Adobe_marker;
  out.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width),
             CV_8UC(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.ptr(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

DecodedImage JpegCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  JpegError error;
  cv::Mat raw;
  int orientation = 1;
  bool adobe = false;
  if (!jpeg_decode_into(source_.all(), error, raw, orientation, adobe))
    throw ImageDataError(std::string("broken JPEG file: ") + error.message);
  if (error.truncated) throw TruncatedImage("image file is truncated");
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
