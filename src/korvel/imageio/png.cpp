// PNG through libpng: header and chunk walk without pixels, decoding with the
// pixel kinds the layer promises.
#include <csetjmp>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

// Parses PNG chunks by hand for everything that needs no pixels and hands the whole data to libpng
// for everything that does. Construction reads IHDR and walks the chunk headers, which fixes the
// pixel kind and a first orientation. verify() then checks header values, chunk structure and CRCs
// before a trial decode, while decode() goes straight to libpng. Both end in run_decoder, which
// turns libpng's longjmp-based errors into the layer's exceptions. The pixel kind found at
// construction steers how libpng expands a palette, so the header walk has to come first.
struct ChunkHeader {
  std::uint32_t length = 0;
  char type[5] = {};
  std::uint64_t offset = 0;  // of the length field
};

class PngCodec final : public Codec {
 public:
  // The header is parsed here, so a broken one throws out of the constructor. Only a reference to
  // the source is kept, so the source must outlive the codec.
  explicit PngCodec(const ByteSource& source) : source_(source) { read_header(); }

  ImageInfo info() const override { return info_; }

  FrameInfo frame(int index) override {
    if (index != 0) throw ImageDataError("frame index out of range");
    return {info_.width, info_.height, info_.kind, orientation_};
  }

  void verify() override;
  DecodedImage decode(int index) override;

 private:
  void read_header();
  // Reads the length and type and leaves the cursor on the first data byte. The fifth byte of type
  // stays zero, which lets callers use strcmp. Lengths above 2^31-1 are refused, as the PNG format
  // does.
  static ChunkHeader chunk_at(Cursor& in) {
    ChunkHeader chunk;
    chunk.offset = in.offset();
    std::uint8_t head[8];
    in.read(head, 8);
    chunk.length = be32(head);
    std::memcpy(chunk.type, head + 4, 4);
    if (chunk.length > 0x7fffffffu) throw ImageDataError("broken PNG chunk length");
    return chunk;
  }
  void check_header() const;
  void decode_check() const;

  const ByteSource& source_;
  ImageInfo info_;
  int orientation_ = 1;
  // Raw IHDR bytes, kept because the constructor rejects only unknown colour types; check_header()
  // judges the other values during verify().
  int color_type_ = 0;
  int depth_ = 0;
  int compression_ = 0;
  int filter_ = 0;
  int interlace_ = 0;
};

void PngCodec::read_header() {
  Cursor in(source_, 8);
  const ChunkHeader ihdr = chunk_at(in);
  if (std::strcmp(ihdr.type, "IHDR") != 0 || ihdr.length != 13)
    throw ImageDataError("PNG does not start with IHDR");
  const auto body = in.read(13);
  info_.format = Format::Png;
  info_.width = be32(body.data());
  info_.height = be32(body.data() + 4);
  const int depth = body[8];
  depth_ = depth;
  color_type_ = body[9];
  compression_ = body[10];
  filter_ = body[11];
  interlace_ = body[12];
  // Walk chunk headers (skipping data, decoding nothing) for tRNS and eXIf.
  bool transparency = false;
  // 33 is the first byte after IHDR: 8 of signature, 12 of length, type and CRC, and 13 of data.
  in.seek(8 + 12 + 13);
  // The first comparison keeps the unsigned subtraction from wrapping when a skip has gone past
  // the end. Fewer than 8 bytes left cannot hold a chunk header, so the walk just ends; verify()
  // is what reports a missing IEND.
  while (in.offset() < source_.size() && source_.size() - in.offset() >= 8) {
    const ChunkHeader chunk = chunk_at(in);
    if (std::strcmp(chunk.type, "tRNS") == 0) transparency = true;
    // The size cap of 1 MiB bounds the allocation, since the length comes from the file. A larger
    // or cut-off block leaves the orientation as it was.
    if (std::strcmp(chunk.type, "eXIf") == 0 && chunk.length < (1u << 20)) {
      std::vector<std::uint8_t> exif(chunk.length);
      if (source_.read_at(in.offset(), exif.data(), exif.size()) == exif.size())
        orientation_ = exif_orientation(exif);
    }
    if (std::strcmp(chunk.type, "IEND") == 0) break;
    // The extra 4 bytes are the CRC, which this walk does not check.
    in.skip(4ull + chunk.length);
  }
  switch (color_type_) {
    case PNG_COLOR_TYPE_GRAY:
      info_.kind = depth == 16 ? PixelKind::Gray16 : depth == 1 ? PixelKind::Bilevel : PixelKind::Gray;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: info_.kind = PixelKind::GrayAlpha; break;
    case PNG_COLOR_TYPE_RGB: info_.kind = PixelKind::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: info_.kind = PixelKind::Rgba; break;
    case PNG_COLOR_TYPE_PALETTE:
      info_.kind = transparency ? PixelKind::PaletteTransparent : PixelKind::Palette;
      break;
    default: throw ImageDataError("unknown PNG colour type");
  }
}

// Accepts only the depths that PNG allows for each colour type; for instance, 4 bits are valid for
// gray and palette but not for RGB.
void PngCodec::check_header() const {
  bool valid_depth = false;
  switch (color_type_) {
    case PNG_COLOR_TYPE_GRAY: valid_depth = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8 || depth_ == 16; break;
    case PNG_COLOR_TYPE_PALETTE: valid_depth = depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8; break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: valid_depth = depth_ == 8 || depth_ == 16; break;
    default: break;
  }
  if (!valid_depth) throw ImageDataError("broken PNG header (colour type and bit depth)");
  if (compression_ != 0 || filter_ != 0 || (interlace_ != 0 && interlace_ != 1))
    throw ImageDataError("broken PNG header (unknown method)");
  // The sides are unsigned 32-bit values in the file, so up to 4294967295 can arrive here, while
  // the decoder's limits and the int matrix sizes end at 2^31-1.
  if (info_.width > 0x7fffffff || info_.height > 0x7fffffff) throw ImageDataError("broken PNG header (size)");
}

void PngCodec::verify() {
  check_header();
  Cursor in(source_, 8);
  bool first = true;
  bool palette = false;
  std::vector<ChunkHeader> idat;  // the first run of consecutive IDAT chunks
  bool idat_done = false;
  std::vector<std::uint8_t> block(1 << 16);
  while (true) {
    if (in.offset() + 8 > source_.size()) throw TruncatedImage("PNG ends before IEND");
    const ChunkHeader chunk = chunk_at(in);
    if (first && std::strcmp(chunk.type, "IHDR") != 0) throw ImageDataError("PNG does not start with IHDR");
    first = false;
    // A PNG CRC covers the type and the data but not the length field, so it is seeded with the
    // four type bytes.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.type), 4);
    std::uint64_t at = chunk.offset + 8;
    std::uint64_t left = chunk.length;
    // Data is checksummed in pieces of at most 64 KiB, so memory use does not follow the announced
    // length: a chunk of 150000 bytes is read as 65536, 65536 and 18928.
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (source_.read_at(at, block.data(), want) != want) throw TruncatedImage("PNG chunk is truncated");
      crc = crc32(crc, block.data(), static_cast<uInt>(want));
      at += want;
      left -= want;
    }
    // read_at works on explicit offsets, so the cursor still stands at the start of the data and
    // must be moved to the stored CRC.
    in.seek(at);
    std::uint8_t stored[4];
    in.read(stored, 4);
    if (be32(stored) != static_cast<std::uint32_t>(crc))
      throw ImageDataError(std::string("broken PNG file (bad CRC in chunk ") + chunk.type + ")");
    const bool is_idat = std::strcmp(chunk.type, "IDAT") == 0;
    if (is_idat && !idat_done) idat.push_back(chunk);
    else if (!idat.empty()) idat_done = true;
    if (std::strcmp(chunk.type, "PLTE") == 0) palette = true;
    // An unknown critical chunk (upper-case first letter) stops the decoder.
    const bool critical = chunk.type[0] >= 'A' && chunk.type[0] <= 'Z';
    if (critical && !is_idat && std::strcmp(chunk.type, "IHDR") != 0 && std::strcmp(chunk.type, "PLTE") != 0 &&
        std::strcmp(chunk.type, "IEND") != 0)
      throw ImageDataError(std::string("PNG holds an unknown critical chunk ") + chunk.type);
    if (std::strcmp(chunk.type, "IEND") == 0) break;
  }
  if (idat.empty()) throw ImageDataError("PNG holds no image data");
  if (color_type_ == PNG_COLOR_TYPE_PALETTE && !palette) throw ImageDataError("PNG palette image without palette");
  // Runs last, so structural damage is reported by the specific messages above before libpng sees
  // the data.
  decode_check();
}

// Serves as both libpng's read state and its error state. It lives in run_decoder, outside the
// function that longjmp returns to, so message and truncated can still be read after a failure.
struct PngRead {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
  bool truncated = false;
  char message[256] = {};
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  // position never exceeds the size, so the subtraction cannot wrap, whereas position + n could
  // overflow. png_error does not return, so the copy below runs only when all n bytes exist.
  if (state->bytes.size() - state->position < n) {
    state->truncated = true;
    png_error(png, "image file is truncated");
  }
  std::memcpy(out, state->bytes.data() + state->position, n);
  state->position += n;
}

// libpng requires its error handler not to return. The text is copied first, cut to 255 characters
// if longer, because the jump abandons the stack frames it may live in.
void png_on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// An empty handler keeps libpng from falling back to its default, which prints warnings to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// The libpng part, kept free of objects with destructors between setjmp and
// longjmp. Returns false on a libpng error (message in state). Without `out`
// it is the integrity check: every row (all interlace passes) decoded into the
// one `row`, then the chunks after the image data read, so that
// what decoding refuses (chunk order, palette, image data short or damaged)
// is refused without the picture being held.
bool png_decode_into(PngRead& state, PixelKind kind, cv::Mat* out, std::vector<png_bytep>& rows,
                     std::vector<std::uint8_t>& row, int& orientation) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning);
  if (!png) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Both pointers are set before setjmp and stay unchanged until the final cleanup, so their
  // values are still defined when an error jumps back here.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, png_read_bytes);
  // Raises libpng's default limit of one million pixels per side, which would refuse long, narrow
  // images that are small in total.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  int type = CV_8UC3;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY:
      // Scales as well as unpacks: a 1-bit sample of 1 becomes 255 and a 2-bit sample of 2 becomes
      // 170.
      if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (depth == 16) {
        // PNG stores 16-bit samples high byte first, so a little-endian machine must swap them;
        // otherwise the bytes 01 02, meaning 258, would be read as 513.
        const std::uint16_t probe = 1;
        if (*reinterpret_cast<const std::uint8_t*>(&probe) == 1) png_set_swap(png);
        type = CV_16UC1;
      } else {
        type = CV_8UC1;
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (depth == 16) png_set_strip_16(png);
      type = CV_8UC2;
      break;
    case PNG_COLOR_TYPE_RGB:
      if (depth == 16) png_set_strip_16(png);
      type = CV_8UC3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (depth == 16) png_set_strip_16(png);
      type = CV_8UC4;
      break;
    default:  // palette; only its own transparency entry becomes alpha
      png_set_palette_to_rgb(png);
      if (kind == PixelKind::PaletteTransparent && png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
        type = CV_8UC4;
      } else {
        type = CV_8UC3;
      }
      break;
  }
  // Yields 7 passes for an interlaced image and 1 otherwise. Like the transformations above, it
  // must be requested before png_read_update_info, which makes the row size below reflect them.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (out) {
    out->create(static_cast<int>(height), static_cast<int>(width), type);
    // libpng writes full rows through bare pointers, so a row wider than the matrix row would
    // overrun it: 100 pixels with four channels need 400 bytes, but CV_8UC3 provides 300.
    if (png_get_rowbytes(png, info) > out->step[0]) png_error(png, "unexpected PNG row size");
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out->ptr(static_cast<int>(y));
    png_read_image(png, rows.data());
  } else {
    row.resize(png_get_rowbytes(png, info) + 1);
    // Each pass needs a call for every row, so an interlaced image of 1000 rows takes 7000 calls.
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
  }
  // Also collects metadata stored after the image data, so it must come before the eXIf query.
  png_read_end(png, info);
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 exif_length = 0;
  png_bytep exif = nullptr;
  // The block belongs to info and must be used before the structs are destroyed. Without one,
  // orientation keeps the value the caller passed in.
  if (png_get_eXIf_1(png, info, &exif_length, &exif) && exif)
    orientation = exif_orientation({exif, exif_length});
#endif
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The decoder's verdict on the whole data; the decoded samples when `out`.
void run_decoder(std::span<const std::uint8_t> bytes, PixelKind kind, cv::Mat* out, int& orientation) {
  PngRead state;
  state.bytes = bytes;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> row;
  if (!png_decode_into(state, kind, out, rows, row, orientation)) {
    // Tested first because a short read also arrives as an ordinary libpng error; only the flag
    // tells missing data from damaged data.
    if (state.truncated) throw TruncatedImage(state.message);
    throw ImageDataError(std::string("broken PNG file: ") + state.message);
  }
}

void PngCodec::decode_check() const {
  // A throwaway copy: the check must not change the codec's own orientation.
  int orientation = orientation_;
  run_decoder(source_.all(), info_.kind, nullptr, orientation);
}

DecodedImage PngCodec::decode(int index) {
  if (index != 0) throw ImageDataError("frame index out of range");
  cv::Mat raw;
  int orientation = orientation_;
  run_decoder(source_.all(), info_.kind, &raw, orientation);
  DecodedImage decoded;
  decoded.kind = info_.kind;
  decoded.orientation = orientation;
  // Values are converted without scaling, so 65535 becomes 65535.0 and the full 16-bit range
  // survives.
  if (info_.kind == PixelKind::Gray16) raw.convertTo(decoded.pixels, CV_32F);
  else decoded.pixels = to_output_layout(raw, info_.kind);
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_png(const ByteSource& source) { return std::make_unique<PngCodec>(source); }

}  // namespace korvel::imageio::detail
