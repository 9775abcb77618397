#pragma once
// Small documents made by the tests: ZIP containers (DOCX) written byte by
// byte, and PDF files written as plain PDF syntax (encrypted copies through
// MuPDF's writer).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace korvel::testing {

using Encoded = std::vector<unsigned char>;

// One ZIP entry. By default it is stored uncompressed with a correct CRC and
// its name flagged as UTF-8; the overrides write deliberately broken entries.
struct ZipEntry {
  std::string name;
  Encoded data;
  bool deflate = false;
  bool utf8_name = true;                      // language-encoding flag (else CP437)
  bool encrypted_flag = false;                // flag bit 0 without any real encryption
  std::optional<std::uint16_t> method;        // method field written instead of the real one
  std::optional<std::uint32_t> crc;           // CRC written instead of the real one
  std::optional<Encoded> compressed;          // bytes written instead of the real data
  std::optional<std::uint32_t> declared_size; // uncompressed size written instead of the real one
};
Encoded zip_bytes(const std::vector<ZipEntry>& entries);
// Raw deflate of `size` zero bytes, streamed (never holds the input).
Encoded deflated_zeros(std::uint64_t size);

// A PDF written object by object. Object 1 is the catalog, 2 the page tree and
// 3 the font /F1 (Helvetica); page coordinates are PDF's (origin bottom left).
class PdfBuilder {
 public:
  struct Page {
    double width = 612;
    double height = 792;
    std::string content;                                  // content stream operators
    std::vector<std::pair<std::string, int>> xobjects;    // resource name, object number
    std::vector<int> annots;                              // annotation objects
  };

  // `body` is the object's text, e.g. "<< /Type /Annot ... >>".
  int add_object(const std::string& body);
  // A stream: `dict` holds the entries besides /Length.
  int add_stream(const std::string& dict, const Encoded& data);
  // A JPEG image (DCTDecode); `width` and `height` are what the dictionary declares.
  int add_jpeg(const Encoded& jpeg, int width, int height);
  // RGB samples (CV_8UC3), Flate-compressed.
  int add_rgb(const cv::Mat& rgb);
  // A form XObject over (0 0 100 100) drawing `content` with `xobjects`.
  int add_form(const std::string& content, const std::vector<std::pair<std::string, int>>& xobjects);
  void add_page(const Page& page);

  Encoded bytes() const;

 private:
  std::vector<std::string> objects_;  // objects from number 4 on
  std::vector<int> pages_;
  std::vector<std::string> page_bodies_;
};

// Page content of one stroked path of `segments` lines zigzagging over a 200 x
// 200 point page, dashed finely: cheap to record, while rendering it builds an
// edge list of several megabytes (400 segments need more than 8 MiB at 300 dpi).
std::string dashed_zigzag(int segments);
// Page content of `count` filled one-point squares on a 200 x 200 point page:
// two drawing items each.
std::string filled_squares(int count);

// The PDF at `plain` saved to `encrypted` with AES-128 and the given passwords
// (an empty user password makes a file that opens without one).
void encrypt_pdf(const std::filesystem::path& plain, const std::filesystem::path& encrypted,
                 const std::string& user_password, const std::string& owner_password);

}  // namespace korvel::testing
