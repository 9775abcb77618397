/*
 * Pins down the drawing primitives: reducing images, painting shapes and text on a canvas, and
 * parsing colours. The canvas tests share one pattern, in which shapes are drawn, the result is
 * taken out with to_mat, and single pixels or ink counts are compared. Corners of rectangles are
 * inclusive, which the expected coordinates and pixel counts rely on. Invalid sizes, inverted
 * corners and malformed colours are expected to raise std::invalid_argument.
 */
#include "korvel/visualization/drawing.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "korvel/visualization/fonts.hpp"
#include "support/textures.hpp"

namespace korvel::visualization {
namespace {

cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
const cv::Vec3b kWhite(255, 255, 255);

TEST(ThumbnailSize, FitsWithinTheBoundKeepingTheAspect) {
  struct Case {
    cv::Size size, bound, expected;
  };
  // The tighter side sets the scale: 4000 x 1000 in 1200 x 820 is limited by width, 0.3, and gives
  // 1200 x 300. The other side is the whole number whose aspect is nearest the original. For 1001
  // x 1000 that is 500, since 500 / 500 is 0.001 away from 1.001 and 500 / 499 slightly more.
  const Case cases[] = {
      {{4000, 1000}, {1200, 820}, {1200, 300}}, {{1000, 2000}, {1200, 820}, {410, 820}},
      {{1000, 2000}, {2600, 1800}, {900, 1800}}, {{3600, 1200}, {1800, 1200}, {1800, 600}},
      {{1000, 500}, {780, 780}, {780, 390}},     {{400, 800}, {780, 780}, {390, 780}},
      {{100, 50}, {780, 780}, {100, 50}},        // fits: never enlarged
      {{780, 780}, {780, 780}, {780, 780}},
      {{1, 1000}, {10, 10}, {1, 10}},            // the short side never drops to 0
      {{3, 2}, {2, 2}, {2, 1}},                  // 1 and 2 are equally far from 1.5: the lower
      {{1001, 1000}, {500, 500}, {500, 500}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thumbnail_size(c.size, c.bound), c.expected) << c.size << " in " << c.bound;
  EXPECT_THROW(thumbnail_size({10, 10}, {0, 5}), std::invalid_argument);
}

TEST(Thumbnail, StrongReductionsAverageInsteadOfAliasing) {
  // One-pixel stripes reduced tenfold must come out as even gray; sampling
  // without a widened filter would keep whole stripes.
  cv::Mat stripes(400, 400, CV_8UC3);
  for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo(x % 2 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0));
  const cv::Mat small = thumbnail(stripes, {40, 40});
  ASSERT_EQ(small.size(), cv::Size(40, 40));
  double lo, hi;
  // minMaxLoc needs a single channel, so reshape(1) lays the three channels out as one. The even
  // mix of 0 and 255 is 127.5, and the limits allow about 15 either way.
  cv::minMaxLoc(small.reshape(1), &lo, &hi);
  EXPECT_GT(lo, 112);
  EXPECT_LT(hi, 143);

  // A gradient keeps its values at the matching places; gray input stays gray.
  cv::Mat ramp(50, 1000, CV_8UC1);
  for (int x = 0; x < ramp.cols; ++x) ramp.col(x).setTo(x * 255 / 999);
  const cv::Mat ramp_small = thumbnail(ramp, {100, 100});
  ASSERT_EQ(ramp_small.type(), CV_8UC1);
  ASSERT_EQ(ramp_small.size(), cv::Size(100, 5));
  // Output column x averages around source column 10x + 5. The outermost columns are skipped, and
  // the tolerance of 2 absorbs the integer division used to build the ramp.
  for (int x = 10; x < 90; x += 10) EXPECT_NEAR(ramp_small.at<std::uint8_t>(2, x), (x * 10 + 5) * 255.0 / 999, 2.0);
}

TEST(Canvas, OutlinesTakeInclusiveCornersAndGrowInward) {
  Canvas canvas(20, 20, {255, 255, 255, 255});
  canvas.outline_rect({2, 3, 12, 10}, {200, 0, 0, 255}, 2);
  const cv::Mat m = canvas.to_mat();
  const cv::Vec3b red(200, 0, 0);
  // With width 2 the outline covers columns 2, 3, 11, 12 and rows 3, 4, 9, 10. The white points
  // below are just outside the box or just inside the stroke, such as (4, 5).
  for (auto [x, y] : {std::pair{2, 3}, {12, 3}, {2, 10}, {12, 10}, {3, 4}, {11, 9}, {7, 4}}) EXPECT_EQ(at(m, x, y), red) << x << "," << y;
  for (auto [x, y] : {std::pair{1, 3}, {13, 10}, {12, 11}, {2, 2}, {4, 5}, {10, 8}}) EXPECT_EQ(at(m, x, y), kWhite) << x << "," << y;

  // A width reaching the middle fills the box.
  Canvas thick(10, 10, {255, 255, 255, 255});
  thick.outline_rect({1, 1, 4, 4}, {0, 0, 0, 255}, 2);
  // Corners 1 to 4 inclusive make 4 x 4 = 16 pixels, counted once per channel.
  EXPECT_EQ(cv::countNonZero(thick.to_mat().reshape(1) == 0), 16 * 3);

  EXPECT_THROW(canvas.outline_rect({5, 5, 4, 8}, {0, 0, 0, 255}, 1), std::invalid_argument);
  EXPECT_THROW(canvas.fill_rect({5, 5, 8, 4}, {0, 0, 0, 255}), std::invalid_argument);
}

TEST(Canvas, EachShapeBlendsOnce) {
  Canvas canvas(30, 30, {255, 255, 255, 255});
  canvas.outline_rect({2, 2, 20, 20}, {0, 0, 0, 128}, 4);
  canvas.line({0, 25}, {29, 25}, {0, 0, 0, 128}, 3);
  const cv::Mat m = canvas.to_mat();
  // Corners and sides of the outline, and the line, are all one blend of 50 %.
  for (auto [x, y] : {std::pair{2, 2}, {5, 5}, {20, 20}, {10, 3}, {15, 25}}) {
    // One blend at alpha 128 takes white to 255 * 127 / 255 = 127. Painting the sides as
    // overlapping strips would blend a corner twice and leave about 63 there.
    EXPECT_NEAR(at(m, x, y)[0], 127, 2) << x << "," << y;
  }
  EXPECT_EQ(at(m, 10, 10), kWhite);
}

TEST(Canvas, CopiesItsSourceAndPastesClipped) {
  const cv::Mat source = testing::make_texture({16, 12}, 3);
  const cv::Mat before = source.clone();
  Canvas canvas(source);
  // Covers the whole 16 x 12 canvas, so a canvas sharing its pixels with the source would change
  // the source too.
  canvas.fill_rect({0, 0, 15, 11}, {1, 2, 3, 255});
  EXPECT_EQ(cv::norm(source, before, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(Canvas(source).to_mat(), source, cv::NORM_INF), 0);

  Canvas target(10, 10, {0, 0, 0, 255});
  // The negative y cuts off the first two source rows: target (4, 0) shows source (0, 2), and the
  // last source row, 11, lands on target row 9.
  target.paste(source, 4, -2);
  const cv::Mat m = target.to_mat();
  EXPECT_EQ(at(m, 4, 0), at(source, 0, 2));
  EXPECT_EQ(at(m, 9, 9), at(source, 5, 11));
  EXPECT_EQ(at(m, 3, 0), cv::Vec3b(0, 0, 0));
}

TEST(Canvas, TextHangsFromItsTopLeftCornerInsideItsBox) {
  const QFont font = font_for(FontUse::Drawing, 30);
  Canvas canvas(200, 100, {255, 255, 255, 255});
  const PointF corner{20, 30};
  canvas.text(corner, "R001A 图", font, {0, 0, 0, 255});
  const cv::Mat gray = [&] {
    cv::Mat g;
    cv::cvtColor(canvas.to_mat(), g, cv::COLOR_RGB2GRAY);
    return g;
  }();
  cv::Mat ink;
  cv::findNonZero(gray < 128, ink);
  // Without ink there is no bounding rectangle to measure, so the test must stop here.
  ASSERT_FALSE(ink.empty());
  const cv::Rect inked = cv::boundingRect(ink);
  EXPECT_GE(inked.x, 20);
  EXPECT_GE(inked.y, 30);
  EXPECT_LT(inked.y, 30 + 12);  // capitals start near the top of the line
  const RectF box = Canvas::text_box(corner, "R001A 图", font);
  EXPECT_LE(box.x1, inked.x);
  EXPECT_LE(box.y1, inked.y);
  // The box is compared with the last inked pixel, which is x + width - 1 because cv::Rect
  // excludes its right edge.
  EXPECT_GE(box.x2, inked.x + inked.width - 1);
  EXPECT_GE(box.y2, inked.y + inked.height - 1);
  EXPECT_LT(box.y2 - box.y1, 40);
}

TEST(Canvas, OutlinedTextHasItsStrokeAroundTheFill) {
  Canvas canvas(80, 40, {128, 128, 128, 255});
  canvas.outlined_text({5, 5}, "12A", label_font(), {255, 255, 255, 255}, {0, 0, 0, 255}, 1);
  const cv::Mat m = canvas.to_mat().reshape(1);
  // The grey background holds neither 255 nor 0, so pure white must come from the fill and pure
  // black from the stroke. Finding both shows that the stroke has not swallowed the fill.
  EXPECT_GT(cv::countNonZero(m == 255), 0);
  EXPECT_GT(cv::countNonZero(m == 0), 0);
}

TEST(HexColor, ParsesSixDigitsOnly) {
  EXPECT_EQ(hex_color("#f5f8fc"), (Rgba{0xf5, 0xf8, 0xfc, 255}));
  EXPECT_EQ(hex_color("#A73838"), (Rgba{0xa7, 0x38, 0x38, 255}));
  // The leading # is required, and letters are accepted in either case; alpha is set to 255.
  EXPECT_THROW(hex_color("f5f8fc"), std::invalid_argument);
  EXPECT_THROW(hex_color("#f5f8fg"), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::visualization
