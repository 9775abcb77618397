/*
 * Writes ZIP archives field by field and gathers PDF objects as text until they are joined into
 * one file. The archive writer fills local entries and central directory in the same pass, so both
 * copies of a field agree even when an override replaces its value. The PDF builder hands out
 * object numbers as objects arrive and puts three fixed objects in front at the end, so numbering
 * and final order must change together.
 */
#include "support/document_fixtures.hpp"

#include "support/byte_writers.hpp"
#include "support/hostile_fixtures.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace korvel::testing {
namespace {

// Fixed notation, 612 giving "612.0000", because PDF numbers have no exponent form.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

}  // namespace

Encoded deflated_zeros(std::uint64_t size) {
  z_stream z{};
  // Negative window bits give raw deflate without zlib header or checksum, the form a ZIP entry
  // holds.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<Bytef> zeros(1 << 20, 0);
  Encoded out;
  std::vector<Bytef> buffer(1 << 16);
  std::uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const uInt chunk = uInt(std::min<std::uint64_t>(left, zeros.size()));
    left -= chunk;
    // The last chunk carries Z_FINISH: 2.5 MiB goes in as 1, 1 and 0.5 MiB. A size of 0 still
    // makes one pass and yields a complete empty stream.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = zeros.data();
    z.avail_in = chunk;
    // A full output buffer may mean more is pending, so deflate runs again until it leaves room.
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, flush);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

Encoded zip_bytes(const std::vector<ZipEntry>& entries) {
  Encoded out, directory;
  for (const ZipEntry& e : entries) {
    // Taken before the local header is written, because the directory must point at that header's
    // first byte.
    const std::uint32_t offset = std::uint32_t(out.size());
    const std::uint32_t crc = e.crc.value_or(std::uint32_t(crc32(0L, e.data.data(), uInt(e.data.size()))));
    const Encoded body = e.compressed ? *e.compressed : e.deflate ? raw_deflate(e.data) : e.data;
    // The default follows `deflate` alone: an entry with `compressed` bytes but no `deflate` is
    // marked stored unless `method` says otherwise.
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const std::uint16_t flags = std::uint16_t((e.utf8_name ? 0x0800 : 0) | (e.encrypted_flag ? 1 : 0));
    const std::uint32_t size = e.declared_size.value_or(std::uint32_t(e.data.size()));

    put32le(out, 0x04034b50);
    put16le(out, 20);
    put16le(out, flags);
    put16le(out, method);
    put16le(out, 0);       // time
    put16le(out, 0x0021);  // 1980-01-01
    put32le(out, crc);
    put32le(out, std::uint32_t(body.size()));
    put32le(out, size);
    put16le(out, std::uint32_t(e.name.size()));
    put16le(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), body.begin(), body.end());

    put32le(directory, 0x02014b50);
    put16le(directory, 20);
    put16le(directory, 20);
    put16le(directory, flags);
    put16le(directory, method);
    put16le(directory, 0);
    put16le(directory, 0x0021);
    put32le(directory, crc);
    put32le(directory, std::uint32_t(body.size()));
    put32le(directory, size);
    put16le(directory, std::uint32_t(e.name.size()));
    put16le(directory, 0);  // extra
    put16le(directory, 0);  // comment
    put16le(directory, 0);  // disk
    put16le(directory, 0);  // internal attributes
    put32le(directory, 0);  // external attributes
    put32le(directory, offset);
    directory.insert(directory.end(), e.name.begin(), e.name.end());
  }
  const std::uint32_t directory_offset = std::uint32_t(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32le(out, 0x06054b50);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, std::uint32_t(entries.size()));
  put16le(out, std::uint32_t(entries.size()));
  put32le(out, std::uint32_t(directory.size()));
  put32le(out, directory_offset);
  put16le(out, 0);
  return out;
}

int PdfBuilder::add_object(const std::string& body) {
  objects_.push_back(body);
  // bytes() puts objects 1 to 3 in front, so the first object stored here, with size() now 1, gets
  // number 4.
  return int(objects_.size()) + 3;
}

int PdfBuilder::add_stream(const std::string& dict, const Encoded& data) {
  // /Length counts the data alone; the line break before endstream lies outside it.
  std::string body = "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  body.append(data.begin(), data.end());
  body += "\nendstream";
  return add_object(body);
}

int PdfBuilder::add_jpeg(const Encoded& jpeg, int width, int height) {
  return add_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                        std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                    jpeg);
}

int PdfBuilder::add_rgb(const cv::Mat& rgb) {
  // The samples are copied as one run of total() * 3 bytes, which is wrong for a matrix with gaps
  // between rows.
  CV_Assert(rgb.type() == CV_8UC3 && rgb.isContinuous());
  const Encoded samples(rgb.data, rgb.data + rgb.total() * 3);
  return add_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(rgb.cols) + " /Height " +
                        std::to_string(rgb.rows) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                    zlib_bytes(samples));
}

int PdfBuilder::add_form(const std::string& content, const std::vector<std::pair<std::string, int>>& xobjects) {
  std::string dict = "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << ";
  for (const auto& [name, num] : xobjects) dict += "/" + name + " " + std::to_string(num) + " 0 R ";
  dict += ">> >>";
  return add_stream(dict, Encoded(content.begin(), content.end()));
}

void PdfBuilder::add_page(const Page& page) {
  // The content stream is added first because the page dictionary must name its number. A page
  // thus takes two numbers, and the second goes into /Kids.
  const int contents = add_stream("", Encoded(page.content.begin(), page.content.end()));
  std::string body = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " +
                     number(page.height) + "] /Contents " + std::to_string(contents) +
                     " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << ";
  for (const auto& [name, num] : page.xobjects) body += "/" + name + " " + std::to_string(num) + " 0 R ";
  body += ">> >>";
  if (!page.annots.empty()) {
    body += " /Annots [";
    for (int a : page.annots) body += " " + std::to_string(a) + " 0 R";
    body += " ]";
  }
  body += " >>";
  pages_.push_back(add_object(body));
}

Encoded PdfBuilder::bytes() const {
  std::string kids;
  for (int p : pages_) kids += std::to_string(p) + " 0 R ";
  // The order is fixed: pages name 2 as their parent and 3 as their font, and add_object() counts
  // on from these.
  std::vector<std::string> all = {"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages_.size()) + " >>",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  all.insert(all.end(), objects_.begin(), objects_.end());
  return pdf_from_objects(all);
}

std::string dashed_zigzag(int segments) {
  std::string s = "[0.5 0.5] 0 d 1 w 10 10 m\n";
  // The remainders run from 0 to 180, which keeps points between 10 and 190. For i = 5, x is 10 +
  // 185 % 181 = 14 and y is 10 + 455 % 181 = 103.
  for (int i = 0; i < segments; ++i)
    s += std::to_string(10 + (i * 37) % 181) + " " + std::to_string(10 + (i * 91) % 181) + " l\n";
  return s + "S";
}

std::string filled_squares(int count) {
  std::string s;
  // y moves up after every 27 squares: number 27 sits at x = 5 + 189 = 194, y = 6. The first 27 *
  // 190 = 5130 corners differ, then the pattern repeats.
  for (int i = 0; i < count; ++i)
    s += std::to_string(5 + (i * 7) % 190) + " " + std::to_string(5 + (i / 27) % 190) + " 1 1 re f\n";
  return s;
}

}  // namespace korvel::testing
