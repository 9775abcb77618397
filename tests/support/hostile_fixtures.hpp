#pragma once
// Small crafted files of the kinds a hostile or damaged input takes: sizes
// that overflow, data missing behind valid checksums, structures that repeat
// or nest without end. Each is made here, byte by byte where the codec
// libraries would refuse to write it.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::testing {

using Encoded = std::vector<unsigned char>;

// zlib-wrapped deflate of `data`.
Encoded zlib_bytes(const Encoded& data);
// Raw deflate data (no zlib header), as ZIP members store it.
Encoded raw_deflate(const Encoded& data);

// A PNG of signature, IHDR (the given fields), one IDAT holding `zlib_data`
// exactly, and IEND; every checksum correct.
Encoded png_with_idat(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                      const Encoded& zlib_data, int interlace = 0);

// An Adam7-interlaced 8-bit gray PNG written by libpng.
Encoded png_interlaced(const cv::Mat& gray);

// A progressive JPEG written by libjpeg (RGB or gray samples).
Encoded jpeg_progressive(const cv::Mat& samples);
// `jpeg` with the entropy-coded data of every scan removed (markers kept).
Encoded jpeg_without_scan_data(const Encoded& jpeg);
// `jpeg` with `extra` more scan headers without data before its end marker;
// each repeats the header of its last scan.
Encoded jpeg_with_empty_scans(const Encoded& jpeg, int extra);
// `jpeg` with `count` fill bytes (0xFF) before its second marker.
Encoded jpeg_with_fill_bytes(const Encoded& jpeg, std::size_t count);

// `gif` with `count` empty comment extensions before its first image.
Encoded gif_with_empty_extensions(const Encoded& gif, std::size_t count);
// A GIF whose logical screen is `screen` square and whose first frame
// declares `frame_width` x `frame_height`, with a few bytes of image data.
Encoded gif_oversized_frame(int screen, int frame_width, int frame_height);

// A ZIP whose central directory lists every name in `names`, all pointing at
// one stored (or deflated) copy of `data` written once under the first name.
Encoded zip_shared_data(const std::vector<std::string>& names, const Encoded& data, bool deflate);
// One entry of zip_raw: its own local header and data, or (shares >= 0) a
// central record pointing at the local header of an earlier entry.
struct RawZipEntry {
  std::string name;
  Encoded body;             // as stored
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;   // uncompressed
  int shares = -1;
};
RawZipEntry zip_stored(const std::string& name, const Encoded& data);
// Deflated data (`deflated`) that inflates to `size` zero bytes.
RawZipEntry zip_zeros(const std::string& name, const Encoded& deflated, std::uint32_t size);
RawZipEntry zip_sharing(const std::string& name, int earlier);
Encoded zip_raw(const std::vector<RawZipEntry>& entries);

// A PDF from numbered object bodies: object i + 1 is objects[i]; object 1
// must be the catalog.
Encoded pdf_from_objects(const std::vector<std::string>& objects);
// A stream object body with `dict` entries besides /Length.
std::string pdf_stream(const std::string& dict, const std::string& data);

}  // namespace korvel::testing

namespace korvel::testing {

// Files whose structure is intact (markers, chunks and blocks in place, sizes
// and checksums right) but whose image data the decoder refuses: one or more
// per image format, each with a file name of its format's suffix.
struct NamedFile {
  std::string name;
  Encoded bytes;
};
std::vector<NamedFile> undecodable_files();

}  // namespace korvel::testing
