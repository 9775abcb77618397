// TIFF through libtiff over the byte source: frames counted up to a cap,
// high-range gray read as samples, everything else through libtiff's RGBA
// conversion with the orientation left to this layer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "korvel/imageio/codec.hpp"

namespace korvel::imageio::detail {

namespace {

// Rounds the division up, so a short last strip still counts: 10 rows at 4 per strip give (10 + 3)
// / 4 = 3. The sum is made in 64 bits and cannot wrap for image heights. `per_strip` must not be
// 0; verify_frame replaces a 0 with the image height first.
std::uint64_t ceil_rows(std::int64_t height, std::uint32_t per_strip) {
  return (static_cast<std::uint64_t>(height) + per_strip - 1) / per_strip;
}

// State shared by the libtiff callbacks and TiffCodec. The source is read by absolute offset, so
// the file position libtiff expects is kept here. `short_read` and `error` stay set until someone
// clears them, and fail() turns them into the exception's type and text.
struct Client {
  const ByteSource* source = nullptr;
  std::uint64_t position = 0;
  bool short_read = false;
  std::string error;
};

// A read that comes up short is still answered with the bytes that were there, and libtiff decides
// whether that is an error. The flag remembers the cause, so a failure that follows is thrown as
// TruncatedImage and not as ImageDataError.
tsize_t client_read(thandle_t handle, tdata_t out, tsize_t n) {
  auto* client = static_cast<Client*>(handle);
  const std::size_t got = client->source->read_at(client->position, out, static_cast<std::size_t>(n));
  if (got < static_cast<std::size_t>(n)) client->short_read = true;
  client->position += got;
  return static_cast<tsize_t>(got);
}

// The handle is opened for reading, so a write can only be answered with failure.
tsize_t client_write(thandle_t, tdata_t, tsize_t) { return -1; }

// SEEK_SET leaves the base at 0. `toff_t` is unsigned, so a backward step arrives as a wrapped
// value and the addition wraps it back: position 100 with an offset of -20 ends at 80.
toff_t client_seek(thandle_t handle, toff_t offset, int whence) {
  auto* client = static_cast<Client*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = client->position;
  else if (whence == SEEK_END) base = client->source->size();
  client->position = base + offset;
  return client->position;
}

// The source is borrowed from the caller, so closing the TIFF releases nothing.
int client_close(thandle_t) { return 0; }
toff_t client_size(thandle_t handle) { return static_cast<Client*>(handle)->source->size(); }
// Returning 0 says that no mapping is available, which sends all data through client_read.
int client_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void client_unmap(thandle_t, tdata_t, toff_t) {}

// Keeps only the first message, since those after it are often consequences of the first. Text
// longer than 511 characters is cut. The non-zero return tells libtiff that the error is handled,
// so its global handler stays silent.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* client = static_cast<Client*>(user);
  if (client->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    client->error = std::string(module ? module : "") + ": " + text;
  }
  return 1;
}

// The non-zero return stops libtiff from passing warnings on to its global handler.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// One libtiff handle has one current directory, and the field and block reads all act on it.
// Methods that take an index therefore go through select() before they read, and `current_`
// mirrors where the handle stands. The source is held by reference and must outlive the codec.
class TiffCodec final : public Codec {
 public:
  // libtiff keeps the address of `client_` for the life of the handle, so the object must stay
  // where it was built. The handlers are passed with the open call so that errors during opening
  // are caught too.
  explicit TiffCodec(const ByteSource& source) : source_(source) {
    client_.source = &source;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &client_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &client_);
    // In the mode, "r" opens for reading and "m" turns memory mapping off.
    tif_ = TIFFClientOpenExt("tiff", "rm", &client_, client_read, client_write, client_seek, client_close,
                             client_size, client_map, client_unmap, options);
    // libtiff has copied the handlers by now, so the options can go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    if (!tif_) fail("cannot read TIFF");
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
    try {
      read_first();
    } catch (...) {
      TIFFClose(tif_);
      throw;
    }
  }
  ~TiffCodec() override { TIFFClose(tif_); }

  ImageInfo info() const override { return info_; }
  FrameInfo frame(int index) override {
    select(index);
    return read_frame();
  }
  void verify() override;
  void verify_frame(int index) override;
  DecodedImage decode(int index) override;

 private:
  // Opening has already loaded the first directory, so it is described before the walk moves the
  // handle. In a file of three directories two more reads succeed, the next one fails and the
  // count is 3. A later directory that cannot be read ends the count in the same way and is not an
  // error here.
  void read_first() {
    const FrameInfo first = read_frame();
    info_.format = Format::Tiff;
    info_.width = first.width;
    info_.height = first.height;
    info_.kind = first.kind;
    // Count directories only up to the cap; libtiff refuses directory loops.
    int count = 1;
    while (count < kFrameCountCap && TIFFReadDirectory(tif_)) ++count;
    info_.frame_count = count;
    // The walk may end on a damaged directory and leave a message behind. Without this reset the
    // message would be attached to some later, unrelated failure.
    client_.error.clear();
    client_.short_read = false;
    if (!TIFFSetDirectory(tif_, 0)) fail("cannot read TIFF");
    current_ = 0;
  }
  // Text and flag are copied before they are cleared, so the exception carries them while the
  // codec starts its next call with a fresh state.
  [[noreturn]] void fail(const std::string& what) {
    const std::string detail = client_.error.empty() ? what : what + ": " + client_.error;
    const bool truncated = client_.short_read;
    client_.error.clear();
    client_.short_read = false;
    if (truncated) throw TruncatedImage(detail);
    throw ImageDataError(detail);
  }
  // The early return saves reading the directory again when the frame is already current. After a
  // failed switch the handle's position is not relied on: `current_` becomes -1, so even the frame
  // that was current before is loaded anew.
  void select(int index) {
    if (index == current_) return;
    if (!TIFFSetDirectory(tif_, static_cast<tdir_t>(index))) {
      current_ = -1;
      client_.error.clear();
      client_.short_read = false;
      throw ImageDataError("frame index out of range");
    }
    current_ = index;
  }
  FrameInfo read_frame();
  cv::Mat read_samples(const FrameInfo& frame);
  cv::Mat read_rgba(const FrameInfo& frame);

  const ByteSource& source_;
  Client client_;
  TIFF* tif_ = nullptr;
  ImageInfo info_;
  int current_ = 0;
};

// Describes the current directory without decoding pixels. The initial values matter: libtiff
// leaves a variable untouched when a tag is absent, so a missing width or height stays 0 and
// verify_frame refuses it.
FrameInfo TiffCodec::read_frame() {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
  // `extra` points into memory owned by libtiff and is valid only while this directory is current,
  // so it is read here and not kept.
  TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // libtiff has no default for this tag, so the colour model is inferred from the number of
  // samples when it is missing.
  if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // Only the first extra sample is looked at, and one of unspecified meaning does not count as
  // alpha.
  const bool alpha = extra_count > 0 && extra &&
                     (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  // Two samples with one declared extra leave one colour sample, which can be gray with alpha. Two
  // samples with no extra leave two and end up as Other.
  const int colour = samples - extra_count;
  FrameInfo frame;
  frame.width = width;
  frame.height = height;
  // Values outside 1 to 8 are read as 1, the upright orientation.
  frame.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      // The order of the tests matters: gray with alpha is taken at any depth, then only
      // single-sample images go on to the depth tests. What fits none of them, such as 12-bit
      // integers or 16-bit floats, falls through to Other.
      if (colour == 1 && alpha) frame.kind = PixelKind::GrayAlpha;
      else if (samples != 1) frame.kind = PixelKind::Other;
      else if (format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64)) frame.kind = PixelKind::GrayFloat;
      else if (format != SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64)) frame.kind = PixelKind::GrayInt32;
      else if (bits == 16 && format != SAMPLEFORMAT_IEEEFP) frame.kind = PixelKind::Gray16;
      else if (bits == 1) frame.kind = PixelKind::Bilevel;
      else if (bits <= 8) frame.kind = PixelKind::Gray;
      else frame.kind = PixelKind::Other;
      break;
    case PHOTOMETRIC_PALETTE: frame.kind = PixelKind::Palette; break;
    case PHOTOMETRIC_RGB:
    // YCbCr counts as RGB because libtiff's RGBA conversion delivers it as RGB.
    case PHOTOMETRIC_YCBCR: frame.kind = alpha ? PixelKind::Rgba : PixelKind::Rgb; break;
    case PHOTOMETRIC_SEPARATED: frame.kind = PixelKind::Cmyk; break;
    default: frame.kind = PixelKind::Other; break;
  }
  return frame;
}

// Covers the counted frames only, so directories past the cap are not checked. The handle is left
// on the last frame, and select() moves it back when another one is asked for.
void TiffCodec::verify() {
  for (int i = 0; i < info_.frame_count; ++i) verify_frame(i);
}

// Structure of one frame: its directory reads, the decoder supports its
// layout, and every strip or tile lies inside the file (uncompressed ones at
// their full size).
void TiffCodec::verify_frame(int index) {
  select(index);
  const FrameInfo info = read_frame();
  if (info.width <= 0 || info.height <= 0) throw ImageDataError("TIFF frame has no pixels");
  // The two branches match the two readers: read_samples converts 16, 32 and 64-bit samples, while
  // read_rgba depends on libtiff accepting the layout.
  if (is_high_range(info.kind)) {
    std::uint16_t bits = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    if (bits != 16 && bits != 32 && bits != 64) throw ImageDataError("unsupported TIFF sample size");
  } else {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif_, message)) fail(std::string("unsupported TIFF: ") + message);
  }
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
  const bool tiled = TIFFIsTiled(tif_);
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
  if (blocks == 0) throw ImageDataError("TIFF frame holds no image data");
  std::uint32_t rows_per_strip = 0;
  if (!tiled) TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // An absent tag defaults to the largest 32-bit value, meaning one strip for the whole image.
  // Limiting it to the height covers that case and also keeps the divisor in ceil_rows above 0.
  if (rows_per_strip == 0 || rows_per_strip > std::uint64_t(info.height)) rows_per_strip = std::uint32_t(info.height);
  const std::uint64_t size = source_.size();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif_, b);
    const std::uint64_t count = TIFFGetStrileByteCount(tif_, b);
    // `count > size` is tested first so that the subtraction cannot wrap, and subtracting avoids
    // an overflowing `offset + count`. With 1000 bytes in the file, a block of 100 at offset 950
    // fails because 950 > 900.
    if (count == 0 || count > size || offset > size - count) throw TruncatedImage("TIFF image data is truncated");
    // The packed size of a compressed block cannot be predicted, so only its place in the file is
    // checked.
    if (compression != COMPRESSION_NONE) continue;
    std::uint64_t expected = 0;
    if (tiled) {
      expected = TIFFTileSize64(tif_);
    } else {
      // Strips of one plane follow each other; the last of a plane may be short.
      const std::uint32_t per_plane = static_cast<std::uint32_t>(ceil_rows(info.height, rows_per_strip));
      // The remainder restarts the row count for each plane. With 10 rows, 4 per strip and so 3
      // strips per plane, block 5 is 5 % 3 = 2, starts at row 8 and holds the last 2 rows.
      const std::uint64_t first = std::uint64_t(b % std::max<std::uint32_t>(per_plane, 1)) * rows_per_strip;
      const std::uint64_t rows = first < std::uint64_t(info.height)
                                     ? std::min<std::uint64_t>(rows_per_strip, info.height - first)
                                     : 0;
      expected = TIFFVStripSize64(tif_, static_cast<std::uint32_t>(rows));
    }
    // Only a shortfall is refused; a block may be larger than its rows need.
    if (count < expected) throw TruncatedImage("TIFF image data is truncated");
  }
  // High-range samples are read block by block and a block that does not
  // decompress fails the decode: such blocks are decompressed here one at a
  // time into one buffer, so that damage behind intact offsets shows now.
  // (Other kinds are decoded through libtiff's RGBA reader, which goes on past
  // a damaged block.)
  if (is_high_range(info.kind) && compression != COMPRESSION_NONE) {
    // libtiff reports a size it cannot compute as 0, which must be caught before the buffer is
    // allocated.
    const tmsize_t block_size = tiled ? TIFFTileSize(tif_) : TIFFStripSize(tif_);
    if (block_size <= 0) fail("broken TIFF image data");
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block_size));
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const tmsize_t got = tiled ? TIFFReadEncodedTile(tif_, b, buffer.data(), block_size)
                                 : TIFFReadEncodedStrip(tif_, b, buffer.data(), block_size);
      if (got < 0) fail("broken TIFF image data");
    }
  }
  client_.error.clear();
  client_.short_read = false;
}

// Gathers the frame's raw samples row by row in one buffer, then converts them to 32-bit floats.
// 16-bit values stay exact, but a float holds 24 significant bits, so the integer 16777217 becomes
// 16777216.
cv::Mat TiffCodec::read_samples(const FrameInfo& frame) {
  // One sample per pixel, so the planar configuration does not matter.
  std::uint16_t bits = 16, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  const std::size_t sample_bytes = bits / 8;
  const std::size_t row_bytes = sample_bytes * static_cast<std::size_t>(width);
  std::vector<std::uint8_t> data(row_bytes * static_cast<std::size_t>(height));
  if (TIFFIsTiled(tif_)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    // The lower bound keeps the row copies below inside the tile buffer. The upper bound, the
    // larger of 64 MiB and the image's own size, stops a forged tile size from forcing a huge
    // allocation.
    const std::uint64_t tile_bytes = TIFFTileSize64(tif_);
    // A tile is never larger than the image it covers, unless the tile size is small.
    if (tw == 0 || th == 0 || tile_bytes < static_cast<std::uint64_t>(tw) * th * sample_bytes ||
        tile_bytes > std::max<std::uint64_t>(1ull << 26, data.size()))
      fail("broken TIFF tiles");
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
    for (std::uint32_t ty = 0; ty < static_cast<std::uint32_t>(height); ty += th) {
      for (std::uint32_t tx = 0; tx < static_cast<std::uint32_t>(width); tx += tw) {
        const ttile_t index = TIFFComputeTile(tif_, tx, ty, 0, 0);
        if (TIFFReadEncodedTile(tif_, index, tile.data(), static_cast<tmsize_t>(tile.size())) < 0)
          fail("cannot decode TIFF tile");
        // Edge tiles are stored at full size and their padding is dropped: with 100 rows and tiles
        // of 64, the second row of tiles starts at 64 and gives 36 rows.
        const std::uint32_t rows = std::min<std::uint32_t>(th, height - ty);
        const std::uint32_t cols = std::min<std::uint32_t>(tw, width - tx);
        // The step through the tile is its full width `tw`, even where fewer columns are copied.
        for (std::uint32_t r = 0; r < rows; ++r)
          std::memcpy(data.data() + (ty + r) * row_bytes + tx * sample_bytes,
                      tile.data() + static_cast<std::size_t>(r) * tw * sample_bytes, cols * sample_bytes);
      }
    }
  } else {
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0 || rows_per_strip > static_cast<std::uint32_t>(height)) rows_per_strip = height;
    const tstrip_t strips = TIFFNumberOfStrips(tif_);
    for (tstrip_t s = 0; s < strips; ++s) {
      const std::uint64_t first = static_cast<std::uint64_t>(s) * rows_per_strip;
      // Strips that would start below the last row have no place in the buffer and are ignored.
      if (first >= static_cast<std::uint64_t>(height)) break;
      // The last strip is limited to the rows that remain, and that size is passed to libtiff, so
      // it cannot write past the end of `data`.
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height - first);
      if (TIFFReadEncodedStrip(tif_, s, data.data() + first * row_bytes, static_cast<tmsize_t>(rows * row_bytes)) < 0)
        fail("cannot decode TIFF strip");
    }
  }
  cv::Mat grid(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = data.data() + static_cast<std::size_t>(y) * row_bytes;
    float* out = grid.ptr<float>(y);
    // Samples are copied out with memcpy because the byte buffer promises no alignment for wider
    // types. libtiff has already put them into native byte order.
    for (int x = 0; x < width; ++x, in += sample_bytes) {
      float v = 0.0f;
      if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits == 32) { float f; std::memcpy(&f, in, 4); v = f; }
        else { double d; std::memcpy(&d, in, 8); v = static_cast<float>(d); }
      } else if (format == SAMPLEFORMAT_INT) {
        if (bits == 16) { std::int16_t i; std::memcpy(&i, in, 2); v = i; }
        else if (bits == 32) { std::int32_t i; std::memcpy(&i, in, 4); v = static_cast<float>(i); }
        else { std::int64_t i; std::memcpy(&i, in, 8); v = static_cast<float>(i); }
      } else {
        // Formats that are neither float nor signed, untyped data included, are read as unsigned.
        if (bits == 16) { std::uint16_t i; std::memcpy(&i, in, 2); v = i; }
        else if (bits == 32) { std::uint32_t i; std::memcpy(&i, in, 4); v = static_cast<float>(i); }
        else { std::uint64_t i; std::memcpy(&i, in, 8); v = static_cast<float>(i); }
      }
      out[x] = v;
    }
  }
  return grid;
}

// Lets libtiff convert the frame to 8-bit RGBA, then rewrites the result in place as plain R, G,
// B, A bytes with alpha no longer multiplied in.
cv::Mat TiffCodec::read_rgba(const FrameInfo& frame) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif_, message)) fail(std::string("unsupported TIFF: ") + message);
  TIFFRGBAImage image;
  // The 0 tells libtiff not to stop at the first error, so a damaged block does not end the
  // conversion.
  if (!TIFFRGBAImageBegin(&image, tif_, 0, message)) fail(std::string("unsupported TIFF: ") + message);
  // Rows as stored: orientation is applied by the caller, like for every format.
  image.req_orientation = ORIENTATION_TOPLEFT;
  // libtiff flips rows or columns when the two orientations differ. Setting both to the same value
  // switches that off.
  image.orientation = ORIENTATION_TOPLEFT;
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  // A newly allocated matrix has no gaps between rows, so libtiff can fill it as one run of 32-bit
  // words.
  cv::Mat raster(height, width, CV_8UC4);
  const int ok = TIFFRGBAImageGet(&image, reinterpret_cast<std::uint32_t*>(raster.data), frame.width, frame.height);
  // Called before the result is looked at, so the converter's memory is released on failure as
  // well.
  TIFFRGBAImageEnd(&image);
  if (!ok) fail("cannot decode TIFF");
  // libtiff packs ABGR in a native 32-bit word and stores alpha premultiplied.
  for (int y = 0; y < height; ++y) {
    // Both pointers cover the same row. This works because a pixel's word is read in full before
    // its four bytes are overwritten.
    std::uint32_t* px = raster.ptr<std::uint32_t>(y);
    std::uint8_t* out = raster.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = px[x];
      const std::uint32_t a = TIFFGetA(v);
      std::uint32_t rgb[3] = {TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)};
      // Divides the alpha back out with rounding: a colour of 100 at alpha 128 gives (25500 + 64)
      // / 128 = 199. Alpha 0 gives black and avoids dividing by zero, and the limit of 255 catches
      // colours stored larger than their alpha.
      if (has_alpha(frame.kind) && a < 255)
        for (auto& c : rgb) c = a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
      out[4 * x] = static_cast<std::uint8_t>(rgb[0]);
      out[4 * x + 1] = static_cast<std::uint8_t>(rgb[1]);
      out[4 * x + 2] = static_cast<std::uint8_t>(rgb[2]);
      out[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return to_output_layout(raster, frame.kind);
}

DecodedImage TiffCodec::decode(int index) {
  // This call also makes the frame's directory current, which both readers rely on, so it has to
  // come first.
  const FrameInfo info = frame(index);
  DecodedImage decoded;
  decoded.kind = info.kind;
  decoded.orientation = info.orientation;
  decoded.pixels = is_high_range(info.kind) ? read_samples(info) : read_rgba(info);
  client_.error.clear();
  return decoded;
}

}  // namespace

std::unique_ptr<Codec> open_tiff(const ByteSource& source) { return std::make_unique<TiffCodec>(source); }

}  // namespace korvel::imageio::detail
