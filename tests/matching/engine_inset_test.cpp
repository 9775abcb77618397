// Zoomed-inset source proposals.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/inset.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
namespace {

cv::Mat gray_of(const cv::Mat& rgb) {
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  return gray;
}

TEST(InsetSearch, WorkedExampleArithmetic) {
  // gray 1800 x 1200 and inset 400 x 300: factor 0.5.
  EXPECT_EQ(inset::_working_size(1800, 1200, 0.5), cv::Size(900, 600));
  EXPECT_EQ(inset::_working_size(400, 300, 0.5), cv::Size(200, 150));
  EXPECT_EQ(inset::_working_size(5, 3, 0.5), cv::Size(2, 2));  // 2.5 -> 2, 1.5 -> 2
  EXPECT_EQ(inset::_tile_starts(150, 0.06, 0.66), (std::array<int, 3>{9, 54, 99}));
  EXPECT_EQ(inset::_tile_starts(200, 0.05, 0.65), (std::array<int, 3>{10, 70, 130}));
  const inset::Peak peak{0.9, 300.0, 100.0, 0.5, 0, 0};
  EXPECT_EQ(inset::_peak_box(peak, 200, 150, 0.5, 1800, 1200), (Box{591, 191, 809, 359}));

  cv::Mat allowed = cv::Mat::ones(600, 900, CV_8UC1);
  inset::_clear_excluded(allowed, Box{1000, 700, 1400, 1000}, 0.5);
  EXPECT_EQ(cv::countNonZero(allowed), 600 * 900 - 150 * 200);
  EXPECT_EQ(cv::countNonZero(allowed(cv::Range(350, 500), cv::Range(500, 700))), 0);
  EXPECT_EQ(allowed.at<std::uint8_t>(349, 500), 1);
  EXPECT_EQ(allowed.at<std::uint8_t>(350, 700), 1);
  cv::Mat untouched = cv::Mat::ones(600, 900, CV_8UC1);
  inset::_clear_excluded(untouched, Box{1900, 1300, 2000, 1400}, 0.5);
  EXPECT_EQ(cv::countNonZero(untouched), 600 * 900);
}

TEST(InsetSearch, BoxSizeAndOverlapLimits) {
  // 40 x 40 working inset at ratio 0.4: 16 px footprint + 4 px pad each side = 24.
  EXPECT_TRUE(inset::_peak_box(inset::Peak{0.8, 10.0, 10.0, 0.4, 0, 0}, 40, 40, 1.0, 500, 500).has_value());
  EXPECT_FALSE(inset::_peak_box(inset::Peak{0.8, 10.0, 10.0, 0.4, 0, 0}, 37, 37, 1.0, 500, 500).has_value());
  // Intersection exactly 0.7 of the smaller box is not "the same"; above it is.
  EXPECT_FALSE(inset::_same(Box{0, 0, 100, 10}, Box{30, 0, 130, 10}));
  EXPECT_TRUE(inset::_same(Box{0, 0, 100, 10}, Box{29, 0, 129, 10}));
}

TEST(InsetSearch, GuardsGiveNothing) {
  const cv::Mat big = testing::make_gray_texture(cv::Size(400, 300), 1);
  const cv::Mat valid = testing::ones_mask(big.size());
  EXPECT_TRUE(propose_zoom_sources(big, testing::make_gray_texture(cv::Size(120, 79), 2), valid, Box{}).empty());
  const cv::Mat low = testing::make_gray_texture(cv::Size(400, 99), 3);
  EXPECT_TRUE(propose_zoom_sources(low, testing::make_gray_texture(cv::Size(120, 90), 4), testing::ones_mask(low.size()),
                                   Box{}).empty());
  // 4000 px long: factor 0.225 shrinks an 80 px inset to 18 px.
  const cv::Mat huge = testing::make_gray_texture(cv::Size(4000, 1000), 5);
  EXPECT_TRUE(propose_zoom_sources(huge, testing::make_gray_texture(cv::Size(80, 80), 6), testing::ones_mask(huge.size()),
                                   Box{}).empty());
}

TEST(InsetSearch, SelectionNeedsASecondCellWithinFourPixels) {
  using inset::Peak;
  // factor 1, working inset 200 x 150: a peak at ratio 0.5 gives a 100 x 75 footprint plus pad 4.5.
  const auto select = [](std::vector<Peak> peaks) { return inset::_select_proposals(peaks, 200, 150, 1.0, 900, 600); };
  EXPECT_TRUE(select({Peak{0.99, 100, 100, 0.5, 0, 0}}).empty());                                   // one cell only
  EXPECT_TRUE(select({Peak{0.9, 100, 100, 0.5, 0, 0}, Peak{0.9, 100, 100, 0.5, 0, 0}}).empty());   // same cell
  EXPECT_TRUE(select({Peak{0.9, 100, 100, 0.5, 0, 0}, Peak{0.8, 104, 104, 0.4, 0, 1}}).empty());   // other ratio
  EXPECT_EQ(select({Peak{0.9, 100, 100, 0.5, 0, 0}, Peak{0.8, 104, 104, 0.5, 0, 1}}).size(), 1u);  // 4 px apart
  EXPECT_TRUE(select({Peak{0.9, 100, 100, 0.5, 0, 0}, Peak{0.8, 105, 100, 0.5, 0, 1}}).empty());   // 5 px apart
  // The best supported peak gives the first box; an overlapping later one is dropped,
  // a distant supported pair adds a second box. Equal scores: the larger origin x first.
  const std::vector<Box> boxes = select({Peak{0.8, 400, 300, 0.5, 1, 1}, Peak{0.8, 401, 300, 0.5, 2, 2},
                                         Peak{0.8, 100, 100, 0.5, 0, 0}, Peak{0.75, 102, 101, 0.5, 1, 0}});
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (Box{396, 295, 506, 380}));
  EXPECT_EQ(boxes[1], (Box{95, 95, 205, 180}));
}

TEST(InsetSearch, FindsTheSourceOfASyntheticInset) {
  const testing::ZoomInsetScene scene = testing::make_zoom_inset(7);
  const cv::Mat gray = gray_of(scene.figure), inset = gray_of(scene.inset);
  const std::vector<Box> boxes = propose_zoom_sources(gray, inset, testing::ones_mask(gray.size()), scene.placed);
  ASSERT_FALSE(boxes.empty());
  const Box& best = boxes.front();
  // The best box is the source grown by its pad.
  EXPECT_LE(best.x1, scene.source.x1);
  EXPECT_LE(best.y1, scene.source.y1);
  EXPECT_GE(best.x2, scene.source.x2);
  EXPECT_GE(best.y2, scene.source.y2);
  EXPECT_LT(best.area(), scene.source.area() * 3 / 2);
  for (const Box& box : boxes) {
    EXPECT_GE(std::min(box.width(), box.height()), 24);
    EXPECT_TRUE(box.x1 >= 0 && box.y1 >= 0 && box.x2 <= gray.cols && box.y2 <= gray.rows);
  }
  // Nothing is proposed where no pixel may be a source.
  EXPECT_TRUE(propose_zoom_sources(gray, inset, testing::zeros_mask(gray.size()), scene.placed).empty());
}

}  // namespace
}  // namespace korvel::matching
