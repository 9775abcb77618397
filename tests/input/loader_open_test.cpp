// open_image: source choice, frame selection, the pixel limit, and the
// conversion of every pixel kind to upright 8-bit RGB.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::input;
using korvel::ImageItem;
using korvel::ImageItemFields;
using korvel::testing::Encoded;
using korvel::testing::TempDir;
namespace fx = korvel::testing;
namespace fs = std::filesystem;

namespace {

ImageItem file_unit(const fs::path& path, std::optional<int> page = {}) {
  ImageItemFields f;
  f.id = "x";
  f.source = path;
  f.display_name = path.filename().string();
  f.page = page;
  return ImageItem(std::move(f));
}

ImageItem bytes_unit(const Encoded& bytes, const fs::path& source = "nowhere.tif", std::optional<int> page = {}) {
  ImageItemFields f;
  f.id = "y";
  f.source = source;
  f.display_name = "y";
  f.page = page;
  f.image_bytes = std::make_shared<const korvel::Bytes>(bytes.begin(), bytes.end());
  return ImageItem(std::move(f));
}

cv::Mat open_bytes(const Encoded& bytes) { return open_image(bytes_unit(bytes)); }

cv::Vec3b at(const cv::Mat& m, int y, int x) { return m.at<cv::Vec3b>(y, x); }

std::string refusal(const ImageItem& item) {
  try {
    open_image(item);
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

Encoded float_tiff(const cv::Mat& values) { return fx::tiff_bytes({fx::tiff_frame(values)}); }

}  // namespace

TEST(OpenImage, FramesAndStoredBytes) {
  TempDir dir;
  std::vector<fx::TiffFrame> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(fx::tiff_frame(cv::Mat(2, 2, CV_8UC3, cv::Scalar(50 * (i + 1), 0, 0))));
  const fs::path stack = dir.write("stack.tif", fx::tiff_bytes(frames));
  EXPECT_EQ(at(open_image(file_unit(stack, 3)), 0, 0), cv::Vec3b(150, 0, 0));
  EXPECT_EQ(at(open_image(file_unit(stack, 1)), 0, 0), cv::Vec3b(50, 0, 0));
  EXPECT_EQ(at(open_image(file_unit(stack)), 0, 0), cv::Vec3b(50, 0, 0));
  EXPECT_EQ(at(open_image(file_unit(stack, 0)), 0, 0), cv::Vec3b(50, 0, 0));
  // A frame past the last one is the decoder's error, passed on unchanged.
  EXPECT_THROW(open_image(file_unit(stack, 4)), korvel::imageio::ImageDataError);

  // Stored bytes win over the source and its page, and are never searched for frames.
  const Encoded green = fx::png_bytes(cv::Mat(3, 3, CV_8UC3, cv::Scalar(0, 200, 0)));
  const cv::Mat opened = open_image(bytes_unit(green, stack, 2));
  EXPECT_EQ(opened.size(), cv::Size(3, 3));
  EXPECT_EQ(at(opened, 1, 1), cv::Vec3b(0, 200, 0));
  // A page on a file that is not a TIFF selects nothing.
  const fs::path png = dir.write("plain.png", green);
  EXPECT_EQ(at(open_image(file_unit(png, 2)), 0, 0), cv::Vec3b(0, 200, 0));
}

TEST(OpenImage, EveryFormatOpensAsRgb) {
  const cv::Mat p(4, 6, CV_8UC3, cv::Scalar(200, 40, 90));
  const std::vector<std::array<std::uint8_t, 3>> palette = {{200, 40, 90}};
  for (const Encoded& bytes :
       {fx::png_bytes(p), fx::bmp_bytes(p), fx::webp_bytes(p), fx::tiff_bytes({fx::tiff_frame(p)}),
        fx::gif_bytes(6, 4, palette, {{cv::Mat(4, 6, CV_8UC1, cv::Scalar(0)), 0, 0, -1}})}) {
    const cv::Mat m = open_bytes(bytes);
    ASSERT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.size(), cv::Size(6, 4));
    EXPECT_EQ(cv::norm(m, p, cv::NORM_INF), 0.0);
  }
  const cv::Mat jpeg = open_bytes(fx::jpeg_bytes(p));
  EXPECT_LE(cv::norm(jpeg, p, cv::NORM_INF), 4.0);
  const cv::Mat gray = open_bytes(fx::png_bytes(cv::Mat(2, 2, CV_8UC1, cv::Scalar(33))));
  EXPECT_EQ(at(gray, 1, 1), cv::Vec3b(33, 33, 33));
}

TEST(OpenImage, OrientationStandsTheImageUpright) {
  cv::Mat p(20, 30, CV_8UC3, cv::Scalar(0, 0, 0));
  p(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(255, 255, 255));  // white top-left block
  const cv::Mat turned = open_bytes(fx::jpeg_bytes(p, 6));
  ASSERT_EQ(turned.size(), cv::Size(20, 30));  // width and height swapped
  EXPECT_GT(at(turned, 5, 15)[0], 200);        // top-left moved to the top-right
  EXPECT_LT(at(turned, 5, 5)[0], 50);
  fx::PngOptions exif;
  exif.exif = fx::exif_block(3, false);
  const cv::Mat flipped = open_bytes(fx::png_bytes(p, exif));
  EXPECT_EQ(at(flipped, 19, 29), cv::Vec3b(255, 255, 255));
}

TEST(OpenImage, HighRangeGrayStretch) {
  struct Case {
    const char* name;
    cv::Mat values;
    std::vector<std::pair<cv::Point, int>> expected;
  };
  // 996 zeros and 4 bright samples: both percentiles are 0, so min and max take over.
  cv::Mat sparse(1, 1000, CV_16UC1, cv::Scalar(0));
  for (int x = 996; x < 1000; ++x) sparse.at<std::uint16_t>(0, x) = 1000;
  // 0 and 255 at both ends (six each, beyond the 0.5 and 99.5 percentile
  // positions) make the stretch the identity; 254.9 is then cut to 254.
  cv::Mat identity(1, 1000, CV_32FC1, cv::Scalar(100.0f));
  for (int x = 0; x < 6; ++x) identity.at<float>(0, x) = 0.0f;
  for (int x = 994; x < 1000; ++x) identity.at<float>(0, x) = 255.0f;
  identity.at<float>(0, 500) = 254.9f;
  identity.at<float>(0, 501) = 300.0f;
  identity.at<float>(0, 502) = -20.0f;
  // NaN and infinities stay black and do not move low or high.
  cv::Mat special = identity.clone();
  special.at<float>(0, 10) = std::numeric_limits<float>::quiet_NaN();
  special.at<float>(0, 11) = std::numeric_limits<float>::infinity();
  special.at<float>(0, 12) = -std::numeric_limits<float>::infinity();
  cv::Mat ramp(64, 256, CV_16UC1);
  for (int x = 0; x < 256; ++x) ramp.col(x).setTo(x * 200);
  // Two levels: the upper one lies exactly at high and must reach 255.
  cv::Mat two_levels(1, 1000, CV_16UC1, cv::Scalar(0));
  two_levels.colRange(500, 1000).setTo(100);
  cv::Mat ints(1, 3, CV_32SC1);
  ints.at<std::int32_t>(0, 0) = -5000000;
  ints.at<std::int32_t>(0, 1) = 0;
  ints.at<std::int32_t>(0, 2) = 5000000;
  const std::vector<Case> cases = {
      {"flat 16-bit", cv::Mat(5, 5, CV_16UC1, cv::Scalar(1000)), {{{0, 0}, 0}, {{4, 4}, 0}}},
      {"sparse", sparse, {{{0, 0}, 0}, {{998, 0}, 255}}},
      {"identity", identity, {{{500, 0}, 254}, {{501, 0}, 255}, {{502, 0}, 0}, {{100, 0}, 100}}},
      {"special", special, {{{10, 0}, 0}, {{11, 0}, 0}, {{12, 0}, 0}, {{500, 0}, 254}, {{100, 0}, 100}}},
      {"ramp", ramp, {{{0, 0}, 0}, {{255, 63}, 255}, {{128, 10}, 128}}},
      {"two levels", two_levels, {{{0, 0}, 0}, {{999, 0}, 255}}},
      {"int32", ints, {{{0, 0}, 0}, {{2, 0}, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat m = open_bytes(float_tiff(c.values));
    ASSERT_EQ(m.type(), CV_8UC3);
    for (const auto& [point, value] : c.expected) {
      const cv::Vec3b px = at(m, point.y, point.x);
      EXPECT_NEAR(px[0], value, value == 128 ? 1 : 0) << point;
      EXPECT_EQ(px[0], px[1]);
      EXPECT_EQ(px[1], px[2]);
    }
  }
  // 16-bit PNG gray takes the same path.
  const cv::Mat png = open_bytes(fx::png_bytes(ramp));
  EXPECT_EQ(at(png, 0, 255), cv::Vec3b(255, 255, 255));
}

TEST(OpenImage, GrayWithoutFiniteSampleIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(refusal(bytes_unit(float_tiff(cv::Mat(4, 4, CV_32FC1, cv::Scalar(nan))))), "灰度图没有有限像素");
  // Only the sample counts: 2000 rows sample every other row, so finite values
  // on odd rows alone do not help.
  cv::Mat odd(2000, 1, CV_32FC1, cv::Scalar(nan));
  for (int y = 1; y < 2000; y += 2) odd.at<float>(y, 0) = 5.0f;
  EXPECT_EQ(refusal(bytes_unit(float_tiff(odd))), "灰度图没有有限像素");
}

TEST(OpenImage, TransparencyGoesOntoWhite) {
  cv::Mat rgba(1, 3, CV_8UC4);
  rgba.at<cv::Vec4b>(0, 0) = {10, 20, 30, 0};
  rgba.at<cv::Vec4b>(0, 1) = {0, 0, 0, 128};
  rgba.at<cv::Vec4b>(0, 2) = {10, 20, 30, 255};
  cv::Mat m = open_bytes(fx::png_bytes(rgba));
  EXPECT_EQ(at(m, 0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(at(m, 0, 1), cv::Vec3b(127, 127, 127));
  EXPECT_EQ(at(m, 0, 2), cv::Vec3b(10, 20, 30));

  cv::Mat gray_alpha(1, 1, CV_8UC2, cv::Scalar(0, 0));
  EXPECT_EQ(at(open_bytes(fx::png_bytes(gray_alpha)), 0, 0), cv::Vec3b(255, 255, 255));

  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {0, 0, 200}};
  const cv::Mat indices = (cv::Mat_<std::uint8_t>(1, 2) << 0, 1);
  fx::PngOptions trns;
  trns.palette = palette;
  trns.palette_alpha = {0};
  m = open_bytes(fx::png_bytes(indices, trns));
  EXPECT_EQ(at(m, 0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(at(m, 0, 1), cv::Vec3b(0, 0, 200));
  m = open_bytes(fx::gif_bytes(2, 1, palette, {{indices, 0, 0, 0}}));
  EXPECT_EQ(at(m, 0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(at(m, 0, 1), cv::Vec3b(0, 0, 200));

  // Without a transparency entry a palette converts directly, and a gray
  // colour key is not transparency.
  fx::PngOptions plain;
  plain.palette = palette;
  EXPECT_EQ(at(open_bytes(fx::png_bytes(indices, plain)), 0, 0), cv::Vec3b(0, 0, 0));
  fx::PngOptions key;
  key.gray_key = 0;
  EXPECT_EQ(at(open_bytes(fx::png_bytes(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), key)), 0, 0), cv::Vec3b(0, 0, 0));
}

TEST(OpenImage, PixelLimitBeforeDecoding) {
  // Header only: decoding would fail, so the refusal shows the test comes first.
  EXPECT_EQ(refusal(bytes_unit(fx::png_header_only(120000001, 1))), "像素尺寸超过安全限制");
  EXPECT_EQ(refusal(bytes_unit(fx::png_header_only(10954, 10955))), "像素尺寸超过安全限制");
}

TEST(OpenImage, DecoderErrorsPassUnchanged) {
  TempDir dir;
  const std::string text = "plain text";
  EXPECT_THROW(open_bytes(Encoded(text.begin(), text.end())), korvel::imageio::UnrecognizedImage);
  EXPECT_THROW(open_bytes(fx::png_header_only(20000, 10000)), korvel::imageio::DecompressionBomb);
  EXPECT_THROW(open_image(file_unit(dir.path() / "gone.png")), korvel::imageio::ImageIoError);
  EXPECT_THROW(open_bytes(fx::png_header_only(4, 4)), korvel::imageio::ImageDataError);
}
