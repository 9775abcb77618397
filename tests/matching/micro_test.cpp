#include "korvel/matching/micro.hpp"
#include "korvel/matching/masks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgproc.hpp>
#include "support/textures.hpp"

using namespace korvel;
using namespace korvel::matching;

using korvel::testing::ones_mask;

namespace {

// Per-channel noise in 70..180: textured everywhere, never taken for ink or paper.
cv::Mat noise(int height, int width, std::uint64_t seed = 7) {
  cv::Mat rgb(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(rgb, cv::RNG::UNIFORM, cv::Scalar::all(70), cv::Scalar::all(181));
  return rgb;
}


void copy_block(cv::Mat& rgb, cv::Rect from, cv::Point to) {
  const cv::Mat patch = rgb(from).clone();
  patch.copyTo(rgb(cv::Rect(to.x, to.y, from.width, from.height)));
}

}  // namespace

TEST(MicroCopies, ExactCopyGivesOneRegionPair) {
  cv::Mat rgb = noise(300, 400);
  copy_block(rgb, {60, 80, 40, 40}, {160, 80});
  // Under an all-valid mask and under the picture's own content mask alike.
  for (const cv::Mat& valid : {ones_mask(rgb.size()), build_scientific_mask(rgb).valid}) {
    const auto pairs = find_micro_copies(rgb, valid);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, (Box{60, 80, 100, 120}));
    EXPECT_EQ(pairs[0].second, (Box{160, 80, 200, 120}));
  }
  EXPECT_TRUE(find_micro_copies(noise(300, 400), ones_mask(rgb.size())).empty());
}

TEST(MicroCopies, RefusesUnusableInput) {
  const cv::Mat rgb = noise(40, 40);
  EXPECT_TRUE(find_micro_copies(noise(15, 40), cv::Mat::ones(15, 40, CV_8U)).empty());
  EXPECT_TRUE(find_micro_copies(noise(16, 16), cv::Mat::ones(16, 16, CV_8U)).empty());
  cv::Mat four;
  cv::cvtColor(rgb, four, cv::COLOR_RGB2RGBA);
  EXPECT_TRUE(find_micro_copies(four, ones_mask(rgb.size())).empty());
  EXPECT_TRUE(find_micro_copies(rgb, cv::Mat::ones(39, 40, CV_8U)).empty());
  EXPECT_TRUE(find_micro_copies(cv::Mat(), cv::Mat()).empty());
  // Flat paper and a smooth ramp have no eligible blocks.
  cv::Mat ramp(64, 200, CV_8UC3);
  for (int x = 0; x < 200; ++x) ramp.col(x).setTo(cv::Scalar::all(x));
  EXPECT_TRUE(find_micro_copies(ramp, ones_mask(ramp.size())).empty());
}

TEST(MicroCopies, ValidShareAndOverlapBoundaries) {
  // Valid pixels: a block needs at least 251 of 256.
  cv::Mat rgb = noise(120, 160);
  copy_block(rgb, {10, 10, 16, 16}, {100, 60});
  cv::Mat valid = ones_mask(rgb.size());
  valid(cv::Rect(10, 10, 5, 1)).setTo(0);  // 251 valid pixels in the source block
  EXPECT_EQ(find_micro_copies(rgb, valid).size(), 1u);
  valid.at<uchar>(11, 10) = 0;  // 250
  EXPECT_TRUE(find_micro_copies(rgb, valid).empty());

  // Twins at (15, 15) overlap and are never compared; at (16, 0) they are.
  cv::Mat near = noise(120, 160, 11);
  copy_block(near, {20, 20, 16, 16}, {35, 35});
  EXPECT_TRUE(find_micro_copies(near, ones_mask(near.size())).empty());
  cv::Mat apart = noise(120, 160, 12);
  copy_block(apart, {20, 20, 16, 16}, {36, 20});
  const auto pairs = find_micro_copies(apart, ones_mask(apart.size()));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, (Box{36, 20, 52, 36}));
}

TEST(MicroCopies, ContrastAndExtremePixelBoundaries) {
  // One copied 16 x 16 block; only the block itself has an identical twin.
  const auto pairs_for = [](const std::function<void(cv::Mat&)>& paint) {
    cv::Mat rgb = noise(120, 160, 31);
    cv::Mat block = rgb(cv::Rect(10, 10, 16, 16));
    paint(block);
    copy_block(rgb, {10, 10, 16, 16}, {100, 60});
    return find_micro_copies(rgb, ones_mask(rgb.size())).size();
  };
  // A checkerboard of 2 x 2 cells at 100 and 124 has a gray variance of exactly 144.
  const auto checkerboard = [](cv::Mat& block) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) block.at<cv::Vec3b>(y, x) = cv::Vec3b::all(((x / 2 + y / 2) % 2) ? 124 : 100);
  };
  EXPECT_EQ(pairs_for(checkerboard), 1u);
  // Near-white pixels: 38 of 256 are tolerated, 39 are not.
  for (const auto& [count, expected] : std::vector<std::pair<int, std::size_t>>{{38, 1u}, {39, 0u}}) {
    const auto paper = [count = count](cv::Mat& block) {
      for (int k = 0; k < count; ++k) block.at<cv::Vec3b>(k / 16, (k * 7) % 16) = cv::Vec3b::all(250);
    };
    EXPECT_EQ(pairs_for(paper), expected) << count;
  }
}

TEST(MicroCopies, EqualHashesButOneDifferentPixelGiveNothing) {
  cv::Mat rgb = noise(100, 160, 3);
  copy_block(rgb, {10, 10, 16, 16}, {100, 50});
  // (1, 1) is not among the nine sampled offsets: the hashes stay equal.
  rgb.at<cv::Vec3b>(51, 101)[0] ^= 1;
  EXPECT_TRUE(find_micro_copies(rgb, ones_mask(rgb.size())).empty());
}

TEST(MicroCopies, ShapesThatAreNotRectanglesGoSeedBySeed) {
  cv::Mat rgb = noise(200, 300, 5);
  // An L of two 16 x 32 / 32 x 16 arms copied 150 px to the right.
  copy_block(rgb, {20, 20, 16, 40}, {170, 20});
  copy_block(rgb, {36, 44, 20, 16}, {186, 44});
  const auto pairs = find_micro_copies(rgb, ones_mask(rgb.size()));
  ASSERT_GT(pairs.size(), 1u);
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a.width(), 16);
    EXPECT_EQ(a.height(), 16);
    EXPECT_EQ(b.x1 - a.x1, 150);
    EXPECT_EQ(b.y1, a.y1);
  }
}

TEST(MicroCopies, ChainedCopiesAndDisplacementOrder) {
  cv::Mat rgb = noise(200, 400, 9);
  const cv::Mat patch = rgb(cv::Rect(20, 100, 30, 30)).clone();
  patch.copyTo(rgb(cv::Rect(120, 60, 30, 30)));   // d = (100, -40)
  patch.copyTo(rgb(cv::Rect(220, 20, 30, 30)));   // 2d from A
  const auto pairs = find_micro_copies(rgb, ones_mask(rgb.size()));
  ASSERT_EQ(pairs.size(), 3u);
  // Displacements in ascending (dx, dy): C -> A at (-200, 80) first, then
  // (-100, 40) for C -> B and B -> A; box a first in row-major order.
  EXPECT_EQ(pairs[0].first, (Box{220, 20, 250, 50}));
  EXPECT_EQ(pairs[0].second, (Box{20, 100, 50, 130}));
  EXPECT_EQ(pairs[1].first, (Box{220, 20, 250, 50}));
  EXPECT_EQ(pairs[1].second, (Box{120, 60, 150, 90}));
  EXPECT_EQ(pairs[2].first, (Box{120, 60, 150, 90}));
  EXPECT_EQ(pairs[2].second, (Box{20, 100, 50, 130}));
}

TEST(MicroCopies, PeriodicTextureIsBounded) {
  // A horizontal period of 20 px over a modest width: the repeats are examined
  // and the displacement (20, 0) yields one region whose boxes overlap.
  cv::Mat tile = noise(80, 20, 21);
  cv::Mat strip;
  cv::repeat(tile, 1, 10, strip);
  const auto pairs = find_micro_copies(strip, ones_mask(strip.size()));
  bool found = false;
  for (const auto& [a, b] : pairs) {
    if (b.x1 - a.x1 == 20 && b.y1 == a.y1) {
      found = true;
      EXPECT_GT(a.width(), 20);
    }
  }
  EXPECT_TRUE(found);

  // A texture that repeats every 12 px in both directions over 600 x 600 makes
  // buckets of thousands of identical blocks; they are skipped, so the call
  // ends quickly with nothing.
  cv::Mat small = noise(12, 12, 22);
  cv::Mat wall;
  cv::repeat(small, 50, 50, wall);
  EXPECT_TRUE(find_micro_copies(wall, ones_mask(wall.size())).empty());
}

TEST(MicroCopies, WindowSumMatchesDirectSums) {
  cv::Mat values(5, 6, CV_8U);
  cv::RNG(1).fill(values, cv::RNG::UNIFORM, 0, 10);
  const cv::Mat sums = micro::_window_sum(values, 3);
  ASSERT_EQ(sums.size(), cv::Size(4, 3));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(sums.at<double>(y, x), cv::sum(values(cv::Rect(x, y, 3, 3)))[0]);
}
