/*
 * Checks that segment_dark_panels returns the same panels as propose_panels, in order and with
 * equal bytes, and nothing for an unsplit figure.
 */
#include "korvel/segmentation/panels.hpp"

#include <gtest/gtest.h>

#include "figures.hpp"
#include "korvel/segmentation/proposals.hpp"

namespace {

TEST(SegmentDarkPanels, GivesThePanelProposal) {
  cv::Mat rgb = figures::white(600, 400);
  figures::noise(rgb, cv::Rect(40, 60, 200, 200), 10, 30, 1);
  // A second seed gives this square other pixels, so swapped crops would fail the byte comparison.
  figures::noise(rgb, cv::Rect(340, 60, 200, 200), 10, 30, 2);
  const auto item = figures::unit(rgb, "f", "f.png");
  const auto expected = korvel::segmentation::propose_panels(item);
  const auto got = korvel::segmentation::segment_dark_panels(item);
  // Without the fixed count, two empty results would pass; the size check below keeps expected[i]
  // in range.
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(*got[i], *expected[i]);
    EXPECT_EQ(*got[i]->image_bytes(), *expected[i]->image_bytes());
  }
  // A figure that is not split gives nothing either way.
  const auto small = figures::unit(figures::white(100, 100));
  EXPECT_TRUE(korvel::segmentation::segment_dark_panels(small).empty());
}

}  // namespace
