/*
 * Builds small encoded images and returns each as a byte vector. PNG, JPEG, GIF, BMP and the WebP
 * image data come from codec libraries, while EXIF blocks, plain TIFF files and the RIFF container
 * around WebP data are put together with put16, put32, put24le and append. The library paths share
 * one order: set up the header, add metadata at the point the format allows, feed the rows,
 * finish, then release the library's objects. Formats that store a size or position ahead of its
 * content either build the content first or patch the field afterwards.
 */
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace korvel::testing {

namespace {

// Shifts choose the bytes, so the host's byte order plays no part: 0x0112 gives 01 12 when big and
// 12 01 otherwise. Bits above the low 16 are dropped.
void put16(Encoded& out, std::uint32_t v, bool big) {
  if (big) { out.push_back(std::uint8_t(v >> 8)); out.push_back(std::uint8_t(v)); }
  else { out.push_back(std::uint8_t(v)); out.push_back(std::uint8_t(v >> 8)); }
}
// The halves must swap along with the bytes inside them, hence the two orders: 8 gives 00 00 00 08
// when big and 08 00 00 00 otherwise.
void put32(Encoded& out, std::uint32_t v, bool big) {
  if (big) { put16(out, v >> 16, true); put16(out, v & 0xffff, true); }
  else { put16(out, v & 0xffff, false); put16(out, v >> 16, false); }
}
// WebP keeps canvas sizes, frame offsets and durations in three bytes; the top byte of `v` is
// lost.
void put24le(Encoded& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v >> 16));
}
// Copies by count and not up to a terminator, so the zero bytes inside "Exif\0\0" are kept.
void append(Encoded& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// libpng hands back the pointer given to png_set_write_fn, so that must be an Encoded which
// outlives the write struct.
void png_write(png_structp png, png_bytep data, png_size_t n) {
  append(*static_cast<Encoded*>(png_get_io_ptr(png)), data, n);
}
// Nothing is held back to flush, but a null pointer would make libpng use its default, which
// expects a FILE.
void png_flush(png_structp) {}
void png_fail(png_structp, png_const_charp message) { throw std::runtime_error(message); }

// The length field counts the body alone, while the checksum covers type and body but not the
// length. That is why `start` is taken after the length is written.
void png_chunk(Encoded& out, const char* type, const Encoded& body) {
  put32(out, static_cast<std::uint32_t>(body.size()), true);
  const std::size_t start = out.size();
  append(out, type, 4);
  append(out, body.data(), body.size());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc), true);
}

}  // namespace

// Lays out an eight-byte TIFF header, then one directory with a single entry: 26 bytes, or 32 with
// the prefix. Offsets count from the byte-order mark, so the directory offset stays 8 in both
// cases.
Encoded exif_block(int orientation, bool prefix, bool big) {
  Encoded out;
  if (prefix) append(out, "Exif\0\0", 6);
  append(out, big ? "MM" : "II", 2);
  put16(out, 42, big);
  put32(out, 8, big);
  put16(out, 1, big);       // one entry
  put16(out, 0x0112, big);  // orientation
  put16(out, 3, big);       // SHORT
  put32(out, 1, big);
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order; two
  // zero bytes fill the rest.
  put16(out, static_cast<std::uint32_t>(orientation), big);
  put16(out, 0, big);
  put32(out, 0, big);  // no next IFD
  return out;
}

// The matrix type picks colour type and depth, and a palette turns CV_8UC1 samples into indices.
// Chunks that belong before the pixels must be set on `info` before png_write_info.
Encoded png_bytes(const cv::Mat& samples, const PngOptions& options) {
  Encoded out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write, png_flush);
  // CV_16UC1 changes only the depth and relies on the gray default here.
  int color = PNG_COLOR_TYPE_GRAY, depth = 8;
  switch (samples.type()) {
    case CV_8UC1: color = options.palette.empty() ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE; break;
    case CV_16UC1: depth = 16; break;
    case CV_8UC2: color = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case CV_8UC3: color = PNG_COLOR_TYPE_RGB; break;
    case CV_8UC4: color = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case CV_16UC2: color = PNG_COLOR_TYPE_GRAY_ALPHA; depth = 16; break;
    case CV_16UC3: color = PNG_COLOR_TYPE_RGB; depth = 16; break;
    case CV_16UC4: color = PNG_COLOR_TYPE_RGB_ALPHA; depth = 16; break;
    default: throw std::invalid_argument("png_bytes: unsupported matrix type");
  }
  png_set_IHDR(png, info, samples.cols, samples.rows, depth, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (const auto& c : options.palette) palette.push_back({c[0], c[1], c[2]});
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  std::vector<png_byte> alpha(options.palette_alpha.begin(), options.palette_alpha.end());
  png_color_16 key{};
  // The list may be shorter than the palette: PNG treats entries without an alpha value as opaque.
  if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  if (options.gray_key) {
    key.gray = static_cast<png_uint_16>(*options.gray_key);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // libpng takes a non-const pointer, so it gets a copy instead of the caller's options.
  Encoded exif = options.exif;
  // What is set before png_write_info lands ahead of the image data; the same call after the rows
  // leaves the chunk to png_write_end, which puts it behind them.
  if (!exif.empty() && !options.exif_after_data)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  png_write_info(png, info);
  // PNG stores 16-bit samples with the high byte first. The first byte of `probe` is 1 on a
  // little-endian host, and only there must libpng swap.
  if (depth == 16) {
    const std::uint16_t probe = 1;
    if (*reinterpret_cast<const std::uint8_t*>(&probe) == 1) png_set_swap(png);
  }
  // Each row is looked up through ptr(y), so a matrix with gaps between its rows works too.
  for (int y = 0; y < samples.rows; ++y) png_write_row(png, const_cast<png_bytep>(samples.ptr(y)));
  if (!exif.empty() && options.exif_after_data)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Zero bits are black in a gray PNG, so one zeroed row is written `height` times and the full
// raster is never held in memory.
Encoded png_bilevel(std::uint32_t width, std::uint32_t height) {
  Encoded out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write, png_flush);
  // libpng refuses sides above one million by default. The limit must be raised before
  // png_set_IHDR, which checks it.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  // Eight pixels share a byte and the last byte may be partly used: a width of 9 takes 2 bytes.
  std::vector<png_byte> row((width + 7) / 8, 0);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Encoded png_header_only(std::uint32_t width, std::uint32_t height) {
  Encoded out;
  append(out, "\x89PNG\r\n\x1a\n", 8);
  Encoded ihdr;
  put32(ihdr, width, true);
  put32(ihdr, height, true);
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0; with the
  // two sizes this makes the 13 bytes of an IHDR.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IEND", {});
  return out;
}

namespace {
struct JpegFail {
  jpeg_error_mgr mgr;
};
// Takes the place of libjpeg's default error_exit, which would end the whole test process.
void jpeg_fail(j_common_ptr) { throw std::runtime_error("jpeg fixture failed"); }
}  // namespace

// Compresses into memory that libjpeg allocates, then copies it into the result. Three channels
// are taken as RGB, one as gray.
Encoded jpeg_bytes(const cv::Mat& samples, int orientation, int quality) {
  jpeg_compress_struct cinfo;
  JpegFail error;
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it.
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg enlarges this buffer as needed; `buffer` and `size` hold the final values only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = samples.cols;
  cinfo.image_height = samples.rows;
  cinfo.input_components = samples.channels();
  cinfo.in_color_space = samples.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so the input fields have to be filled in first; the
  // quality then adjusts the default tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Extra markers are accepted only between jpeg_start_compress and the first scanline. EXIF lives
  // in APP1.
  if (orientation > 0) {
    const Encoded exif = exif_block(orientation, true);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  // jpeg_write_scanlines advances next_scanline itself, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.ptr(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor does not release the memory destination's buffer; it belongs to the
  // caller and is freed after the copy.
  Encoded out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Runs the same steps as jpeg_bytes, but with four components and no conversion to another colour
// space.
Encoded jpeg_cmyk(const cv::Mat& samples) {
  jpeg_compress_struct cinfo;
  JpegFail error;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = samples.cols;
  cinfo.image_height = samples.rows;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_CMYK);  // writes the Adobe marker
  // Quality 100 brings the quantization steps down to 1, so decoded samples stay close to the
  // given ones.
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.ptr(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Encoded out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Derives the TIFF fields from the matrix type: CV_16UC1 gives 16 bits, one unsigned sample and
// min-is-black; CV_8UC4 gives 8 bits, four samples, RGB and alpha.
TiffFrame tiff_frame(const cv::Mat& samples, int orientation) {
  TiffFrame frame;
  frame.width = samples.cols;
  frame.height = samples.rows;
  frame.orientation = orientation;
  frame.samples = samples.channels();
  frame.bits = static_cast<int>(samples.elemSize1() * 8);
  switch (samples.depth()) {
    case CV_32S: case CV_16S: case CV_8S: frame.sample_format = 2; break;
    case CV_32F: case CV_64F: frame.sample_format = 3; break;
    default: frame.sample_format = 1; break;
  }
  frame.photometric = frame.samples >= 3 ? 2 : 1;
  // Two or four channels mean gray or RGB followed by alpha.
  frame.alpha = frame.samples == 4 || frame.samples == 2;
  // A view into a larger matrix has gaps between its rows. The clone closes them, since the next
  // line copies the pixels as one run.
  const cv::Mat dense = samples.isContinuous() ? samples : samples.clone();
  frame.data.assign(dense.data, dense.data + dense.total() * dense.elemSize());
  return frame;
}

// Writes for each frame its pixels, its out-of-line arrays and then its directory, chained to the
// one before. `link` holds the position of the four bytes that must point at the next directory:
// first in the header, later at the end of each directory. The last link stays 0, which ends the
// chain.
Encoded tiff_bytes(const std::vector<TiffFrame>& frames, bool big) {
  Encoded out;
  append(out, big ? "MM" : "II", 2);
  put16(out, 42, big);
  const std::size_t first_ifd_at = out.size();
  put32(out, 0, big);
  // Works on a position because `out` may move in memory whenever it grows.
  auto patch32 = [&](std::size_t at, std::uint32_t v) {
    Encoded tmp;
    put32(tmp, v, big);
    std::memcpy(out.data() + at, tmp.data(), 4);
  };
  std::size_t link = first_ifd_at;
  for (const TiffFrame& f : frames) {
    const std::size_t sample_bytes = static_cast<std::size_t>(f.bits / 8);
    // Computed from the declared size and not from `data`, so a frame without data still announces
    // a full strip: 4 x 2 RGB at 8 bits declares 24 bytes.
    const std::uint32_t byte_count =
        static_cast<std::uint32_t>(std::size_t(f.width) * f.height * f.samples * sample_bytes);
    std::uint32_t data_at = 8;
    if (!f.data.empty()) {
      data_at = static_cast<std::uint32_t>(out.size());
      // Reverses the bytes inside each sample for a big-endian file: a 16-bit sample held as 34 12
      // is written as 12 34.
      for (std::size_t i = 0; i < f.data.size(); i += sample_bytes)
        for (std::size_t b = 0; b < sample_bytes; ++b)
          out.push_back(f.data[i + (big ? sample_bytes - 1 - b : b)]);
      if (out.size() & 1) out.push_back(0);
    }
    // Per-sample arrays go out of line when they do not fit in four bytes.
    auto shorts = [&](int value) {
      std::uint32_t at = 0;
      if (f.samples > 2) {
        at = static_cast<std::uint32_t>(out.size());
        for (int s = 0; s < f.samples; ++s) put16(out, static_cast<std::uint32_t>(value), big);
      }
      return at;
    };
    // Both arrays have to be written before the directory's position is taken below. With one or
    // two samples nothing is written and the returned 0 goes unused.
    const std::uint32_t bits_at = shorts(f.bits);
    const std::uint32_t format_at = shorts(f.sample_format);
    // `offset` marks a value that is a file position; it takes the full four bytes although the
    // entry's type is SHORT.
    struct Entry { std::uint16_t tag, type; std::uint32_t count, value; bool offset; };
    // TIFF wants the tags in ascending order, so the optional entries are added between the fixed
    // ones. A new tag has to go in at its sorted place.
    std::vector<Entry> entries = {
        {256, 4, 1, std::uint32_t(f.width), false},
        {257, 4, 1, std::uint32_t(f.height), false},
        {258, 3, std::uint32_t(f.samples), f.samples > 2 ? bits_at : std::uint32_t(f.bits), f.samples > 2},
        {259, 3, 1, 1, false},
        {262, 3, 1, std::uint32_t(f.photometric), false},
        {273, 4, 1, data_at, false}};
    if (f.orientation > 0) entries.push_back({274, 3, 1, std::uint32_t(f.orientation), false});
    entries.push_back({277, 3, 1, std::uint32_t(f.samples), false});
    // Rows per strip equals the height, so one strip holds the whole frame.
    entries.push_back({278, 4, 1, std::uint32_t(f.height), false});
    entries.push_back({279, 4, 1, byte_count, false});
    entries.push_back({284, 3, 1, 1, false});
    if (f.alpha) entries.push_back({338, 3, 1, 2, false});
    entries.push_back({339, 3, std::uint32_t(f.samples),
                       f.samples > 2 ? format_at : std::uint32_t(f.sample_format), f.samples > 2});
    // TIFF directories start at an even offset.
    if (out.size() & 1) out.push_back(0);
    const std::uint32_t ifd_at = static_cast<std::uint32_t>(out.size());
    patch32(link, ifd_at);
    put16(out, static_cast<std::uint32_t>(entries.size()), big);
    for (const Entry& e : entries) {
      put16(out, e.tag, big);
      put16(out, e.type, big);
      put32(out, e.count, big);
      if (e.offset || e.type == 4) {
        put32(out, e.value, big);
      } else if (e.count == 2) {  // two shorts in the value field
        put16(out, e.value, big);
        put16(out, e.value, big);
      } else {
        put16(out, e.value, big);
        put16(out, 0, big);
      }
    }
    // The next frame, if there is one, overwrites these four zero bytes with its directory's
    // position.
    link = out.size();
    put32(out, 0, big);
  }
  return out;
}

Encoded tiff_tiled(const cv::Mat& samples, int tile_side) {
  // libtiff writes tiles only to a file: one in a temporary folder of its own.
  const TempDir dir;
  const std::string name = (dir.path() / "tiled.tif").string();
  TIFF* tif = TIFFOpen(name.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("tiff fixture: cannot create " + name);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, samples.cols);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, samples.rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(samples.elemSize1() * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples.channels());
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples.channels() == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile_side);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, tile_side);
  const std::size_t pixel = samples.elemSize();
  // One buffer serves all tiles; 16 x 16 RGB at 8 bits takes 768 bytes.
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_side) * tile_side * pixel);
  for (int ty = 0; ty < samples.rows; ty += tile_side) {
    for (int tx = 0; tx < samples.cols; tx += tile_side) {
      // Tiles at the right and bottom edges are only partly covered. Clearing keeps pixels of the
      // previous tile out of the rest: with 20 columns and a side of 16, the second tile has 4
      // real columns and 12 of zeros.
      std::fill(tile.begin(), tile.end(), 0);
      for (int y = ty; y < std::min(samples.rows, ty + tile_side); ++y)
        for (int x = tx; x < std::min(samples.cols, tx + tile_side); ++x)
          std::memcpy(tile.data() + ((y - ty) * tile_side + (x - tx)) * pixel, samples.ptr(y) + x * pixel, pixel);
      TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
    }
  }
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  Encoded out;
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    std::uint8_t block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) append(out, block, n);
    std::fclose(f);
  }
  return out;
}

namespace {

// Returns a complete RIFF file, whose callers cut off its header when they need only the image
// chunk. RGB input first gains an opaque alpha channel because the encoder call takes RGBA.
Encoded webp_still(const cv::Mat& samples) {
  cv::Mat rgba;
  if (samples.channels() == 3) cv::cvtColor(samples, rgba, cv::COLOR_RGB2RGBA);
  else rgba = samples;
  std::uint8_t* data = nullptr;
  // Passing the matrix step as stride allows for gaps between rows. A size of 0 is how the encoder
  // reports failure.
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data, rgba.cols, rgba.rows, static_cast<int>(rgba.step[0]), &data);
  if (size == 0) throw std::runtime_error("webp fixture failed");
  Encoded out(data, data + size);
  WebPFree(data);
  return out;
}

// Chunks are padded to an even length, but the size field leaves the pad out: a 5-byte body
// records 5 and takes 6 bytes.
void riff_chunk(Encoded& out, const char* type, const Encoded& body) {
  append(out, type, 4);
  put32(out, static_cast<std::uint32_t>(body.size()), false);
  append(out, body.data(), body.size());
  if (body.size() & 1) out.push_back(0);
}

Encoded riff(const Encoded& chunks) {
  Encoded out;
  append(out, "RIFF", 4);
  // Counts the "WEBP" tag and the chunks, but not the eight bytes of "RIFF" and this field.
  put32(out, static_cast<std::uint32_t>(chunks.size() + 4), false);
  append(out, "WEBP", 4);
  append(out, chunks.data(), chunks.size());
  return out;
}

// The canvas sides are stored less one, so a width of 1 is written as 0; both must be at least 1.
// The body is always 10 bytes.
Encoded vp8x(std::uint8_t flags, int width, int height) {
  Encoded body{flags, 0, 0, 0};
  put24le(body, static_cast<std::uint32_t>(width - 1));
  put24le(body, static_cast<std::uint32_t>(height - 1));
  return body;
}

}  // namespace

Encoded webp_bytes(const cv::Mat& samples, int orientation) {
  Encoded still = webp_still(samples);
  if (orientation <= 0) return still;
  // Rebuild as an extended file: VP8X, the image chunk, then EXIF.
  Encoded chunks;
  const bool alpha = samples.channels() == 4;
  // 0x08 announces the EXIF chunk and 0x10 alpha; the flags have to agree with the chunks that
  // follow.
  riff_chunk(chunks, "VP8X", vp8x(static_cast<std::uint8_t>(0x08 | (alpha ? 0x10 : 0)), samples.cols, samples.rows));
  // Skips the 12-byte RIFF header of the still image, leaving its image data chunk, already
  // padded.
  append(chunks, still.data() + 12, still.size() - 12);
  riff_chunk(chunks, "EXIF", exif_block(orientation, false));
  return riff(chunks);
}

// The first frame sets the canvas size, and an empty list makes at(0) throw std::out_of_range.
Encoded webp_animation(const std::vector<cv::Mat>& frames) {
  Encoded chunks;
  riff_chunk(chunks, "VP8X", vp8x(0x02 | 0x10, frames.at(0).cols, frames.at(0).rows));
  // Background colour, then a loop count of 0, which means repeat forever.
  Encoded anim;
  put32(anim, 0xffffffff, false);
  put16(anim, 0, false);
  riff_chunk(chunks, "ANIM", anim);
  for (const cv::Mat& frame : frames) {
    const Encoded still = webp_still(frame);
    // A 16-byte frame header comes before the image chunk: offset 0,0, the sides less one, 100 ms
    // duration and a zero flag byte.
    Encoded body;
    put24le(body, 0);
    put24le(body, 0);
    put24le(body, static_cast<std::uint32_t>(frame.cols - 1));
    put24le(body, static_cast<std::uint32_t>(frame.rows - 1));
    put24le(body, 100);
    body.push_back(0);
    append(body, still.data() + 12, still.size() - 12);
    riff_chunk(chunks, "ANMF", body);
  }
  return riff(chunks);
}

namespace {
// giflib takes a return value other than `n` as a failed write.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  append(*static_cast<Encoded*>(gif->UserData), data, static_cast<std::size_t>(n));
  return n;
}
}  // namespace

// Writes one global colour table and then the frames in order; a frame has no table of its own.
Encoded gif_bytes(int width, int height, const std::vector<std::array<std::uint8_t, 3>>& palette,
                  const std::vector<GifFrame>& frames) {
  Encoded out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  // GIF colour tables hold a power of two entries. Five colours give 3 bits and 8 entries, the
  // last three black; even a single colour gets a table of 2.
  int bits = 1;
  while ((1 << bits) < static_cast<int>(palette.size())) ++bits;
  std::vector<GifColorType> colours(std::size_t(1) << bits, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
  // Graphics control extensions need GIF89a, and the version is written with the screen
  // descriptor, so it is chosen first.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, bits, 0, map);
  for (const GifFrame& frame : frames) {
    // The extension applies to the image that follows it, so it must come before the descriptor.
    // Index 0 is a valid transparent colour; a negative value means none.
    if (frame.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.TransparentColor = frame.transparent;
      GifByteType ext[4];
      const std::size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    EGifPutImageDesc(gif, frame.left, frame.top, frame.indices.cols, frame.indices.rows, false, nullptr);
    for (int y = 0; y < frame.indices.rows; ++y)
      EGifPutLine(gif, const_cast<GifPixelType*>(frame.indices.ptr(y)), frame.indices.cols);
  }
  // Writes the trailer, so `out` is complete only from here on. The colour map is still the
  // caller's to free.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// imencode expects BGR, so red and blue are swapped first.
Encoded bmp_bytes(const cv::Mat& samples) {
  cv::Mat bgr;
  cv::cvtColor(samples, bgr, cv::COLOR_RGB2BGR);
  Encoded out;
  cv::imencode(".bmp", bgr, out);
  return out;
}

}  // namespace korvel::testing
