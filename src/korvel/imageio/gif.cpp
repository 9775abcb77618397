// GIF through giflib: the block structure walked by hand for the header and
// the integrity check, the first frame decoded onto the logical screen.
#include <cstring>

#include <gif_lib.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

class GifCodec final : public Codec {
 public:
  explicit GifCodec(const ByteSource& source) : source_(source) { walk(false); }

  ImageInfo info() const override { return info_; }
  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    return {info_.width, info_.height, info_.kind, 1};
  }
  void verify() override { walk(true); }
  DecodedImage decode(int index) override;

 private:
  // Header mode stops at the first image descriptor; integrity mode walks
  // every block up to the trailer.
  void walk(bool check);
  std::uint64_t skip_sub_blocks(std::uint64_t offset) const {
    while (true) {
      const auto size = source_.read_exact(offset, 1);
      ++offset;
      if (size[0] == 0) return offset;
      offset += size[0];
      if (offset > source_.size()) throw TruncatedImage("image file is truncated");
    }
  }

  const ByteSource& source_;
  ImageInfo info_;
};

void GifCodec::walk(bool check) {
  const auto screen = source_.read_exact(6, 7);
  info_.format = Format::Gif;
  info_.width = le16(screen.data());
  info_.height = le16(screen.data() + 2);
  std::uint64_t offset = 13;
  if (screen[4] & 0x80) offset += 3ull << ((screen[4] & 7) + 1);
  bool transparent = false;
  bool image = false;
  while (true) {
    const auto introducer = source_.read_exact(offset, 1);
    ++offset;
    if (introducer[0] == 0x3b) break;
    if (introducer[0] == 0x21) {
      const auto label = source_.read_exact(offset, 1);
      ++offset;
      if (label[0] == 0xf9 && !image) {
        const auto gce = source_.read_exact(offset, 2);
        if (gce[0] >= 4 && (gce[1] & 1)) transparent = true;
      }
      offset = skip_sub_blocks(offset);
    } else if (introducer[0] == 0x2c) {
      if (!image) info_.kind = transparent ? PixelKind::PaletteTransparent : PixelKind::Palette;
      image = true;
      if (!check) return;
      const auto descriptor = source_.read_exact(offset, 9);
      offset += 9;
      if (descriptor[8] & 0x80) offset += 3ull << ((descriptor[8] & 7) + 1);
      offset += 1;  // LZW minimum code size
      offset = skip_sub_blocks(offset);
    } else {
      throw ImageDataError("broken GIF block structure");
    }
  }
  if (!image) throw ImageDataError("GIF holds no image");
}

struct GifRead {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* state = static_cast<GifRead*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), state->bytes.size() - state->position);
  std::memcpy(out, state->bytes.data() + state->position, count);
  state->position += count;
  return static_cast<int>(count);
}

[[noreturn]] void gif_fail(int code) {
  const char* text = GifErrorString(code);
  const std::string message = std::string("broken GIF file: ") + (text ? text : "unknown error");
  if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) throw TruncatedImage(message);
  throw ImageDataError(message);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

DecodedImage GifCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  GifRead state{source_.all(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&state, gif_read, &error));
  if (!gif) gif_fail(error);
  int transparent_index = -1;
  GifRecordType record;
  while (true) {
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) gif_fail(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) throw ImageDataError("GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) gif_fail(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent_index = gcb.TransparentColor;
      }
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) gif_fail(gif->Error);
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) gif_fail(gif->Error);
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  const int fw = desc.Width, fh = desc.Height;
  // A frame is drawn onto the screen; one far larger than any screen is damage.
  if (fw < 0 || fh < 0 || static_cast<std::int64_t>(fw) * fh > kBombPixels)
    throw ImageDataError("broken GIF frame size");
  std::vector<GifPixelType> indices(static_cast<std::size_t>(fw) * static_cast<std::size_t>(std::max(fh, 0)));
  if (desc.Interlace) {
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < fh; y += step[pass])
        if (DGifGetLine(gif.get(), indices.data() + static_cast<std::size_t>(y) * fw, fw) == GIF_ERROR)
          gif_fail(gif->Error);
  } else {
    for (int y = 0; y < fh; ++y)
      if (DGifGetLine(gif.get(), indices.data() + static_cast<std::size_t>(y) * fw, fw) == GIF_ERROR)
        gif_fail(gif->Error);
  }
  // The first frame on the logical screen; outside it, transparency when the
  // frame has a transparent index, else the background colour.
  const int sw = static_cast<int>(info_.width), sh = static_cast<int>(info_.height);
  cv::Mat canvas(sh, sw, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  auto colour = [&](int i, std::uint8_t* out) {
    if (i == transparent_index) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    if (map && i < map->ColorCount) {
      out[0] = map->Colors[i].Red;
      out[1] = map->Colors[i].Green;
      out[2] = map->Colors[i].Blue;
    } else {
      out[0] = out[1] = out[2] = 0;
    }
    out[3] = 255;
  };
  if (transparent_index < 0) {
    std::uint8_t background[4];
    colour(gif->SColorMap ? gif->SBackGroundColor : 0, background);
    canvas.setTo(cv::Scalar(background[0], background[1], background[2], 255));
  }
  for (int y = 0; y < fh; ++y) {
    const int cy = desc.Top + y;
    if (cy < 0 || cy >= sh) continue;
    for (int x = 0; x < fw; ++x) {
      const int cx = desc.Left + x;
      if (cx < 0 || cx >= sw) continue;
      colour(indices[static_cast<std::size_t>(y) * fw + x], canvas.ptr(cy) + 4 * cx);
    }
  }
  DecodedImage decoded;
  decoded.kind = transparent_index >= 0 ? PixelKind::PaletteTransparent : PixelKind::Palette;
  decoded.pixels = to_output_layout(canvas, decoded.kind);
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_gif(const ByteSource& source) { return std::make_unique<GifCodec>(source); }

}  // namespace korvel::imageio::detail
