/*
 * Builds image, ZIP and PDF byte strings, many of them odd or broken in one chosen place. The
 * image fixtures mostly start from an encoder's correct file, find a structure by walking its
 * length fields, then splice bytes in or out and adjust the sizes around the change where the
 * format needs it, so that the outer framing still parses. ZIP archives follow a fixed order:
 * local entries, then directory records that hold their offsets, then the end record.
 */
#include "support/hostile_fixtures.hpp"

#include "pdf_objects.hpp"

#include "support/byte_writers.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/image_fixtures.hpp"
#include "support/textures.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace korvel::testing {
namespace {

// The length field counts the body alone, while the CRC covers type and body, so `start` is taken
// after the length is written. `type` must point to at least four characters; an empty body is
// fine and leaves a CRC over the type.
void png_chunk(Encoded& out, const char* type, const Encoded& body) {
  put32be(out, std::uint32_t(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, std::uint32_t(crc32(0L, out.data() + start, uInt(out.size() - start))));
}

// The segments of a JPEG written by libjpeg: for each, where its marker starts,
// where it ends, and (for a scan) where its entropy-coded data ends.
struct Segment {
  std::size_t begin = 0;
  // Equal to `end` except for a scan, whose coded data lies between the two.
  std::size_t header_end = 0;
  std::size_t end = 0;
  int marker = 0;
};

std::vector<Segment> jpeg_segments(const Encoded& jpeg) {
  std::vector<Segment> segments;
  // Starts behind the two-byte start marker, which has no length field.
  std::size_t at = 2;
  while (at + 1 < jpeg.size()) {
    // Input must have no fill bytes between segments, since a second 0xff would be read as the
    // marker itself.
    if (jpeg[at] != 0xff) throw std::runtime_error("jpeg fixture: no marker");
    Segment s;
    s.begin = at;
    s.marker = jpeg[at + 1];
    if (s.marker == 0xd9) {
      s.header_end = s.end = at + 2;
      segments.push_back(s);
      break;
    }
    const std::size_t length = (std::size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
    // The big-endian length includes its own two bytes but not the marker: a field of 8 gives a
    // segment of 10 bytes.
    s.header_end = s.end = at + 2 + length;
    if (s.marker == 0xda) {
      std::size_t p = s.header_end;
      // Coded data has no length, so its end is searched for. 0xff followed by 0 is a stuffed data
      // byte and 0xd0 to 0xd7 are restart markers; both belong to the scan, and another marker
      // ends it.
      while (p + 1 < jpeg.size() && !(jpeg[p] == 0xff && jpeg[p + 1] != 0 && (jpeg[p + 1] < 0xd0 || jpeg[p + 1] > 0xd7)))
        ++p;
      s.end = p;
    }
    segments.push_back(s);
    at = s.end;
  }
  return segments;
}

// libjpeg does not expect its error handler to return, and its default one ends the process;
// throwing turns the error into a test failure.
void jpeg_fail(j_common_ptr) { throw std::runtime_error("jpeg fixture failed"); }

}  // namespace

Encoded raw_deflate(const Encoded& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output has room for the worst case, which lets a single deflate call with Z_FINISH
  // complete the stream; total_out then gives the real length.
  Encoded out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Encoded zlib_bytes(const Encoded& data) {
  uLongf size = compressBound(uLong(data.size()));
  Encoded out(size);
  // On entry `size` is the capacity of the buffer, on return the bytes written, hence the resize
  // after it.
  compress2(out.data(), &size, data.data(), uLong(data.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// The header fields are written as given and are not compared with `zlib_data`, so a picture can
// declare dimensions that its data does not fill. Chunk lengths and CRCs are still correct.
Encoded png_with_idat(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                      const Encoded& zlib_data, int interlace) {
  Encoded out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Encoded ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr.insert(ihdr.end(), {std::uint8_t(bit_depth), std::uint8_t(colour_type), 0, 0, std::uint8_t(interlace)});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", zlib_data);
  png_chunk(out, "IEND", {});
  return out;
}

namespace {
void png_write_out(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Encoded*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Nothing is buffered here, but the function must be passed: given null, libpng falls back to its
// own flush, which treats the I/O pointer as a FILE.
void png_flush_out(png_structp) {}
void png_write_fail(png_structp, png_const_charp message) { throw std::runtime_error(message); }
}  // namespace

Encoded png_interlaced(const cv::Mat& gray) {
  Encoded out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_write_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write_out, png_flush_out);
  png_set_IHDR(png, info, png_uint_32(gray.cols), png_uint_32(gray.rows), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 goes over the picture in seven passes, so libpng needs pointers to all rows at once
  // instead of one row at a time. The rows must hold 8-bit gray samples.
  std::vector<png_bytep> rows(std::size_t(gray.rows));
  for (int y = 0; y < gray.rows; ++y) rows[std::size_t(y)] = const_cast<png_bytep>(gray.ptr(y));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Encoded jpeg_progressive(const cv::Mat& samples) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  error.error_exit = jpeg_fail;
  jpeg_create_compress(&cinfo);
  // Starting from null makes libjpeg allocate the buffer and grow it; it then belongs to this
  // function, which frees it after copying.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(samples.cols);
  cinfo.image_height = JDIMENSION(samples.rows);
  cinfo.input_components = samples.channels();
  cinfo.in_color_space = samples.channels() == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space and reset the scan script, so this call comes
  // after the former is set and before the progression is chosen.
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.ptr(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Encoded out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Encoded jpeg_without_scan_data(const Encoded& jpeg) {
  Encoded out(jpeg.begin(), jpeg.begin() + 2);
  // Each segment is copied up to header_end, which drops the coded data of scans and leaves
  // tables, frame header and end marker whole.
  for (const Segment& s : jpeg_segments(jpeg)) out.insert(out.end(), jpeg.begin() + long(s.begin), jpeg.begin() + long(s.header_end));
  return out;
}

Encoded jpeg_with_empty_scans(const Encoded& jpeg, int extra) {
  const std::vector<Segment> segments = jpeg_segments(jpeg);
  const Segment* last_scan = nullptr;
  for (const Segment& s : segments)
    if (s.marker == 0xda) last_scan = &s;
  if (!last_scan || segments.back().marker != 0xd9) throw std::runtime_error("jpeg fixture: no scan");
  // Everything before the end marker is kept, then the last scan's header is repeated without
  // data. With a 10-byte header, `extra` = 1000 adds 10000 bytes before the new end marker.
  Encoded out(jpeg.begin(), jpeg.begin() + long(segments.back().begin));
  for (int i = 0; i < extra; ++i)
    out.insert(out.end(), jpeg.begin() + long(last_scan->begin), jpeg.begin() + long(last_scan->header_end));
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

Encoded jpeg_with_fill_bytes(const Encoded& jpeg, std::size_t count) {
  Encoded out(jpeg.begin(), jpeg.begin() + 2);
  // JPEG allows any number of 0xff bytes ahead of a marker, so these go between the start marker
  // and the first segment.
  out.insert(out.end(), count, 0xff);
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Encoded gif_with_empty_extensions(const Encoded& gif, std::size_t count) {
  // Signature and screen descriptor take 13 bytes. Bit 7 of byte 10 announces a global colour
  // table, whose size is in the low three bits: a value of 1 means 3 << 2 = 12 bytes, so insertion
  // happens at 25.
  std::size_t at = 13;
  if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
  Encoded out(gif.begin(), gif.begin() + long(at));
  // A comment extension whose first sub-block is already the terminator, three bytes each.
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {0x21, 0xfe, 0x00});
  out.insert(out.end(), gif.begin() + long(at), gif.end());
  return out;
}

// Frame and screen sizes are written independently, so the frame can exceed the screen. The image
// data is one block of four bytes, whatever size the frame declares.
Encoded gif_oversized_frame(int screen, int frame_width, int frame_height) {
  Encoded out = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(out, std::uint32_t(screen));
  put16le(out, std::uint32_t(screen));
  out.insert(out.end(), {0x80, 0, 0});  // global table of two colours
  out.insert(out.end(), {0, 0, 0, 255, 255, 255});
  out.push_back(0x2c);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, std::uint32_t(frame_width));
  put16le(out, std::uint32_t(frame_height));
  out.push_back(0);
  out.push_back(2);                                     // LZW minimum code size
  out.insert(out.end(), {4, 0x84, 0x8f, 0xa9, 0xcb});  // a few codes
  out.push_back(0);
  out.push_back(0x3b);
  return out;
}

namespace {

// One local header plus data at `offset`, returning the central directory record.
Encoded zip_local(Encoded& out, const std::string& name, const Encoded& body, std::uint16_t method, std::uint32_t crc,
                  std::uint32_t size) {
  // Read before anything is appended, as the directory record must point to the start of this
  // header.
  const std::uint32_t offset = std::uint32_t(out.size());
  put32le(out, 0x04034b50);
  put16le(out, 20);
  put16le(out, 0x0800);
  put16le(out, method);
  put16le(out, 0);
  put16le(out, 0x0021);
  put32le(out, crc);
  put32le(out, std::uint32_t(body.size()));
  put32le(out, size);
  put16le(out, std::uint32_t(name.size()));
  put16le(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), body.begin(), body.end());
  Encoded central;
  put32le(central, 0x02014b50);
  put16le(central, 20);
  put16le(central, 20);
  put16le(central, 0x0800);
  put16le(central, method);
  put16le(central, 0);
  put16le(central, 0x0021);
  put32le(central, crc);
  put32le(central, std::uint32_t(body.size()));
  put32le(central, size);
  put16le(central, 0);  // name length, patched by the caller
  put16le(central, 0);
  put16le(central, 0);
  put16le(central, 0);
  put16le(central, 0);
  put32le(central, 0);
  put32le(central, offset);
  return central;
}

// The record is taken by value, so patching it leaves the original free for use under another
// name. Bytes 28 and 29 are the name length, low byte first: 300 characters give 0x2c, 0x01.
void zip_central(Encoded& directory, Encoded record, const std::string& name) {
  record[28] = std::uint8_t(name.size());
  record[29] = std::uint8_t(name.size() >> 8);
  directory.insert(directory.end(), record.begin(), record.end());
  directory.insert(directory.end(), name.begin(), name.end());
}

void zip_end(Encoded& out, const Encoded& directory, std::size_t entries) {
  // The directory's own offset, so it is read before the directory is appended. The entry counts
  // below have 16 bits and can express at most 65535.
  const std::uint32_t at = std::uint32_t(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32le(out, 0x06054b50);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, std::uint32_t(entries));
  put16le(out, std::uint32_t(entries));
  put32le(out, std::uint32_t(directory.size()));
  put32le(out, at);
  put16le(out, 0);
}


}  // namespace

// Writes the data once and lists it under each name, every record pointing to the same local
// header. That header carries the first name alone. Ten names over 1 MB declare 10 MB unpacked. An
// empty list throws from at().
Encoded zip_shared_data(const std::vector<std::string>& names, const Encoded& data, bool deflate) {
  Encoded out, directory;
  const std::uint32_t crc = std::uint32_t(crc32(0L, data.data(), uInt(data.size())));
  const Encoded record =
      zip_local(out, names.at(0), deflate ? raw_deflate(data) : data, deflate ? 8 : 0, crc, std::uint32_t(data.size()));
  for (const std::string& name : names) zip_central(directory, record, name);
  zip_end(out, directory, names.size());
  return out;
}

RawZipEntry zip_stored(const std::string& name, const Encoded& data) {
  RawZipEntry e;
  e.name = name;
  e.body = data;
  e.crc = std::uint32_t(crc32(0L, data.data(), uInt(data.size())));
  e.size = std::uint32_t(data.size());
  return e;
}

// `deflated` must be the raw deflate of exactly `size` zero bytes, as deflated_zeros() makes it.
// The CRC is computed over that many zeros in steps of up to 1 MiB, so the unpacked data is never
// held whole.
RawZipEntry zip_zeros(const std::string& name, const Encoded& deflated, std::uint32_t size) {
  RawZipEntry e;
  e.name = name;
  e.body = deflated;
  e.method = 8;
  e.size = size;
  const std::vector<Bytef> zeros(1 << 20, 0);
  uLong c = crc32(0L, nullptr, 0);
  for (std::uint64_t left = size; left > 0;) {
    const uInt n = uInt(std::min<std::uint64_t>(left, zeros.size()));
    c = crc32(c, zeros.data(), n);
    left -= n;
  }
  e.crc = std::uint32_t(c);
  return e;
}

// `earlier` is the index of a preceding entry in the list given to zip_raw(), which then takes
// everything but the name from that entry's record.
RawZipEntry zip_sharing(const std::string& name, int earlier) {
  RawZipEntry e;
  e.name = name;
  e.shares = earlier;
  return e;
}

Encoded zip_raw(const std::vector<RawZipEntry>& entries) {
  Encoded out, directory;
  std::vector<Encoded> records;
  for (const RawZipEntry& e : entries) {
    // `records` gets one element per entry, so `shares` can index it directly. An index to the
    // entry itself or a later one throws from at(). Sharing chains work: if 2 shares 1 and 1
    // shares 0, all three point to the data of 0.
    if (e.shares >= 0) records.push_back(records.at(std::size_t(e.shares)));
    else records.push_back(zip_local(out, e.name, e.body, e.method, e.crc, e.size));
    zip_central(directory, records.back(), e.name);
  }
  zip_end(out, directory, entries.size());
  return out;
}

Encoded pdf_from_objects(const std::vector<std::string>& objects) {
  const std::vector<unsigned char> file = tools::pdf_from_objects(objects);
  return Encoded(file.begin(), file.end());
}

std::string pdf_stream(const std::string& dict, const std::string& data) {
  // As in PdfBuilder::add_stream(), /Length leaves out the line break before endstream.
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace korvel::testing

namespace korvel::testing {

namespace {

Encoded encoded_by_opencv(const char* ext, const cv::Mat& rgb) {
  cv::Mat bgr;
  // imencode expects BGR order; without the swap red and blue would trade places.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<std::uint8_t> out;
  if (!cv::imencode(ext, bgr, out)) throw std::runtime_error(std::string("fixture: cannot encode ") + ext);
  return Encoded(out.begin(), out.end());
}

std::uint32_t le32_of(const Encoded& bytes, std::size_t at) {
  // Widening each byte before the shift keeps the top one from landing in the sign bit of an int.
  // Four bytes must exist from `at` on.
  return std::uint32_t(bytes[at]) | (std::uint32_t(bytes[at + 1]) << 8) | (std::uint32_t(bytes[at + 2]) << 16) |
         (std::uint32_t(bytes[at + 3]) << 24);
}

// Overwrites in place and leaves the length alone, unlike put32le(), which appends.
void put32le_at(Encoded& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::vector<NamedFile> undecodable_files() {
  std::vector<NamedFile> files;
  const cv::Mat picture = make_texture({160, 120}, 401);

  // JPEG: the scan's data cut to a third, the end marker kept.
  {
    const Encoded jpeg = encoded_by_opencv(".jpg", picture);
    for (const Segment& s : jpeg_segments(jpeg)) {
      if (s.marker != 0xda) continue;
      // With 9000 bytes of coded data, the header and the first 3000 bytes stay.
      Encoded cut(jpeg.begin(), jpeg.begin() + long(s.header_end + (s.end - s.header_end) / 3));
      cut.insert(cut.end(), {0xff, 0xd9});
      files.push_back({"cut-scan.jpg", cut});
      break;
    }
    // A Huffman table whose code counts add up past 256.
    for (const Segment& s : jpeg_segments(jpeg)) {
      if (s.marker != 0xc4) continue;
      Encoded bogus = jpeg;
      // Marker, length and table id take five bytes, so 5 and 6 hold the counts of one-bit and
      // two-bit codes. Set to 255 each, they already add up to 510.
      bogus[s.begin + 5] = 0xff;
      bogus[s.begin + 6] = 0xff;
      files.push_back({"bogus-huffman.jpg", bogus});
      break;
    }
  }
  // PNG: a second IHDR chunk (checksum right) after the first.
  {
    const Encoded png = encoded_by_opencv(".png", picture);
    // The signature takes 8 bytes and the IHDR chunk 25 (length, type, 13 bytes of body, CRC), so
    // bytes 8 to 32 are the whole chunk and its copied checksum stays valid.
    Encoded twice(png.begin(), png.begin() + 33);
    twice.insert(twice.end(), png.begin() + 8, png.begin() + 33);
    twice.insert(twice.end(), png.begin() + 33, png.end());
    files.push_back({"ihdr-twice.png", twice});
  }
  // GIF: the frame's data ends (properly terminated) after its first block.
  {
    cv::Mat indices(80, 96, CV_8UC1);
    // The upper bound is exclusive, which gives indices 0 to 3 for the four colours below.
    cv::randu(indices, 0, 4);
    const Encoded gif = gif_bytes(96, 80, {{0, 0, 0}, {90, 30, 200}, {20, 220, 90}, {255, 255, 255}},
                                  {GifFrame{indices}});
    std::size_t at = 13;
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    while (gif[at] == 0x21) {  // extensions before the frame
      at += 2;
      while (gif[at] != 0) at += 1 + gif[at];
      ++at;
    }
    at += 10;                                     // image descriptor
    if (gif[at - 1] & 0x80) at += 3u << ((gif[at - 1] & 7) + 1);
    at += 1;                                      // LZW minimum code size
    // Keeps at most 8 data bytes. If the block's count is 200, the cut falls at at + 9 and the
    // count is rewritten to 8, so the terminator and trailer added next are read as such.
    const std::size_t first_block_end = at + 1 + std::min<std::size_t>(gif[at], 8);
    Encoded cut(gif.begin(), gif.begin() + long(first_block_end));
    cut[at] = static_cast<unsigned char>(first_block_end - at - 1);
    cut.insert(cut.end(), {0x00, 0x3b});
    files.push_back({"short-data.gif", cut});
  }
  // WebP: the lossless bitstream cut to a third, chunk and RIFF sizes fixed.
  {
    Encoded webp = webp_bytes(picture);
    // The first chunk's size is at 16 and its payload starts at 20. The kept size is rounded down
    // to even because RIFF pads odd chunks: 1000 gives 333, then 332, a file of 352 bytes and a
    // RIFF size of 344.
    const std::uint32_t keep = (le32_of(webp, 16) / 3) & ~1u;
    webp.resize(20 + keep);
    put32le_at(webp, 16, keep);
    put32le_at(webp, 4, static_cast<std::uint32_t>(webp.size() - 8));
    files.push_back({"cut.webp", webp});
  }
  // BMP: 24-bit rows declared as bit fields, which the reader does not take.
  {
    Encoded bmp = bmp_bytes(picture);
    // Offset 30 is the compression field, 14 bytes of file header plus 16 into the info header.
    // The bit depth stays as it was.
    put32le_at(bmp, 30, 3);
    files.push_back({"bitfields.bmp", bmp});
  }
  // TIFF: 16-bit gray LZW tiles (data first, directory last) overwritten
  // with codes past the table.
  {
    cv::Mat gray16(64, 64, CV_16UC1);
    cv::randu(gray16, 0, 65535);
    Encoded tiff = tiff_tiled(gray16);
    // Starting at 16 leaves the file header intact. Random samples barely compress, so 400 still
    // lies within the tile data and the directory behind it survives.
    for (std::size_t i = 16; i < 400 && i < tiff.size(); ++i) tiff[i] = 0xff;
    files.push_back({"garbled.tif", tiff});
  }
  return files;
}

}  // namespace korvel::testing
