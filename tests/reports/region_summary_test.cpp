/*
 * Checks how region_summary turns an image unit into a box, a source size and the box's percentage
 * of the picture, and how that summary reads as JSON and as report text. Some units carry a
 * recorded size and a path the test never writes, so the numbers come from the record; others name
 * generated PNG, TIFF or JPEG files and get their size from there. Any of the three results can be
 * missing, and a missing share is kept apart from a share of 0.0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/reports/report_generator_internal.hpp"
#include "reports/report_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using testing::named_item;

TEST(RegionSummary, BoxShareFromRecordedSizes) {
  struct Case {
    std::optional<Box> region;
    PixelSize size;
    std::optional<double> percent;
  };
  const std::vector<Case> cases = {
      {Box{-10, -10, 50, 50}, {100, 100}, 25.0},  // the box is clamped for the share only
      {Box{10, 10, 40, 40}, {300, 300}, 1.0},
      {Box{1, 1, 2, 2}, {3, 3}, 11.11},
      {Box{200, 200, 300, 300}, {100, 100}, 0.0},  // wholly outside
      {Box{50, 10, 50, 40}, {100, 100}, 0.0},      // x2 not greater than x1
      {std::nullopt, {640, 480}, 100.0},
      {Box{0, 0, 10, 10}, {0, 600}, std::nullopt},  // a zero side: no share
  };
  for (const auto& c : cases) {
    const RegionSummary s = region_summary(*named_item("u", "/gone/u.png", c.region, c.size));
    // A fatal assertion, because the next line dereferences the box.
    ASSERT_TRUE(s.box);
    // The box comes back as recorded, even where it leaves the picture; a unit without a region
    // gets the whole picture as its box.
    EXPECT_EQ(*s.box, c.region.value_or(Box{0, 0, c.size.width, c.size.height}));
    EXPECT_EQ(s.source_size, c.size);
    // An exact comparison, so the share must already be rounded to two decimals: 1 of 9 pixels
    // gives 11.11. In the first case clamping leaves 50 x 50 of 100 x 100, which is 25.0.
    EXPECT_EQ(s.box_percent, c.percent);
  }
}

TEST(RegionSummary, SizesReadFromFileHeaders) {
  testing::TempDir dir;
  // cv::Mat takes rows before columns, so this picture is 800 wide and 600 high.
  const auto png = dir.write("fig.png", testing::png_bytes(cv::Mat(600, 800, CV_8UC3, cv::Scalar(9, 9, 9))));
  // A PNG under a paper's suffix: it must not be opened.
  const auto fake_pdf = dir.write("paper.pdf", testing::png_bytes(cv::Mat(60, 80, CV_8UC3, cv::Scalar(9, 9, 9))));
  // Each frame has its own size (20 x 10, 21 x 11, 22 x 12), so the size returned tells which
  // frame was measured. The upper-case suffix must still be taken as TIFF.
  const auto tiff = dir.write("stack.TIF", testing::tiff_bytes({testing::tiff_frame(cv::Mat(10, 20, CV_8UC1, cv::Scalar(0))),
                                                                 testing::tiff_frame(cv::Mat(11, 21, CV_8UC1, cv::Scalar(0))),
                                                                 testing::tiff_frame(cv::Mat(12, 22, CV_8UC1, cv::Scalar(0)))}));

  const RegionSummary whole = region_summary(*named_item("w", png));
  EXPECT_EQ(whole.box, (Box{0, 0, 800, 600}));
  EXPECT_EQ(whole.source_size, (PixelSize{800, 600}));
  EXPECT_EQ(whole.box_percent, 100.0);

  const RegionSummary paper = region_summary(*named_item("p", fake_pdf));
  // With neither a region nor a size there is nothing to make a whole-picture box from, so the box
  // is missing too.
  EXPECT_FALSE(paper.box);
  EXPECT_FALSE(paper.source_size);
  EXPECT_FALSE(paper.box_percent);

  // Pages count from one: page 3 is the 22 x 12 frame. Page 0 and no page both give the first
  // frame, and a page past the last gives no size.
  EXPECT_EQ(region_summary(*named_item("t3", tiff, {}, {}, 3)).source_size, (PixelSize{22, 12}));
  EXPECT_EQ(region_summary(*named_item("t0", tiff, {}, {}, 0)).source_size, (PixelSize{20, 10}));
  EXPECT_EQ(region_summary(*named_item("tn", tiff)).source_size, (PixelSize{20, 10}));
  EXPECT_FALSE(region_summary(*named_item("t9", tiff, {}, {}, 9)).source_size);

  // A file deleted after the scan: the region still stands, without a share.
  const RegionSummary gone = region_summary(*named_item("g", dir.path() / "gone.png", Box{1, 2, 3, 4}));
  EXPECT_EQ(gone.box, (Box{1, 2, 3, 4}));
  EXPECT_FALSE(gone.source_size);
  EXPECT_FALSE(gone.box_percent);
}

TEST(RegionSummary, QuarterTurnedPhotosAreMeasuredUpright) {
  testing::TempDir dir;
  // Stored 64 x 32, shown upright as 32 x 64; regions are upright pixels.
  const auto photo = dir.write("phone.jpg", testing::jpeg_bytes(cv::Mat(32, 64, CV_8UC3, cv::Scalar(90, 90, 90)), 6));
  // The same pixels with orientation 1 instead of 6: the control that must keep its stored sides.
  const auto plain = dir.write("plain.jpg", testing::jpeg_bytes(cv::Mat(32, 64, CV_8UC3, cv::Scalar(90, 90, 90)), 1));
  const RegionSummary whole = region_summary(*named_item("w", photo));
  EXPECT_EQ(whole.box, (Box{0, 0, 32, 64}));
  EXPECT_EQ(whole.source_size, (PixelSize{32, 64}));
  // A recorded size is turned as well. The box covers 32 x 32 of 32 x 64 pixels, hence 50.0;
  // against an unturned height of 32 it would lie wholly below the picture and give 0.0.
  const RegionSummary recorded = region_summary(*named_item("r", photo, Box{0, 32, 32, 64}, PixelSize{64, 32}));
  EXPECT_EQ(recorded.source_size, (PixelSize{32, 64}));
  EXPECT_EQ(recorded.box_percent, 50.0);
  EXPECT_EQ(region_summary(*named_item("p", plain, Box{0, 0, 32, 32}, PixelSize{64, 32})).box_percent, 50.0);
}

TEST(RegionSummary, JsonAndDescription) {
  const RegionSummary s = region_summary(*named_item("u", "/gone/u.png", Box{-10, -10, 50, 50}, PixelSize{100, 100}));
  EXPECT_EQ(util::write_json(s.to_json(), util::JsonLayout::OneLine),
            "{\"box\": [-10, -10, 50, 50], \"source_size\": [100, 100], \"box_percent\": 25.0}");
  // An empty summary still writes all three keys, with null as their value.
  EXPECT_EQ(util::write_json(RegionSummary{}.to_json(), util::JsonLayout::OneLine),
            "{\"box\": null, \"source_size\": null, \"box_percent\": null}");

  // The share is 368 x 255 = 93840 of 480000 pixels, which is 19.55%.
  const auto a = named_item("a", "/gone/a.png", Box{12, 40, 380, 295}, PixelSize{800, 600});
  const auto b = named_item("b", "/gone/b.docx");
  const auto same = testing::make_match(a, a, 0.9, korvel::wording::RiskGrade::kHigh);
  EXPECT_EQ(report_generator::_region_description(*same),
            "A 坐标 (12, 40, 380, 295) · 定位框面积 19.55%；B 坐标 (12, 40, 380, 295) · 定位框面积 19.55%"
            "。占比为定位矩形占原图面积，不是逐像素重复率或学术不端概率。");
  // Two ways to have no share: A has a box but a source of zero width, B has neither box nor size.
  // Both get the same words in place of a percentage, and B's coordinates read as unknown.
  const auto unknown = testing::make_match(
      named_item("c", "/gone/c.png", Box{0, 0, 10, 10}, PixelSize{0, 600}), b, 0.9, korvel::wording::RiskGrade::kHigh);
  EXPECT_EQ(report_generator::_region_description(*unknown),
            "A 坐标 (0, 0, 10, 10) · 定位框面积 未提供原图尺寸；B 坐标 (未知) · 定位框面积 未提供原图尺寸"
            "。占比为定位矩形占原图面积，不是逐像素重复率或学术不端概率。");
}

}  // namespace
}  // namespace korvel
