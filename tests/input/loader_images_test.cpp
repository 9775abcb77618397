// load_file over image files: units, frame units, and every refusal.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace korvel::input;
using korvel::ImageItem;
using korvel::PixelSize;
using korvel::testing::Encoded;
using korvel::testing::TempDir;
namespace fx = korvel::testing;
namespace fs = std::filesystem;

namespace {

// Takes width first, whereas cv::Mat takes rows, that is height, first.
cv::Mat rgb(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(60, 70, 80)); }

// A gray frame with one byte per pixel. With with_data false it declares its size but carries no
// pixels, so very large frames cost nothing to build and decoding one cannot succeed.
fx::TiffFrame frame(int w, int h, bool with_data = true) {
  fx::TiffFrame f;
  f.width = w;
  f.height = h;
  // The cast comes before the multiplication, so the product is computed in size_t rather than
  // int.
  if (with_data) f.data.assign(static_cast<std::size_t>(w) * h, 100);
  return f;
}

// The message of the InputError that `load` raises, or "" when it raises none.
template <typename F>
std::string refusal(F&& load) {
  // Only InputError is turned into text. Another exception type leaves this function and fails the
  // test, so a wrong error type cannot pass for a missing refusal.
  try {
    load();
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

template <typename Cause>
bool caused_by(const fs::path& path) {
  // The cause is an exception_ptr, whose type can be examined only by throwing it again. A load
  // that succeeds, an empty cause and a cause of another type all end in false; classes derived
  // from Cause match too.
  try {
    load_file(path);
  } catch (const InputError& e) {
    try {
      if (e.cause()) std::rethrow_exception(e.cause());
    } catch (const Cause&) {
      return true;
    } catch (...) {
    }
  }
  return false;
}

}  // namespace

TEST(LoadFile, PlainImageIsOneUnitWithItsStoredSize) {
  TempDir dir;
  const fs::path path = dir.write("blot.png", fx::png_bytes(rgb(7, 5)));
  const auto units = load_file(path);
  ASSERT_EQ(units.size(), 1u);
  const ImageItem& unit = *units[0];
  EXPECT_EQ(unit.id(), loader::_id(path));
  EXPECT_EQ(unit.source(), path);
  EXPECT_EQ(unit.display_name(), "blot.png");
  EXPECT_FALSE(unit.page());
  EXPECT_FALSE(unit.image_bytes());
  EXPECT_FALSE(unit.parent_id());
  EXPECT_FALSE(unit.region());
  EXPECT_EQ(unit.source_size(), (PixelSize{7, 5}));

  // The source is kept as received, not resolved.
  const auto relative = [&] {
    // The guard lives only inside the lambda, so the working directory is back before the checks
    // below. The identifiers still agree because the path was resolved while the file was being
    // loaded.
    const korvel::testing::CurrentPathGuard inside(dir.path());
    return load_file("blot.png");
  }();
  EXPECT_EQ(relative[0]->source(), fs::path("blot.png"));
  EXPECT_EQ(relative[0]->id(), unit.id());
}

TEST(LoadFile, EveryFormatAndAnimationsGiveOnePlainUnit) {
  TempDir dir;
  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {9, 9, 9}};
  const cv::Mat indices(3, 4, CV_8UC1, cv::Scalar(1));
  // All files are 4 wide and 3 high, so swapped sides would show. The animated WebP and the GIF
  // hold two frames each and still give one unit: only TIFF frames are split. The mixed case of
  // the suffixes shows that case does not matter.
  const std::vector<std::pair<std::string, Encoded>> files = {
      {"a.jpg", fx::jpeg_bytes(rgb(4, 3))},
      {"b.JPEG", fx::jpeg_bytes(rgb(4, 3))},
      {"c.bmp", fx::bmp_bytes(rgb(4, 3))},
      {"d.webp", fx::webp_bytes(rgb(4, 3))},
      {"e.webp", fx::webp_animation({cv::Mat(3, 4, CV_8UC4, cv::Scalar(10, 20, 30, 255)), cv::Mat(3, 4, CV_8UC4, cv::Scalar(40, 50, 60, 255))})},
      {"f.gif", fx::gif_bytes(4, 3, palette, {{indices, 0, 0, -1}, {indices, 0, 0, 0}})},
      {"g.tif", fx::tiff_bytes({fx::tiff_frame(rgb(4, 3))})},
      {"h.TIFF", fx::tiff_bytes({fx::tiff_frame(cv::Mat(3, 4, CV_32FC1, cv::Scalar(1)))})},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const fs::path path = dir.write(name, bytes);
    const auto units = load_file(path);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]->id(), loader::_id(path));  // a single-frame TIFF is a plain unit
    EXPECT_EQ(units[0]->display_name(), name);
    EXPECT_FALSE(units[0]->page());
    EXPECT_EQ(units[0]->source_size(), (PixelSize{4, 3}));
  }
}

TEST(LoadFile, MultiFrameTiffGivesOneUnitPerFrame) {
  TempDir dir;
  const fs::path path = dir.write("cells.TIF", fx::tiff_bytes({frame(3, 2), frame(5, 4), frame(6, 1)}));
  const auto units = load_file(path);
  ASSERT_EQ(units.size(), 3u);
  const std::vector<PixelSize> sizes = {{3, 2}, {5, 4}, {6, 1}};
  // The identifier uses the index from 0, while page and display name count from 1: the last frame
  // has discriminator 2, page 3 and "第 3 帧" in its name.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i]->id(), loader::_id(path, std::int64_t{i}));
    EXPECT_NE(units[i]->id(), loader::_id(path));
    EXPECT_EQ(units[i]->page(), i + 1);
    EXPECT_EQ(units[i]->source(), path);
    EXPECT_EQ(units[i]->source_size(), sizes[i]);
    EXPECT_FALSE(units[i]->image_bytes());
  }
  EXPECT_EQ(units[2]->display_name(), "cells.TIF · TIFF 第 3 帧");
  EXPECT_EQ(units[0]->display_name(), "cells.TIF · TIFF 第 1 帧");
}

TEST(LoadFile, FrameLimitAndPixelLimit) {
  TempDir dir;
  const auto stack = [&](const std::string& name, int n) {
    return dir.write(name, fx::tiff_bytes(std::vector<fx::TiffFrame>(static_cast<std::size_t>(n), frame(1, 1))));
  };
  // 512 frames is the last count accepted; 513 is refused.
  EXPECT_EQ(load_file(stack("512.tif", 512)).size(), 512u);
  EXPECT_EQ(refusal([&] { load_file(stack("513.tif", 513)); }), "TIFF 超过 512 帧，请分批导出");
  EXPECT_EQ(refusal([&] { load_file(stack("2000.tif", 2000)); }), "TIFF 超过 512 帧，请分批导出");

  // A third frame over the limit refuses the whole file; its pixels are never read.
  const fs::path third = dir.write("third.tif", fx::tiff_bytes({frame(2, 2), frame(2, 2), frame(12000, 10001, false)}));
  EXPECT_EQ(refusal([&] { load_file(third); }), "像素尺寸超过安全限制");

  // Exactly the limit passes (a real 1-bit image); one pixel more is refused
  // before the integrity check, which a header-only file would fail.
  const fs::path exact = dir.write("exact.png", fx::png_bilevel(12000, 10000));
  EXPECT_EQ(load_file(exact)[0]->source_size(), (PixelSize{12000, 10000}));
  const fs::path over = dir.write("over.png", fx::png_header_only(120000001, 1));
  EXPECT_EQ(refusal([&] { load_file(over); }), "像素尺寸超过安全限制");
  // 70000 x 70000 wraps in 32 bits; it lies above the bomb bound as well.
  const fs::path wraps = dir.write("wraps.png", fx::png_header_only(70000, 70000));
  EXPECT_EQ(refusal([&] { load_file(wraps); }), "无法解码图片");
}

TEST(LoadFile, DecoderRefusalsBecomeMessagesWithTheirCause) {
  TempDir dir;
  const std::string text = "not an image, just some text";
  const fs::path png_text = dir.write("image.png", text);
  const fs::path tif_text = dir.write("image.tif", text);
  // 20000 x 10000 is 200,000,000 pixels. A size this far above the pixel limit is refused by the
  // decoder itself, so the caller sees a decoding message with DecompressionBomb as its cause.
  const fs::path bomb_png = dir.write("bomb.png", fx::png_header_only(20000, 10000));
  fx::TiffFrame huge = frame(20000, 10000, false);
  const fs::path bomb_tif = dir.write("bomb.tiff", fx::tiff_bytes({huge, frame(1, 1)}));
  // The same text gives two different messages: the suffix, not the content, decides which one is
  // used.
  EXPECT_EQ(refusal([&] { load_file(png_text); }), "无法解码图片");
  EXPECT_EQ(refusal([&] { load_file(tif_text); }), "无法解码 TIFF");
  EXPECT_EQ(refusal([&] { load_file(bomb_png); }), "无法解码图片");
  EXPECT_EQ(refusal([&] { load_file(bomb_tif); }), "无法解码 TIFF");
  EXPECT_TRUE(caused_by<korvel::imageio::UnrecognizedImage>(png_text));
  EXPECT_TRUE(caused_by<korvel::imageio::UnrecognizedImage>(tif_text));
  EXPECT_TRUE(caused_by<korvel::imageio::DecompressionBomb>(bomb_png));
  EXPECT_TRUE(caused_by<korvel::imageio::DecompressionBomb>(bomb_tif));
}

TEST(LoadFile, DamagedImagesAreThatFilesInputError) {
  TempDir dir;
  cv::Mat noisy(40, 40, CV_8UC3);
  cv::RNG(40).fill(noisy, cv::RNG::UNIFORM, 0, 256);
  Encoded bad_crc = fx::png_bytes(noisy);
  // In a PNG whose last chunks are IDAT and IEND, 16 bytes follow the compressed data: 4 of
  // checksum and 12 of IEND. The byte 30 from the end therefore lies in the data, and changing it
  // breaks the checksum.
  bad_crc[bad_crc.size() - 30] ^= 0x5a;
  Encoded cut_jpeg = fx::jpeg_bytes(noisy);
  cut_jpeg.resize(cut_jpeg.size() / 2);
  Encoded cut_gif = fx::gif_bytes(4, 4, {{0, 0, 0}, {1, 1, 1}}, {{cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 0, 0, -1}});
  // A GIF ends with a block terminator and a one-byte trailer, so cutting three bytes reaches into
  // the image data.
  cut_gif.resize(cut_gif.size() - 3);
  fx::TiffFrame no_data = frame(30, 30, false);
  const std::vector<std::tuple<std::string, Encoded, std::string>> cases = {
      {"crc.png", bad_crc, "无法解码图片"},
      {"cut.jpg", cut_jpeg, "无法解码图片"},
      {"cut.gif", cut_gif, "无法解码图片"},
      {"strip.tif", fx::tiff_bytes({no_data}), "无法解码 TIFF"},
  };
  for (const auto& [name, bytes, message] : cases) {
    const fs::path path = dir.write(name, bytes);
    EXPECT_EQ(refusal([&] { load_file(path); }), message) << name;
  }
}

TEST(LoadFile, EmptyFilesAndFileSystemErrors) {
  TempDir dir;
  // Documents, images and even an unsupported suffix give the same message, so the size is tested
  // before the suffix picks a reader.
  for (const std::string name : {"report.pdf", "paper.Docx", "blank.png", "stack.tif", "notes.txt"}) {
    const fs::path path = dir.write(name, std::string());
    EXPECT_EQ(refusal([&] { load_file(path); }), "零字节文件") << name;
  }
  // A missing file is an operating-system error, not an input error.
  EXPECT_THROW(load_file(dir.path() / "missing.png"), fs::filesystem_error);
}

TEST(LoadFile, OrientationDoesNotChangeTheStoredSize) {
  TempDir dir;
  // Orientation 6 is a quarter turn: open_image would show this picture 20 x 30, but the unit
  // keeps 30 x 20.
  const fs::path path = dir.write("turned.jpg", fx::jpeg_bytes(rgb(30, 20), 6));
  EXPECT_EQ(load_file(path)[0]->source_size(), (PixelSize{30, 20}));
}
