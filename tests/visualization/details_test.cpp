/*
 * Checks the side-by-side picture of a match in three stages: the layout arithmetic, the rendered
 * pixels, and the caption text. The pixel tests build a match, usually from two white images,
 * render it and look for exact marker colours at coordinates that follow from the layout, so a
 * change to the margins or the size bound moves the expected positions as well. The optional flags
 * of the renderer control the match lines, the greyscale sides, and the frames together with the
 * review boxes.
 */
#include "korvel/visualization/details.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/textures.hpp"
#include "visualization/fixtures.hpp"

namespace korvel::visualization {
namespace {

using details::details_layout;
using details::fraction_point;
using testing::item_of;
using testing::make_match;
using testing::MatchSpec;
using testing::review_spec;

// Takes x before y, whereas cv::Mat::at expects the row first.
cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
cv::Vec3b rgb(Rgba c) { return {c.r, c.g, c.b}; }

// Channels are in RGB order, like the rendered picture, so index 0 is red.
const cv::Vec3b kBackground(0xed, 0xf3, 0xfa), kFrame(0x24, 0x74, 0xce), kRed(0xef, 0x44, 0x44);
const cv::Vec3b kAmber(0xf5, 0x9e, 0x0b), kCyan(0x06, 0xb6, 0xd4), kPurple(0xa8, 0x55, 0xf7);

// Counts exact matches, so a pixel blended at a soft edge is left out; that is why callers compare
// marks against a lower limit.
int count_of(const cv::Mat& m, cv::Vec3b color) {
  int n = 0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) n += at(m, x, y) == color;
  return n;
}

ItemPtr white(cv::Size size, const std::string& id) { return item_of(cv::Mat(size, CV_8UC3, cv::Scalar(255, 255, 255)), id); }

TEST(DetailsLayout, SidesFitWithinTheBoundAndSitSideBySide) {
  // Both sides must fit 780 x 780, which gives 780 x 390 and 390 x 780. With margins and gap of 8
  // pixels the width is 8 + 780 + 8 + 390 + 8 = 1194 and the height 8 + 780 + 8 = 796.
  const auto big = details_layout({1000, 500}, {400, 800});
  EXPECT_EQ(big.side_a, cv::Size(780, 390));
  EXPECT_EQ(big.side_b, cv::Size(390, 780));
  EXPECT_EQ(big.canvas, cv::Size(1194, 796));
  EXPECT_EQ(big.origin_a, (Point{8, 8}));
  EXPECT_EQ(big.origin_b, (Point{796, 8}));
  // Sides within the bound keep their size: 8 + 100 + 8 + 60 + 8 = 184 wide, and the taller side
  // gives 60 + 16 = 76.
  const auto small = details_layout({100, 50}, {60, 60});
  EXPECT_EQ(small.canvas, cv::Size(184, 76));
  EXPECT_EQ(small.origin_b, (Point{116, 8}));

  // A fraction spans the size minus one, so that 1.0 lands on the last pixel instead of one past
  // it: 8 + 0.5 * 779 = 397.5 and 8 + 0.5 * 389 = 202.5.
  EXPECT_EQ(fraction_point(big.origin_a, big.side_a, 0.5, 0.5), (PointF{397.5, 202.5}));
  EXPECT_EQ(fraction_point(big.origin_b, big.side_b, 0.5, 0.5), (PointF{990.5, 397.5}));
  EXPECT_EQ(fraction_point(big.origin_b, big.side_b, 0.0, 0.0), (PointF{796, 8}));
  EXPECT_EQ(fraction_point(big.origin_a, big.side_a, 1.0, 1.0), (PointF{787, 397}));
}

class DetailPicture : public ::testing::Test {
 protected:
  ItemPtr a = white({1000, 500}, "a");
  ItemPtr b = white({400, 800}, "b");
};

TEST_F(DetailPicture, FramesSidesAndBackground) {
  const cv::Mat m = render_details(*make_match(a, b));
  ASSERT_EQ(m.size(), cv::Size(1194, 796));
  // The frame is two pixels wide and lies inside the side, so columns 8 and 9 are covered and
  // column 10 shows the image.
  EXPECT_EQ(at(m, 8, 100), kFrame);
  EXPECT_EQ(at(m, 9, 100), kFrame);
  EXPECT_EQ(at(m, 10, 100), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(at(m, 787, 100), kFrame);
  EXPECT_EQ(at(m, 400, 397), kFrame);
  EXPECT_EQ(at(m, 400, 398), kBackground);  // below side a
  EXPECT_EQ(at(m, 4, 4), kBackground);
  EXPECT_EQ(at(m, 796, 787), kFrame);       // bottom-left of side b
  EXPECT_EQ(count_of(m, kRed), 0);

  const cv::Mat bare = render_details(*make_match(a, b), true, false, false);
  EXPECT_EQ(count_of(bare, kFrame), 0);
}

TEST_F(DetailPicture, MatchLinesFromValidPairsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const MatchPtr along_top = make_match(a, b, MatchSpec().with_pairs({{0, 0, 0, 0}}));
  const cv::Mat top = render_details(*along_top);
  EXPECT_EQ(at(top, 400, 8), kRed);  // the line from (8, 8) to (796, 8) lies over the frames
  EXPECT_EQ(at(top, 792, 8), kRed);  // across the gap
  EXPECT_EQ(at(top, 400, 40), cv::Vec3b(255, 255, 255));

  const MatchPtr middle = make_match(a, b, MatchSpec().with_pairs({{0.5, 0.5, 0.5, 0.5}}));
  const cv::Mat mid = render_details(*middle);
  EXPECT_GT(count_of(mid(cv::Rect(390, 195, 16, 16)), kRed), 5);  // end mark around (397.5, 202.5)
  EXPECT_GT(count_of(mid(cv::Rect(983, 390, 16, 16)), kRed), 5);  // and around (990.5, 397.5)
  EXPECT_EQ(count_of(render_details(*middle, false), kRed), 0);

  // A usable pair has four finite values from 0 up to but not including 1; one bad value on either
  // side drops the whole pair.
  const MatchPtr invalid = make_match(
      a, b, MatchSpec().with_pairs({{0.5, 1.0, 0.5, 0.5}, {0.2, 0.2, -0.1, 0.2}, {0.3, inf, 0.3, 0.3}, {NAN, 0.1, 0.1, 0.1}}));
  EXPECT_EQ(count_of(render_details(*invalid), kRed), 0);
}

TEST_F(DetailPicture, OnlyTheFirst48PairsAreConsidered) {
  std::vector<std::array<double, 4>> pairs(48, {0.1, 0.1, 0.1, 0.1});
  // The last 12 pairs sit far from the first 48, so red near their end point would show that the
  // limit was passed. The caption still reports 60, the full number of pairs.
  pairs.insert(pairs.end(), 12, {0.9, 0.9, 0.9, 0.9});
  const MatchPtr match = make_match(a, b, MatchSpec().with_pairs(pairs));
  const cv::Mat m = render_details(*match);
  EXPECT_GT(count_of(m(cv::Rect(80, 40, 16, 16)), kRed), 5);    // around (85.9, 46.9)
  EXPECT_EQ(count_of(m(cv::Rect(690, 340, 20, 20)), kRed), 0);  // (709.1, 357.1) never drawn
  EXPECT_EQ(detail_caption(*match), "细节 · 展示 60 对经双向几何验证的特征点（为清晰展示，最多 48 对）");
}

TEST_F(DetailPicture, ReviewsShowNumberedBoxesAndNoLines) {
  // Region values are a box on side a followed by its box on side b. The second and fourth entries
  // are dropped as malformed, yet they keep their place in the colour sequence: the third box is
  // purple, not cyan. The caption counts 4 entries, dropped ones included.
  const MatchPtr review = make_match(
      a, b,
      review_spec(korvel::wording::FieldStrength::kStrong)
          .with_pairs({{0.5, 0.5, 0.5, 0.5}})
          .with_regions({{0.1, 0.1, 0.3, 0.3, 0.1, 0.1, 0.3, 0.3},
                         {0.4, 0.1, 0.6, 0.3, 0.4, 0.1, 0.6},  // seven values
                         {0.5, 0.5, 1.0, 1.0, 0.5, 0.5, 1.0, 1.0},
                         {0.6, 0.2, 0.4, 0.3, 0.6, 0.2, 0.7, 0.3}}));  // inverted on side a
  const cv::Mat m = render_details(*review);
  EXPECT_EQ(count_of(m, kRed), 0);
  EXPECT_GT(count_of(m, kAmber), 100);
  EXPECT_GT(count_of(m, kPurple), 100);
  EXPECT_EQ(count_of(m, kCyan), 0);
  EXPECT_EQ(count_of(m, rgb({0x22, 0xc5, 0x5e, 255})), 0);
  // A value of 1.0 reaches the side's last pixel column: x = 8 + 779 = 787.
  EXPECT_EQ(at(m, 787, 300), kPurple);
  EXPECT_EQ(at(m, 786, 300), kPurple);
  EXPECT_EQ(at(m, 785, 300), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(detail_caption(*review),
            "形态核验细节 · 4 个直接支持分块；同号框对应，非逐像素复制范围，不生成推测特征连线。无框表示没有分块通过核验。");

  // The last flag removes the review boxes along with the frames.
  const cv::Mat bare = render_details(*review, true, false, false);
  EXPECT_EQ(count_of(bare, kAmber) + count_of(bare, kPurple) + count_of(bare, kFrame) + count_of(bare, kRed), 0);
}

TEST(DetailGrayscale, SidesTurnGreyMarksKeepTheirColours) {
  const ItemPtr red = item_of(cv::Mat(100, 100, CV_8UC3, cv::Scalar(200, 30, 30)), "red");
  const cv::Mat m = render_details(*make_match(red, red, MatchSpec().with_pairs({{0.5, 0.5, 0.5, 0.5}})), true, true);
  // This point lies inside side a, away from the frame and from the line, which starts at the
  // centre near (57.5, 57.5).
  const cv::Vec3b inside = at(m, 30, 30);
  EXPECT_EQ(inside[0], inside[1]);
  EXPECT_EQ(inside[1], inside[2]);
  EXPECT_NEAR(inside[0], 0.299 * 200 + 0.587 * 30 + 0.114 * 30, 1.0);
  EXPECT_EQ(at(m, 8, 50), kFrame);
  EXPECT_GT(count_of(m, kRed), 20);
}

TEST(DetailCaption, ThePairAndReviewRules) {
  const ItemPtr x = testing::item_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), "x");
  EXPECT_EQ(detail_caption(*make_match(x, x, MatchSpec().with_pairs(std::vector<std::array<double, 4>>(12, {0.1, 0.1, 0.1, 0.1})))),
            "细节 · 展示 12 对经双向几何验证的特征点（为清晰展示，最多 48 对）");
  // Without pairs the caption falls back to the sentence about region comparison.
  EXPECT_EQ(detail_caption(*make_match(x, x)), "细节 · 此结果未保留点级证据，仅展示区域对照，不生成推测连线");
  EXPECT_EQ(detail_caption(*make_match(x, x, review_spec())),
            "形态核验细节 · 0 个直接支持分块；同号框对应，非逐像素复制范围，不生成推测特征连线。无框表示没有分块通过核验。");
  EXPECT_EQ(detail_caption(*make_match(x, x, MatchSpec().with_method(korvel::wording::Method::kOther))),
            "细节 · 此结果未保留点级证据，仅展示区域对照，不生成推测连线");
}

TEST(DetailPictureErrors, AnUnreadableSideReachesTheCaller) {
  const ItemPtr good = testing::item_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), "x");
  const ItemPtr missing = std::make_shared<const ImageItem>("m", "/nowhere/missing.png", "missing");
  EXPECT_ANY_THROW(render_details(*make_match(good, missing)));
}

}  // namespace
}  // namespace korvel::visualization
