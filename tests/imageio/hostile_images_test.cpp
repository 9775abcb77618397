// Crafted and damaged image files: every one is refused with its documented
// message, or every unit intake makes of it opens.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "support/hostile_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::PixelSize;
using korvel::imageio::decoded_pixels;
using korvel::imageio::pixel_count;
using korvel::input::InputError;
using korvel::input::load_file;
using korvel::input::open_image;
using korvel::testing::Encoded;
using korvel::testing::TempDir;
namespace fx = korvel::testing;
namespace fs = std::filesystem;

namespace {

// "" when the file loads and every unit opens, else the refusal's message
// (any other error fails the test).
std::string outcome(const fs::path& path) {
  std::vector<korvel::ItemPtr> units;
  try {
    units = load_file(path);
  } catch (const InputError& e) {
    return e.what();
  }
  EXPECT_FALSE(units.empty());
  for (const auto& unit : units) {
    const cv::Mat rgb = open_image(*unit);
    EXPECT_EQ(rgb.type(), CV_8UC3) << unit->display_name();
    EXPECT_EQ(rgb.total(), std::size_t(unit->source_size()->width) * unit->source_size()->height);
  }
  return "";
}

// open_image on the bytes as a document unit would hold them: never a picture.
bool opens_from_bytes(const Encoded& bytes) {
  ImageItemFields fields;
  fields.id = "x";
  fields.source = "unit.png";
  fields.display_name = "unit";
  fields.image_bytes = std::make_shared<const korvel::Bytes>(bytes.begin(), bytes.end());
  try {
    open_image(ImageItem(std::move(fields)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

fx::TiffFrame tiff(int w, int h, bool with_data) {
  fx::TiffFrame f;
  f.width = w;
  f.height = h;
  if (with_data) f.data.assign(std::size_t(w) * h, 90);
  return f;
}

cv::Mat photo(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 5), uchar(y * 3), uchar(x ^ y));
  return m;
}

}  // namespace

TEST(HostileImages, PixelCountsNeverOverflow) {
  struct Case {
    std::int64_t w, h, expected;
  };
  const std::vector<Case> cases = {
      {0, 5, 0},
      {-3, 4, 0},
      {4294967295, 4294967295, INT64_MAX},
      {3037000500, 3037000500, INT64_MAX},
      {3037000499, 3037000499, 3037000499LL * 3037000499LL},
      {12000, 10000, 120000000},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel_count(c.w, c.h), c.expected) << c.w << " x " << c.h;
  korvel::imageio::FrameInfo frame;
  frame.width = 16;
  frame.height = 16;
  frame.frame_pixels = 169000000;
  EXPECT_EQ(decoded_pixels(frame), 169000000);
}

TEST(HostileImages, SizesFromAnyHeaderMeetTheLimits) {
  TempDir dir;
  struct Case {
    const char* name;
    Encoded file;
    const char* message;
  };
  const std::vector<Case> cases = {
      // The product overflows 64 bits; it once passed both limits as (-1, -1).
      {"max.png", fx::png_header_only(4294967295u, 4294967295u), "无法解码图片"},
      {"wide.png", fx::png_header_only(4294967295u, 1), "无法解码图片"},
      // 2^32 pixels: zero in 32 bits.
      {"square.tif", fx::tiff_bytes({tiff(65536, 65536, false)}), "无法解码 TIFF"},
      // A later frame of 2^32 pixels: the frame limit, not a wrap to zero.
      {"stack.tif", fx::tiff_bytes({tiff(4, 4, true), tiff(65536, 65536, false)}), "像素尺寸超过安全限制"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(dir.write(c.name, c.file)), c.message) << c.name;
  EXPECT_FALSE(opens_from_bytes(fx::png_header_only(4294967295u, 4294967295u)));
  EXPECT_THROW(korvel::imageio::probe(fx::png_header_only(4294967295u, 4294967295u)),
               korvel::imageio::DecompressionBomb);
}

TEST(HostileImages, DamageBehindValidChecksumsIsFoundAtIntake) {
  TempDir dir;
  // Rows of a 64 x 64 gray image: filter byte 0, then the samples.
  Encoded rows;
  for (int y = 0; y < 64; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), 64, std::uint8_t(y * 4));
  }
  Encoded bad_filter = rows;
  bad_filter[65 * 10] = 7;
  Encoded broken_zlib = fx::zlib_bytes(rows);
  for (std::size_t i = 2; i < broken_zlib.size() - 4; ++i) broken_zlib[i] ^= 0x5a;

  const Encoded jpeg = fx::jpeg_bytes(photo(64, 48));
  fx::TiffFrame stored_past_end = tiff(100, 100, false);  // strips lie past the end of the file
  struct Case {
    const char* name;
    Encoded file;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"intact.png", fx::png_with_idat(64, 64, 8, 0, fx::zlib_bytes(rows)), ""},
      {"interlaced.png", fx::png_interlaced(cv::Mat(13, 11, CV_8UC1, cv::Scalar(77))), ""},
      {"zlib.png", fx::png_with_idat(64, 64, 8, 0, broken_zlib), "无法解码图片"},
      {"filter.png", fx::png_with_idat(64, 64, 8, 0, fx::zlib_bytes(bad_filter)), "无法解码图片"},
      {"short.png", fx::png_with_idat(64, 64, 8, 0, fx::zlib_bytes(Encoded(rows.begin(), rows.begin() + 65 * 63))),
       "无法解码图片"},
      // 120 million pixels announced, ten bytes behind them.
      {"claim.png", fx::png_with_idat(12000, 10000, 8, 0, fx::zlib_bytes(Encoded(10, 0))), "无法解码图片"},
      {"depth.png", fx::png_with_idat(64, 64, 3, 0, fx::zlib_bytes(rows)), "无法解码图片"},
      {"stack.tif", fx::tiff_bytes({tiff(8, 8, true), stored_past_end, tiff(8, 8, true)}), "无法解码 TIFF"},
      {"noscan.jpg", fx::jpeg_without_scan_data(jpeg), "无法解码图片"},
      {"progressive.jpg", fx::jpeg_progressive(photo(80, 60)), ""},
      {"frame.gif", fx::gif_oversized_frame(16, 13000, 13000), "像素尺寸超过安全限制"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(dir.write(c.name, c.file)), c.message) << c.name;

  // What open_image would have made of them without the check: an error, not
  // a flat picture.
  EXPECT_FALSE(opens_from_bytes(fx::jpeg_without_scan_data(jpeg)));
  EXPECT_FALSE(opens_from_bytes(fx::png_with_idat(64, 64, 8, 0, fx::zlib_bytes(bad_filter))));
}

TEST(HostileImages, GifFrameBeyondItsScreenIsDrawnClipped) {
  // A 40 x 30 frame on a 16 x 16 screen: the unit is the screen.
  cv::Mat indices(30, 40, CV_8UC1, cv::Scalar(1));
  const Encoded gif = fx::gif_bytes(16, 16, {{0, 0, 0}, {200, 10, 10}}, {{indices, 0, 0, -1}});
  korvel::imageio::Image image = korvel::imageio::Image::open_bytes(gif);
  EXPECT_EQ(image.frame().width, 16);
  EXPECT_EQ(decoded_pixels(image.frame()), 1200);
  image.verify();
  const auto decoded = image.decode();
  EXPECT_EQ(decoded.pixels.size(), cv::Size(16, 16));
  EXPECT_EQ(decoded.pixels.at<cv::Vec3b>(15, 15), cv::Vec3b(200, 10, 10));
}

TEST(HostileImages, AmplifyingStructuresStayCheap) {
  TempDir dir;
  const Encoded progressive = fx::jpeg_progressive(photo(64, 64));
  // Thousands of scans: refused by the check and by the decoder alike.
  const Encoded scans = fx::jpeg_with_empty_scans(progressive, 3000);
  EXPECT_EQ(outcome(dir.write("scans.jpg", scans)), "无法解码图片");
  EXPECT_FALSE(opens_from_bytes(scans));
  // Within the bound a repeated scan is no refusal of its own.
  EXPECT_EQ(outcome(dir.write("few.jpg", fx::jpeg_with_empty_scans(progressive, 0))), "");

  // Long runs read a byte at a time by the structure walks: legal, and
  // read through a window.
  const Encoded fill = fx::jpeg_with_fill_bytes(fx::jpeg_bytes(photo(32, 32)), std::size_t{8} << 20);
  EXPECT_EQ(outcome(dir.write("fill.jpg", fill)), "");
  const Encoded gif = fx::gif_bytes(8, 8, {{0, 0, 0}, {255, 255, 255}}, {{cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), 0, 0, -1}});
  EXPECT_EQ(outcome(dir.write("ext.gif", fx::gif_with_empty_extensions(gif, std::size_t{2} << 20))), "");
}
