// GIF through giflib: the block structure walked by hand for the header and
// the integrity check, the first frame decoded onto the logical screen.
#include <cstring>

#include <gif_lib.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

// Two readers work over the same bytes: walk() follows the blocks through a Cursor for the header
// and structure, and read_first_frame() hands them to giflib for the pixels. Construction runs
// walk() only as far as the first image descriptor.
class GifCodec final : public Codec {
 public:
  explicit GifCodec(const ByteSource& source) : source_(source) { walk(false); }

  ImageInfo info() const override { return info_; }
  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    FrameInfo frame{info_.width, info_.height, info_.kind, 1};
    const std::int64_t own = pixel_count(first_width_, first_height_);
    // A frame may be larger than its screen, and decoding costs its full size. A 5000 x 5000 frame
    // on a 10 x 10 screen reports 25000000 here, which decoded_pixels() then prefers to 100.
    if (own > pixel_count(info_.width, info_.height)) frame.frame_pixels = own;
    return frame;
  }
  // The block walk, then the first frame's data decoded row by row (the
  // decoder's own checks) without drawing it.
  void verify() override {
    // The walk also covers the blocks of later frames, which read_first_frame() does not reach.
    walk(true);
    read_first_frame(false);
  }
  DecodedImage decode(int index) override;

 private:
  // Header mode stops at the first image descriptor; integrity mode walks
  // every block up to the trailer.
  void walk(bool check);
  // Decodes the first frame; drawn onto the logical screen when `draw`.
  DecodedImage read_first_frame(bool draw);
  // Follows a chain of blocks, each led by its length byte, until a zero length. Cursor::skip()
  // does not check the end itself, so the offset is compared after each step; landing exactly on
  // the end passes, and the next byte() throws.
  void skip_sub_blocks(Cursor& in) const {
    while (true) {
      const std::uint8_t size = in.byte();
      if (size == 0) return;
      in.skip(size);
      if (in.offset() > source_.size()) throw TruncatedImage("image file is truncated");
    }
  }

  const ByteSource& source_;
  ImageInfo info_;
  // The first frame's own size: it is decoded in full, wherever it lies.
  std::int64_t first_width_ = 0;
  std::int64_t first_height_ = 0;
};

void GifCodec::walk(bool check) {
  // Starts behind the 6-byte signature, which open_codec() has already matched.
  Cursor in(source_, 6);
  const auto screen = in.read(7);
  info_.format = Format::Gif;
  info_.width = le16(screen.data());
  info_.height = le16(screen.data() + 2);
  // A colour table has 2^(n+1) entries of 3 bytes, with n in the low three bits: n = 0 skips 6
  // bytes, n = 7 skips 768.
  if (screen[4] & 0x80) in.skip(3ull << ((screen[4] & 7) + 1));
  bool transparent = false;
  bool image = false;
  while (true) {
    const std::uint8_t introducer = in.byte();
    if (introducer == 0x3b) break;
    if (introducer == 0x21) {
      const std::uint8_t label = in.byte();
      // Only a graphic control block ahead of the first image can affect the reported kind.
      if (label == 0xf9 && !image) {
        const auto gce = in.read(2);
        // Steps back over the two bytes just examined, because skip_sub_blocks() has to start at
        // the length byte.
        in.seek(in.offset() - 2);
        if (gce[0] >= 4 && (gce[1] & 1)) transparent = true;
      }
      skip_sub_blocks(in);
    } else if (introducer == 0x2c) {
      const auto descriptor = in.read(9);
      if (!image) {
        info_.kind = transparent ? PixelKind::PaletteTransparent : PixelKind::Palette;
        first_width_ = le16(descriptor.data() + 4);
        first_height_ = le16(descriptor.data() + 6);
        if (pixel_count(first_width_, first_height_) == 0) throw ImageDataError("broken GIF frame size");
      }
      image = true;
      // In header mode nothing after the descriptor is read, so damage further on shows up only in
      // verify() or decode().
      if (!check) return;
      if (descriptor[8] & 0x80) in.skip(3ull << ((descriptor[8] & 7) + 1));
      in.skip(1);  // LZW minimum code size
      skip_sub_blocks(in);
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

// Input callback for giflib. It hands out at most what is left and returns the count, so a short
// count tells giflib that the data has ended. position stays within the size, which keeps the
// subtraction from wrapping.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* state = static_cast<GifRead*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), state->bytes.size() - state->position);
  std::memcpy(out, state->bytes.data() + state->position, count);
  state->position += count;
  return static_cast<int>(count);
}

// Turns a giflib error code into an exception. Callers go on as if the failed call had succeeded,
// so this must not return. The two codes for data running out become TruncatedImage, the rest
// ImageDataError.
[[noreturn]] void gif_fail(int code) {
  const char* text = GifErrorString(code);
  const std::string message = std::string("broken GIF file: ") + (text ? text : "unknown error");
  if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) throw TruncatedImage(message);
  throw ImageDataError(message);
}

// Closes the giflib handle on every way out of read_first_frame(), including exceptions; an error
// while closing is dropped.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

DecodedImage GifCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  return read_first_frame(true);
}

DecodedImage GifCodec::read_first_frame(bool draw) {
  // Declared ahead of the handle so that it outlives it: giflib keeps a pointer to this state.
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
      // block[0] is the payload length and the payload starts at block + 1. A control block
      // without the transparency flag sets the index to -1, so the last one before the image
      // decides.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent_index = gcb.TransparentColor;
      }
      // giflib delivers an extension in pieces, and all must be taken before the next record type
      // can be read.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) gif_fail(gif->Error);
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) gif_fail(gif->Error);
  const GifImageDesc& desc = gif->Image;
  // The frame's own table goes before the global one. Both may be absent, so map can be null.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  const int fw = desc.Width, fh = desc.Height;
  // Checked before the row buffer is allocated and any line is decoded.
  if (fw <= 0 || fh <= 0 || pixel_count(fw, fh) > kBombPixels) throw ImageDataError("broken GIF frame size");
  // The first frame on the logical screen; outside it, transparency when the
  // frame has a transparent index, else the background colour.
  const int sw = draw ? static_cast<int>(info_.width) : 0, sh = draw ? static_cast<int>(info_.height) : 0;
  cv::Mat canvas(sh, sw, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // Writes one RGBA pixel for a palette index. An index beyond the table, or a missing table,
  // gives opaque black.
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
  if (draw && transparent_index < 0) {
    std::uint8_t background[4];
    colour(gif->SColorMap ? gif->SBackGroundColor : 0, background);
    canvas.setTo(cv::Scalar(background[0], background[1], background[2], 255));
  }
  // Row by row, so that memory follows the screen and not the frame.
  std::vector<GifPixelType> row(static_cast<std::size_t>(fw));
  auto draw_row = [&](int y) {
    // Decoded before the bounds test because the lines form one sequential stream; leaving out a
    // hidden line would shift those after it.
    if (DGifGetLine(gif.get(), row.data(), fw) == GIF_ERROR) gif_fail(gif->Error);
    const int cy = desc.Top + y;
    if (cy < 0 || cy >= sh) return;
    for (int x = 0; x < fw; ++x) {
      const int cx = desc.Left + x;
      if (cx < 0 || cx >= sw) continue;
      colour(row[static_cast<std::size_t>(x)], canvas.ptr(cy) + 4 * cx);
    }
  };
  if (desc.Interlace) {
    // Interlaced lines arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < fh; y += step[pass]) draw_row(y);
  } else {
    for (int y = 0; y < fh; ++y) draw_row(y);
  }
  DecodedImage decoded;
  if (!draw) return decoded;
  decoded.kind = transparent_index >= 0 ? PixelKind::PaletteTransparent : PixelKind::Palette;
  // The canvas has four channels in either case; for the opaque kind this drops the alpha.
  decoded.pixels = to_output_layout(canvas, decoded.kind);
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_gif(const ByteSource& source) { return std::make_unique<GifCodec>(source); }

}  // namespace korvel::imageio::detail
