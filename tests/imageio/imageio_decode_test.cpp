// Decoding by pixel kind, frame selection, EXIF orientation and the integrity
// check, each over fixtures written through the codec libraries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "support/image_fixtures.hpp"

using namespace korvel::imageio;
using korvel::testing::Encoded;
namespace fx = korvel::testing;

namespace {

// Opens, selects and decodes without calling verify, so damage tests that go through this helper
// show what decoding finds by itself. Errors from any of the three steps reach the caller.
DecodedImage decode(const Encoded& bytes, int frame = 0) {
  Image image = Image::open_bytes(bytes);
  image.select_frame(frame);
  return image.decode();
}

// Both helpers take the row before the column. The caller must pick the one that fits the channel
// count, because at<> does not convert and a wrong element type reads the wrong bytes.
cv::Vec3b rgb_at(const DecodedImage& d, int y, int x) { return d.pixels.at<cv::Vec3b>(y, x); }
cv::Vec4b rgba_at(const DecodedImage& d, int y, int x) { return d.pixels.at<cv::Vec4b>(y, x); }

// A 2 x 3 RGB pattern in which every pixel differs.
cv::Mat pattern() {
  // Red runs 0, 40, 80 in the first row and 120, 160, 200 in the second, green falls along x and
  // blue rises along y. Swapped channels, mirrored rows or swapped axes therefore change the
  // result.
  cv::Mat m(2, 3, CV_8UC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(40 * (3 * y + x)), uchar(200 - 30 * x), uchar(90 + 60 * y));
  return m;
}

// Size and type are compared first because cv::norm throws on unequal shapes; the short circuit
// turns that case into a plain false.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Index 0 is red, 1 is green and 2 is blue, on which the expected colours of the palette and GIF
// tests rest.
const std::vector<std::array<std::uint8_t, 3>> kPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

}  // namespace

TEST(ImageioDecode, LosslessFormatsGiveTheStoredRgb) {
  const cv::Mat p = pattern();
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Encoded>>{
           {"png", fx::png_bytes(p)},
           {"tiff", fx::tiff_bytes({fx::tiff_frame(p)})},
           {"tiff big-endian", fx::tiff_bytes({fx::tiff_frame(p)}, true)},
           {"bmp", fx::bmp_bytes(p)},
           {"webp", fx::webp_bytes(p)}}) {
    SCOPED_TRACE(name);
    const DecodedImage d = decode(bytes);
    EXPECT_EQ(d.kind, PixelKind::Rgb);
    EXPECT_TRUE(same(d.pixels, p));
  }
  // JPEG is lossy, so a flat colour is used and each channel may be off by up to 3 levels.
  const cv::Mat flat(8, 8, CV_8UC3, cv::Scalar(30, 140, 220));
  const DecodedImage jpeg = decode(fx::jpeg_bytes(flat));
  ASSERT_EQ(jpeg.pixels.type(), CV_8UC3);
  EXPECT_LE(cv::norm(jpeg.pixels, flat, cv::NORM_INF), 3.0);
}

TEST(ImageioDecode, HighRangeGrayKeepsSampleValues) {
  cv::Mat g16 = (cv::Mat_<std::uint16_t>(1, 3) << 0, 1000, 65535);
  // The values are compared as 32-bit floats, which hold whole numbers exactly up to 2^24. 2000000
  // lies below that, so exact equality is fair.
  cv::Mat i32 = (cv::Mat_<std::int32_t>(1, 3) << -70000, 0, 2000000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  cv::Mat f32 = (cv::Mat_<float>(1, 3) << -1.5f, nan, inf);
  struct Case { const char* name; Encoded bytes; PixelKind kind; std::array<float, 3> values; };
  const std::vector<Case> cases = {
      {"png 16-bit", fx::png_bytes(g16), PixelKind::Gray16, {0, 1000, 65535}},
      {"tiff 16-bit little-endian", fx::tiff_bytes({fx::tiff_frame(g16)}), PixelKind::Gray16, {0, 1000, 65535}},
      {"tiff 16-bit big-endian", fx::tiff_bytes({fx::tiff_frame(g16)}, true), PixelKind::Gray16, {0, 1000, 65535}},
      {"tiff int32", fx::tiff_bytes({fx::tiff_frame(i32)}, true), PixelKind::GrayInt32, {-70000, 0, 2000000}},
      {"tiff float32", fx::tiff_bytes({fx::tiff_frame(f32)}), PixelKind::GrayFloat, {-1.5f, nan, inf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage d = decode(c.bytes);
    EXPECT_EQ(d.kind, c.kind);
    ASSERT_EQ(d.pixels.type(), CV_32FC1);
    for (int x = 0; x < 3; ++x) {
      const float v = d.pixels.at<float>(0, x);
      // NaN is unequal even to itself, so it needs its own check.
      if (std::isnan(c.values[x])) EXPECT_TRUE(std::isnan(v));
      else EXPECT_EQ(v, c.values[x]) << x;
    }
  }
}

TEST(ImageioDecode, TiledCompressedTiffs) {
  // TIFF tile sides are multiples of 16, so 37 x 18 leaves partly used tiles at the right and
  // bottom edges. The values x + 100 y are distinct because x stays below 100, which exposes a
  // misplaced tile.
  cv::Mat gray(18, 37, CV_16UC1);
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) gray.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(x + 100 * y);
  const DecodedImage d = decode(fx::tiff_tiled(gray));
  ASSERT_EQ(d.pixels.size(), gray.size());
  cv::Mat expected;
  // 16-bit gray decodes to float, and cv::norm needs both sides to have the same type.
  gray.convertTo(expected, CV_32F);
  EXPECT_EQ(cv::norm(d.pixels, expected, cv::NORM_INF), 0.0);
  const cv::Mat p = pattern();
  EXPECT_TRUE(same(decode(fx::tiff_tiled(p)).pixels, p));
}

TEST(ImageioDecode, AlphaKindsGiveStraightRgba) {
  cv::Mat rgba(1, 2, CV_8UC4);
  rgba.at<cv::Vec4b>(0, 0) = {10, 20, 30, 0};
  rgba.at<cv::Vec4b>(0, 1) = {0, 0, 0, 128};
  cv::Mat gray_alpha(1, 1, CV_8UC2, cv::Scalar(77, 200));
  cv::Mat indices = (cv::Mat_<std::uint8_t>(1, 3) << 0, 1, 2);
  fx::PngOptions transparent;
  transparent.palette = kPalette;
  transparent.palette_alpha = {255, 0};  // entries past the list stay opaque

  DecodedImage d = decode(fx::png_bytes(rgba));
  EXPECT_EQ(d.kind, PixelKind::Rgba);
  EXPECT_EQ(rgba_at(d, 0, 1), cv::Vec4b(0, 0, 0, 128));
  // For a fully transparent pixel just the alpha is checked, so its colour is left open here.
  EXPECT_EQ(rgba_at(d, 0, 0)[3], 0);

  d = decode(fx::png_bytes(gray_alpha));
  EXPECT_EQ(d.kind, PixelKind::GrayAlpha);
  EXPECT_EQ(rgba_at(d, 0, 0), cv::Vec4b(77, 77, 77, 200));

  d = decode(fx::png_bytes(indices, transparent));
  EXPECT_EQ(d.kind, PixelKind::PaletteTransparent);
  EXPECT_EQ(rgba_at(d, 0, 0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(rgba_at(d, 0, 1)[3], 0);
  EXPECT_EQ(rgba_at(d, 0, 2), cv::Vec4b(0, 0, 255, 255));

  // libtiff hands alpha premultiplied; the layer gives it back straight.
  cv::Mat tiff_rgba(1, 1, CV_8UC4, cv::Scalar(200, 100, 50, 128));
  d = decode(fx::tiff_bytes({fx::tiff_frame(tiff_rgba)}));
  EXPECT_EQ(d.kind, PixelKind::Rgba);
  EXPECT_LE(cv::norm(d.pixels, tiff_rgba, cv::NORM_INF), 2.0);

  cv::Mat webp_rgba(2, 2, CV_8UC4, cv::Scalar(9, 8, 7, 0));
  d = decode(fx::webp_bytes(webp_rgba));
  EXPECT_EQ(d.kind, PixelKind::Rgba);
  EXPECT_EQ(rgba_at(d, 0, 0)[3], 0);
}

TEST(ImageioDecode, ColourKeysAndPalettesWithoutTransparencyStayOpaque) {
  fx::PngOptions key;
  // Both pixels equal the key value, yet the kind stays Gray and the result has three opaque
  // channels.
  key.gray_key = 50;
  DecodedImage d = decode(fx::png_bytes(cv::Mat(1, 2, CV_8UC1, cv::Scalar(50)), key));
  EXPECT_EQ(d.kind, PixelKind::Gray);
  EXPECT_EQ(rgb_at(d, 0, 0), cv::Vec3b(50, 50, 50));

  fx::PngOptions palette;
  palette.palette = kPalette;
  d = decode(fx::png_bytes((cv::Mat_<std::uint8_t>(1, 2) << 2, 1), palette));
  EXPECT_EQ(d.kind, PixelKind::Palette);
  EXPECT_EQ(rgb_at(d, 0, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(rgb_at(d, 0, 1), cv::Vec3b(0, 255, 0));

  // Nine one-bit pixels need two bytes per row, so x = 8 reads the first bit of the second byte,
  // and row 1 also depends on the row stride.
  d = decode(fx::png_bilevel(9, 2));
  EXPECT_EQ(d.kind, PixelKind::Bilevel);
  EXPECT_EQ(rgb_at(d, 1, 8), cv::Vec3b(0, 0, 0));
}

TEST(ImageioDecode, SixteenBitColourKeepsTheHighByteAndCmykConverts) {
  // 0x00ff tells the two ways of narrowing apart: the high byte is 0, while scaling by 1 / 257 and
  // rounding would give 1.
  cv::Mat rgb16(1, 1, CV_16UC3, cv::Scalar(0x1234, 0xff00, 0x00ff));
  DecodedImage d = decode(fx::png_bytes(rgb16));
  EXPECT_EQ(d.kind, PixelKind::Rgb);
  EXPECT_EQ(rgb_at(d, 0, 0), cv::Vec3b(0x12, 0xff, 0x00));
  cv::Mat rgba16(1, 1, CV_16UC4, cv::Scalar(0xab00, 0, 0, 0x8000));
  d = decode(fx::png_bytes(rgba16));
  EXPECT_EQ(d.kind, PixelKind::Rgba);
  EXPECT_EQ(rgba_at(d, 0, 0), cv::Vec4b(0xab, 0, 0, 0x80));
  cv::Mat ga16(1, 1, CV_16UC2, cv::Scalar(0x4000, 0xffff));
  d = decode(fx::png_bytes(ga16));
  EXPECT_EQ(d.kind, PixelKind::GrayAlpha);
  EXPECT_EQ(rgba_at(d, 0, 0), cv::Vec4b(0x40, 0x40, 0x40, 0xff));

  // Adobe CMYK is stored inverted: 255 means no ink.
  const cv::Mat cmyk(8, 8, CV_8UC4, cv::Scalar(255, 0, 128, 255));
  d = decode(fx::jpeg_cmyk(cmyk));
  EXPECT_EQ(d.kind, PixelKind::Cmyk);
  ASSERT_EQ(d.pixels.type(), CV_8UC3);
  const cv::Vec3b px = rgb_at(d, 4, 4);
  EXPECT_NEAR(px[0], 255, 3);
  EXPECT_NEAR(px[1], 0, 3);
  EXPECT_NEAR(px[2], 128, 3);
}

TEST(ImageioDecode, GifFirstFrameOnTheLogicalScreen) {
  const cv::Mat ones(2, 2, CV_8UC1, cv::Scalar(1));
  const cv::Mat twos(4, 4, CV_8UC1, cv::Scalar(2));
  // First frame at (1, 1) on a 4 x 4 screen, a second frame over everything.
  DecodedImage d = decode(fx::gif_bytes(4, 4, kPalette, {{ones, 1, 1, -1}, {twos, 0, 0, -1}}));
  EXPECT_EQ(d.kind, PixelKind::Palette);
  ASSERT_EQ(d.pixels.size(), cv::Size(4, 4));
  EXPECT_EQ(rgb_at(d, 1, 1), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(rgb_at(d, 0, 0), cv::Vec3b(255, 0, 0));  // background colour 0

  cv::Mat mixed = (cv::Mat_<std::uint8_t>(1, 2) << 0, 2);
  // The last frame field is now 0 instead of -1, which makes index 0 transparent and changes the
  // kind and the channel count.
  d = decode(fx::gif_bytes(2, 1, kPalette, {{mixed, 0, 0, 0}}));
  EXPECT_EQ(d.kind, PixelKind::PaletteTransparent);
  EXPECT_EQ(rgba_at(d, 0, 0)[3], 0);
  EXPECT_EQ(rgba_at(d, 0, 1), cv::Vec4b(0, 0, 255, 255));
}

TEST(ImageioDecode, WebpAnimationGivesItsFirstFrame) {
  const cv::Mat red(3, 4, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  const cv::Mat blue(3, 4, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  // The second frame is opaque blue over the whole canvas, so a decoder that ran on to it would
  // not leave red in the last pixel.
  const DecodedImage d = decode(fx::webp_animation({red, blue}));
  ASSERT_EQ(d.pixels.size(), cv::Size(4, 3));
  EXPECT_EQ(rgba_at(d, 2, 3), cv::Vec4b(255, 0, 0, 255));
}

TEST(ImageioDecode, TiffFramesAreSelectable) {
  std::vector<fx::TiffFrame> frames;
  // Frame i has height 2 + i, red 10 i and orientation i + 1, so size, pixels and tag each tell
  // which frame was read. Frame 2 gives 4, 20 and 3.
  for (int i = 0; i < 3; ++i) frames.push_back(fx::tiff_frame(cv::Mat(2 + i, 3, CV_8UC3, cv::Scalar(10 * i, 0, 0)), i + 1));
  const Encoded bytes = fx::tiff_bytes(frames);
  Image image = Image::open_bytes(bytes);
  EXPECT_EQ(image.info().frame_count, 3);
  image.select_frame(2);
  EXPECT_EQ(image.frame().height, 4);
  EXPECT_EQ(image.frame().orientation, 3);  // orientation is per frame
  DecodedImage d = image.decode();
  EXPECT_EQ(rgb_at(d, 0, 0), cv::Vec3b(20, 0, 0));
  // Selecting an earlier frame after a decode must work, so the image object cannot be a one-way
  // reader.
  image.select_frame(0);
  EXPECT_EQ(image.decode().pixels.rows, 2);
  // Valid indices run from 0 to the frame count minus 1; a PNG accepts just 0.
  EXPECT_THROW(image.select_frame(3), ImageDataError);
  const Encoded png_bytes = fx::png_bytes(pattern());
  Image png = Image::open_bytes(png_bytes);
  EXPECT_THROW(png.select_frame(1), ImageDataError);
}

TEST(ImageioOrientation, ReadFromEveryCarrier) {
  const cv::Mat p = pattern();
  fx::PngOptions before, after;
  before.exif = fx::exif_block(6, false);
  after.exif = fx::exif_block(8, false, true);
  // Here the metadata follows the pixel data, so the orientation is found only if the reader looks
  // past the image data before frame() is asked.
  after.exif_after_data = true;
  fx::TiffFrame tiff = fx::tiff_frame(p, 5);
  for (const auto& [bytes, orientation] : std::vector<std::pair<Encoded, int>>{
           {fx::jpeg_bytes(p, 6), 6},
           {fx::png_bytes(p, before), 6},
           {fx::png_bytes(p, after), 8},
           {fx::webp_bytes(p, 3), 3},
           {fx::tiff_bytes({tiff}), 5},
           {fx::png_bytes(p), 1}}) {
    Image image = Image::open_bytes(bytes);
    // The tag is reported by both calls but not applied to the size. Tags 5, 6 and 8 would swap
    // the sides, yet the width stays 3. A file without a tag reports 1.
    EXPECT_EQ(image.frame().orientation, orientation);
    EXPECT_EQ(image.decode().orientation, orientation);
    EXPECT_EQ(image.frame().width, 3);  // stored size, before orientation
  }
}

TEST(ImageioOrientation, ExifBlockParsing) {
  EXPECT_EQ(exif_orientation(fx::exif_block(6, true)), 6);
  EXPECT_EQ(exif_orientation(fx::exif_block(7, false, true)), 7);
  // Only 1 to 8 are orientations. Other values, a cut block and an empty block fall back to 1,
  // upright, instead of throwing, so bad metadata does not cost the picture.
  EXPECT_EQ(exif_orientation(fx::exif_block(9, true)), 1);
  EXPECT_EQ(exif_orientation(fx::exif_block(0, true)), 1);
  const Encoded block = fx::exif_block(6, true);
  EXPECT_EQ(exif_orientation(std::span(block).first(20)), 1);  // cut inside the entry
  EXPECT_EQ(exif_orientation({}), 1);
}

TEST(ImageioOrientation, EveryTagStandsTheImageUpright) {
  const cv::Mat m = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  // Tags 1 to 4 keep the 2 x 3 shape, while 5 to 8 swap the sides. Tag 6 is a clockwise quarter
  // turn: the left column 1, 4 becomes the top row, read as 4, 1. Tag 8 turns the other way, and 5
  // and 7 mirror across the two diagonals.
  const std::vector<std::pair<int, cv::Mat>> cases = {
      {1, (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6)},
      {2, (cv::Mat_<std::uint8_t>(2, 3) << 3, 2, 1, 6, 5, 4)},
      {3, (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1)},
      {4, (cv::Mat_<std::uint8_t>(2, 3) << 4, 5, 6, 1, 2, 3)},
      {5, (cv::Mat_<std::uint8_t>(3, 2) << 1, 4, 2, 5, 3, 6)},
      {6, (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3)},
      {7, (cv::Mat_<std::uint8_t>(3, 2) << 6, 3, 5, 2, 4, 1)},
      {8, (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4)},
  };
  for (const auto& [orientation, expected] : cases)
    EXPECT_TRUE(same(apply_orientation(m, orientation), expected)) << orientation;
  // Even when nothing has to move, the result has its own storage, so a caller may write to it
  // without changing the source.
  const cv::Mat copy = apply_orientation(m, 1);
  EXPECT_NE(copy.data, m.data);
}

TEST(ImageioVerify, IntactFilesPass) {
  const cv::Mat p = pattern();
  fx::PngOptions palette;
  palette.palette = kPalette;
  // The braced list keeps the encoded buffers alive for the whole loop, so the reference stays
  // valid while the image is open. It mixes still, animated, palette and oriented files, so that
  // none of these extras is mistaken for damage.
  for (const Encoded& bytes : {fx::png_bytes(p), fx::png_bytes(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), palette),
                               fx::jpeg_bytes(p, 6), fx::tiff_bytes({fx::tiff_frame(p)}), fx::bmp_bytes(p),
                               fx::webp_bytes(p), fx::webp_bytes(p, 2),
                               fx::webp_animation({cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255)), cv::Mat(2, 2, CV_8UC4, cv::Scalar(4, 5, 6, 255))}),
                               fx::gif_bytes(2, 2, kPalette, {{cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), 0, 0, 1}})}) {
    Image image = Image::open_bytes(bytes);
    EXPECT_NO_THROW(image.verify()) << int(image.info().format);
  }
}

TEST(ImageioVerify, DamageAndTruncationAreFound) {
  const cv::Mat p = pattern();
  // The buffer is taken by value, so the caller's bytes stay whole; drop must not exceed its size.
  auto cut = [](Encoded bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  Encoded bad_crc = fx::png_bytes(p);
  // A PNG ends with a 12-byte end chunk, preceded by the 4-byte checksum of the image data. Offset
  // 20 from the end is thus still data, and the stored checksum no longer matches.
  bad_crc[bad_crc.size() - 20] ^= 0x55;  // inside the image data
  Encoded no_scan = fx::jpeg_bytes(p);
  struct Case { const char* name; Encoded bytes; bool truncated; };
  const std::vector<Case> cases = {
      {"png checksum", bad_crc, false},
      {"png cut", cut(fx::png_bytes(p), 15), true},
      {"png without data", fx::png_header_only(3, 2), false},
      {"jpeg cut", cut(fx::jpeg_bytes(cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3))), 40), true},
      {"gif cut", cut(fx::gif_bytes(2, 2, kPalette, {{cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), 0, 0, -1}}), 4), true},
      {"webp cut", cut(fx::webp_bytes(p), 6), true},
      {"bmp cut", cut(fx::bmp_bytes(p), 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening stands outside the expected throw, so these files must still open; the damage has to
    // be reported by verify.
    Image image = Image::open_bytes(c.bytes);
    // Missing bytes at the end have an error type of their own, so callers can tell a cut file
    // from a corrupt one.
    if (c.truncated) EXPECT_THROW(image.verify(), TruncatedImage);
    else EXPECT_THROW(image.verify(), ImageDataError);
  }
  // A TIFF whose strip points past the end of the file.
  fx::TiffFrame missing;
  missing.width = 40;
  missing.height = 40;
  const Encoded tiff_bytes = fx::tiff_bytes({missing});
  Image tiff = Image::open_bytes(tiff_bytes);
  EXPECT_THROW(tiff.verify(), TruncatedImage);
}

TEST(ImageioDecode, DamageFoundWhileDecodingIsReported) {
  // Random pixels compress badly, which makes the files long enough that the changed byte and the
  // cut at half the length both land in image data. The fixed seed keeps the bytes repeatable.
  const cv::Mat noisy = [] {
    cv::Mat m(32, 32, CV_8UC3);
    cv::RNG(32).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
  }();
  Encoded bad_crc = fx::png_bytes(noisy);
  bad_crc[bad_crc.size() - 40] ^= 0x55;
  // verify is not called here, so decoding must notice the bad checksum and not return pixels.
  EXPECT_THROW(decode(bad_crc), ImageDataError);
  Encoded png = fx::png_bytes(noisy);
  png.resize(png.size() / 2);
  EXPECT_THROW(decode(png), TruncatedImage);
  Encoded jpeg = fx::jpeg_bytes(noisy);
  jpeg.resize(jpeg.size() / 2);
  EXPECT_THROW(decode(jpeg), TruncatedImage);
}

TEST(EncodePng, RoundTripsRgbAndRefusesOtherKinds) {
  cv::Mat rgb(3, 4, CV_8UC3);
  cv::RNG(5).fill(rgb, cv::RNG::UNIFORM, 0, 256);
  const std::vector<std::uint8_t> png = korvel::imageio::encode_png(rgb);
  cv::Mat bgr = cv::imdecode(png, cv::IMREAD_COLOR);
  cv::Mat back;
  // OpenCV decodes to BGR, while encode_png takes RGB. Without the swap the comparison would fail
  // on exchanged red and blue.
  cv::cvtColor(bgr, back, cv::COLOR_BGR2RGB);
  EXPECT_EQ(cv::norm(back, rgb, cv::NORM_INF), 0.0);
  // Gray and empty input is rejected with an exception instead of being converted or giving an
  // empty file.
  EXPECT_THROW(korvel::imageio::encode_png(cv::Mat(3, 4, CV_8UC1)), std::invalid_argument);
  EXPECT_THROW(korvel::imageio::encode_png(cv::Mat()), std::invalid_argument);
}
