// Point pairs as fractions of the shown units.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvel/matching/pairs.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
namespace {

using testing::UnitFields;

const cv::Mat kPixels = testing::make_texture(cv::Size(400, 300), 1);
const cv::Mat kLarge = testing::make_texture(cv::Size(700, 500), 2);

// The cut is at least one pixel each way, since a zero-sized cut would be an empty picture, while
// the region field keeps the box as given. A region wider than 700 or taller than 500 would make
// OpenCV throw.
ItemPtr region_unit(const std::string& id, Box region) {
  return testing::unit_of(kLarge(cv::Rect(0, 0, region.width() > 0 ? region.width() : 1,
                                           region.height() > 0 ? region.height() : 1)),
                          UnitFields{id, "/nowhere/fig.png", {}, "fig", region, {}});
}

TEST(NormalizePairs, WorkedExample) {
  const ItemPtr panel = region_unit("panel", Box{100, 50, 600, 450});
  const ItemPtr crop = region_unit("crop", Box{200, 150, 400, 350});
  const ItemPtr whole = testing::item_of(kPixels, "whole");
  // The crop's corner relative to the panel's: 200 - 100 and 150 - 50, then its own 200 by 200
  // size.
  EXPECT_EQ(pairs::frame(*panel, *crop), (pairs::Frame{100, 100, 200, 200}));
  EXPECT_EQ(pairs::frame(*whole, *whole), (pairs::Frame{0, 0, 400, 300}));
  // On the a side, 150 becomes (150 - 100) / 200 = 0.25 and 120 becomes 0.1. The second pair falls
  // left of the crop; the third gives exactly 1.0 and is dropped too, as the far edge is
  // exclusive. The near corner is kept.
  const std::vector<PointPair> in = {{150, 120, 200, 150}, {90, 120, 200, 150}, {300, 120, 200, 150},
                                     {100, 100, 0, 0}};
  const std::vector<PointPair> out = normalize_pairs(in, *panel, *whole, *crop, *whole);
  EXPECT_EQ(out, (std::vector<PointPair>{{0.25, 0.1, 0.5, 0.5}, {0.0, 0.0, 0.0, 0.0}}));
  // A verified unit with a region shown whole: its region is not used.
  EXPECT_EQ(pairs::frame(*panel, *whole), (pairs::Frame{0, 0, 400, 300}));
}

TEST(NormalizePairs, DropsNonFiniteAndOutsideAndKeeps48) {
  const ItemPtr whole = testing::item_of(kPixels, "whole");
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<PointPair> in = {{nan, 1, 1, 1}, {1, 1, inf, 1}, {400, 1, 1, 1}, {1, 1, 1, 300}};
  for (int k = 0; k < 20; ++k) in.push_back({-1.0 - k, 10, 10, 10});
  // The limit counts surviving pairs, not input positions: the 24 rejected ones ahead use up none
  // of the 48 places, so x runs from 0 to 47.
  for (int k = 0; k < 60; ++k) in.push_back({double(k), 10, 10, 10});
  const std::vector<PointPair> out = normalize_pairs(in, *whole, *whole, *whole, *whole);
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out.front()[0], 0.0);
  EXPECT_EQ(out.back()[0], 47.0 / 400.0);
  EXPECT_TRUE(normalize_pairs({}, *whole, *whole, *whole, *whole).empty());
}

TEST(NormalizePairs, ShownUnitWithoutAreaGivesNothing) {
  const ItemPtr whole = testing::item_of(kPixels, "whole");
  // Zero width, so a fraction of it has no meaning.
  const ItemPtr flat = region_unit("flat", Box{10, 10, 10, 60});
  const std::vector<PointPair> in = {{1, 1, 1, 1}, {2, 2, 2, 2}};
  EXPECT_TRUE(normalize_pairs(in, *whole, *whole, *whole, *flat).empty());
  EXPECT_TRUE(normalize_pairs(in, *whole, *whole, *flat, *whole).empty());
}

}  // namespace
}  // namespace korvel::matching
