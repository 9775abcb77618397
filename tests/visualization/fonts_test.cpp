/*
 * Checks how fonts are chosen and registered: the order of the candidate paths, the step past
 * missing files, the error on a damaged one, and the alias that leads to a registered family. Two
 * of the tests load a real font collection from the system, so they fail on a machine where it is
 * not installed.
 */
#include "korvel/visualization/fonts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QFontInfo>
#include <opencv2/core.hpp>

#include "support/temp_dir.hpp"

namespace korvel::visualization {
namespace {

const std::filesystem::path kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Binary mode keeps the bytes unchanged on every platform, and the braces pick the vector's
// iterator-range constructor. A file that cannot be opened gives an empty vector.
std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FontCandidates, WindowsFontsFirstThenTheLinuxStandIn) {
  const auto drawing = font_candidates(FontUse::Drawing);
  ASSERT_EQ(drawing.size(), 3u);
  EXPECT_EQ(drawing[0], "C:/Windows/Fonts/msyh.ttc");
  EXPECT_EQ(drawing[1], "C:/Windows/Fonts/simhei.ttf");
  EXPECT_EQ(drawing[2], kMicroHei);
  const auto document = font_candidates(FontUse::Document);
  EXPECT_EQ(document[0], "C:/Windows/Fonts/simhei.ttf");
  EXPECT_EQ(document[1], "C:/Windows/Fonts/msyh.ttc");
}

TEST(FontRegistry, TakesTheFirstExistingFileAndItsFirstFace) {
  ASSERT_TRUE(std::filesystem::exists(kMicroHei)) << "fonts-wqy-microhei is not installed";
  testing::TempDir dir;
  const auto copy = dir.write("renamed.ttc", file_bytes(kMicroHei));
  const auto font = first_font({dir.path() / "missing.ttc", copy}, 26);
  ASSERT_TRUE(font.has_value());
  // Face 0 of the collection, not its monospaced face.
  EXPECT_EQ(font->family().toStdString(), "WenQuanYi Micro Hei");
  EXPECT_EQ(font->pixelSize(), 26);
  // A QFont holds only the requested family; QFontInfo reports the one Qt actually matched, so a
  // silent substitution would show here.
  EXPECT_EQ(QFontInfo(*font).family().toStdString(), "WenQuanYi Micro Hei");
  // Registered once: asking again gives the same family without a new registration error.
  EXPECT_EQ(register_font_file(copy), "WenQuanYi Micro Hei");
  EXPECT_FALSE(first_font({dir.path() / "missing.ttc"}, 12).has_value());
}

TEST(FontRegistry, ADamagedFileIsAnErrorNotSkipped) {
  testing::TempDir dir;
  std::vector<unsigned char> noise(512);
  cv::RNG rng(12345);
  for (auto& b : noise) b = static_cast<unsigned char>(rng.uniform(0, 256));
  const auto damaged = dir.write("damaged.ttf", noise);
  // The good font behind the damaged one must not hide the error: a missing path is passed over,
  // but an existing file that fails to load throws.
  EXPECT_THROW(first_font({damaged, kMicroHei}, 12), FontError);
  EXPECT_THROW(register_font_file(dir.path() / "absent.ttf"), FontError);
}

TEST(FontAlias, TheAliasResolvesToTheRegisteredFamily) {
  const std::string family = register_font_file(kMicroHei);
  bind_font_alias(kReportFontAlias, family);
  QFont font(kReportFontAlias);
  EXPECT_EQ(QFontInfo(font).family().toStdString(), family);
}

}  // namespace
}  // namespace korvel::visualization
