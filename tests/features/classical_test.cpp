/*
 * Exercises the path from an RGB image to its features: a reduced working gray, two 8 x 8 bit
 * hashes, a 64-bin histogram of unit length, an edge density and a flag for images with too little
 * detail. The single steps are called directly on synthetic images, and extract is then held to
 * the same results. The inputs are built so that sizes, counts and deviations are known
 * beforehand, and several tests assert such a property of the input before they judge the feature
 * that depends on it.
 */
#include "korvel/features/classical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

using namespace korvel::features;

namespace {

cv::Mat rgb_of(const cv::Mat& gray) {
  cv::Mat rgb;
  cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

Hash filled(bool value) {
  Hash hash;
  for (auto& row : hash) row.fill(value);
  return hash;
}

int true_bits(const Hash& hash) {
  int count = 0;
  for (const auto& row : hash) count += static_cast<int>(std::count(row.begin(), row.end(), true));
  return count;
}

// A smooth deterministic pattern of several frequencies in both directions.
cv::Mat smooth_pattern(int width, int height) {
  cv::Mat gray(height, width, CV_8U);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const double x = static_cast<double>(c) / width;
      const double y = static_cast<double>(r) / height;
      // The amplitudes add up to 110, so v stays between 18 and 238 and the clamp does not flatten
      // any part of the pattern.
      const double v = 128 + 50 * std::sin(7.0 * x + 1.0) * std::cos(5.0 * y) + 40 * std::cos(13.0 * x * y + 3.0 * y) +
                       20 * std::sin(19.0 * y + 2.0 * x);
      gray.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return gray;
}

}  // namespace

TEST(WorkingGray, ReducesLongestSideTo1400KeepingAspect) {
  struct Case {
    int width, height, expected_width, expected_height;
  };
  // The short side is scaled by 1400 / longest and rounded: 700 x 1400 / 1401 = 699.5 gives 700,
  // and 1000 x 1400 / 3000 = 466.7 gives 467. For 5000 x 2 the result is 0.56, and for 3000 x 1 it
  // is 0.47, which plain rounding would turn into an empty image.
  const Case cases[] = {
      {1400, 900, 1400, 900}, {1401, 700, 1400, 700}, {2800, 1000, 1400, 500}, {4000, 3000, 1400, 1050},
      {1000, 3000, 467, 1400}, {20, 10, 20, 10},
      // Very thin images: the short side would round to 0 pixels and is kept at one.
      {3000, 1, 1400, 1}, {1, 3000, 1, 1400}, {5000, 2, 1400, 1},
  };
  for (const Case& c : cases) {
    // cv::Mat takes rows before columns, hence height first.
    const cv::Mat gray = classical::_gray(cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar::all(40)));
    EXPECT_EQ(gray.cols, c.expected_width) << c.width << " x " << c.height;
    EXPECT_EQ(gray.rows, c.expected_height) << c.width << " x " << c.height;
    EXPECT_EQ(gray.type(), CV_8UC1);
  }
}

TEST(WorkingGray, UsesRgbLumaAndLeavesSmallImagesUntouched) {
  cv::Mat rgb(2, 2, CV_8UC3);
  rgb.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // red
  rgb.at<cv::Vec3b>(0, 1) = {0, 0, 255};  // blue
  rgb.at<cv::Vec3b>(1, 0) = {0, 255, 0};  // green
  rgb.at<cv::Vec3b>(1, 1) = {10, 20, 30};
  const cv::Mat gray = classical::_gray(rgb);
  EXPECT_EQ(gray.at<std::uint8_t>(0, 0), 76);   // 0.299 x 255
  EXPECT_EQ(gray.at<std::uint8_t>(0, 1), 29);   // 0.114 x 255
  EXPECT_EQ(gray.at<std::uint8_t>(1, 0), 150);  // 0.587 x 255
  // 0.299 x 10 + 0.587 x 20 + 0.114 x 30 = 18.15, rounded to 18.
  EXPECT_EQ(gray.at<std::uint8_t>(1, 1), 18);

  // An image at the limit is not resampled at all.
  const cv::Mat pattern = smooth_pattern(1400, 900);
  // With three equal channels the luma weights sum to one and give the gray value back, so a
  // difference here would come from resampling.
  const cv::Mat same = classical::_gray(rgb_of(pattern));
  EXPECT_EQ(cv::norm(same, pattern, cv::NORM_INF), 0.0);
}

TEST(WorkingGray, RefusesSingleChannelInput) {
  EXPECT_THROW(extract(cv::Mat(10, 10, CV_8UC1, cv::Scalar(3))), cv::Exception);
}

TEST(Extract, AllBlackImage) {
  // On a flat black image the cosine coefficients are all zero and none exceeds a median of zero,
  // while no pixel is brighter than its neighbour. Both hashes are therefore empty.
  const Features f = extract(cv::Mat(50, 80, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_EQ(true_bits(f.phash), 0);
  EXPECT_EQ(true_bits(f.dhash), 0);
  ASSERT_EQ(f.histogram.size(), 64u);
  EXPECT_FLOAT_EQ(f.histogram[0], 1.0f);
  for (std::size_t i = 1; i < 64; ++i) EXPECT_EQ(f.histogram[i], 0.0f) << i;
  EXPECT_EQ(f.edge_density, 0.0);
  EXPECT_TRUE(f.low_information);
}

TEST(Extract, HistogramBinsCoverFourLevelsAndHaveUnitLength) {
  cv::Mat halves(100, 100, CV_8U, cv::Scalar(0));
  // Bins 0 and 63 hold 5000 pixels each, and 5000 / sqrt(2 x 5000^2) is 1 / sqrt(2).
  halves(cv::Rect(50, 0, 50, 100)).setTo(255);
  const Features f = extract(rgb_of(halves));
  for (std::size_t i = 0; i < 64; ++i) {
    const float expected = (i == 0 || i == 63) ? static_cast<float>(1.0 / std::sqrt(2.0)) : 0.0f;
    EXPECT_NEAR(f.histogram[i], expected, 1e-6) << i;
  }

  // Levels 4i to 4i + 3 share bin i: 3 / 4 and 7 / 8 split, 1000 pixels in bin 0,
  // 3000 in bin 1 (levels 4 to 7) and 2000 in bin 2 (level 8).
  cv::Mat levels(60, 100, CV_8U, cv::Scalar(3));
  levels(cv::Rect(0, 10, 100, 15)).setTo(4);
  levels(cv::Rect(0, 25, 100, 15)).setTo(7);
  levels(cv::Rect(0, 40, 100, 20)).setTo(8);
  const Features g = extract(rgb_of(levels));
  const double length = std::sqrt(1000.0 * 1000 + 3000.0 * 3000 + 2000.0 * 2000);
  EXPECT_NEAR(g.histogram[0], 1000 / length, 1e-6);
  EXPECT_NEAR(g.histogram[1], 3000 / length, 1e-6);
  EXPECT_NEAR(g.histogram[2], 2000 / length, 1e-6);
  double squares = 0.0;
  for (float v : g.histogram) squares += static_cast<double>(v) * v;
  EXPECT_NEAR(squares, 1.0, 1e-6);
}

TEST(Extract, LowInformationBoundaries) {
  // A black/white step 250 pixels wide: one edge pixel per row, density exactly 0.004.
  auto step = [](int width) {
    cv::Mat gray(40, width, CV_8U, cv::Scalar(0));
    gray(cv::Rect(width / 2, 0, width - width / 2, 40)).setTo(255);
    return rgb_of(gray);
  };
  // A plane of 105 with `pairs` pixels of 205 and of 5: population deviation
  // sqrt(2 x pairs x 100^2 / (rows x 400)), exactly 5.0 for 100 pairs on 200 rows
  // and for 125 pairs on 250 rows.
  auto spikes = [](int pairs, int rows = 200) {
    cv::Mat gray(rows, 400, CV_8U, cv::Scalar(105));
    int placed = 0;
    // Spikes sit 10 pixels apart so that their edges stay separate. Bright and dark ones alternate
    // and their number is even, which keeps the mean at 105. The grid must have room for them: 200
    // rows give 20 x 40 = 800 places for 200 spikes.
    for (int r = 5; r < rows && placed < 2 * pairs; r += 10) {
      for (int c = 5; c < 400 && placed < 2 * pairs; c += 10) {
        gray.at<std::uint8_t>(r, c) = placed % 2 ? 5 : 205;
        ++placed;
      }
    }
    return rgb_of(gray);
  };

  const Features at_density = extract(step(250));
  // Exact equality is asserted first, because the next check only tests the boundary if the
  // density is precisely at the limit: 40 edge pixels / (40 x 250) = 0.004. The limit itself
  // counts as enough information.
  ASSERT_EQ(at_density.edge_density, 0.004);
  EXPECT_FALSE(at_density.low_information);

  // One more column gives 1 / 251, about 0.00398.
  const Features below_density = extract(step(251));
  ASSERT_LT(below_density.edge_density, 0.004);
  EXPECT_TRUE(below_density.low_information);  // high contrast does not help

  const Features at_deviation = extract(spikes(100));
  cv::Scalar mean, deviation;
  cv::meanStdDev(at_deviation.gray, mean, deviation);
  ASSERT_EQ(deviation[0], 5.0);
  ASSERT_GE(at_deviation.edge_density, 0.004);
  EXPECT_FALSE(at_deviation.low_information);

  // Exactly 5.0 again, on a size where a one-pass formula (mean of squares minus
  // squared mean) comes out a hair below 5.
  const Features at_deviation_again = extract(spikes(125, 250));
  ASSERT_GE(at_deviation_again.edge_density, 0.004);
  EXPECT_FALSE(at_deviation_again.low_information);

  // 180 spikes on 80000 pixels give sqrt(180 x 10000 / 80000), about 4.74, just under 5.
  const Features below_deviation = extract(spikes(90));
  ASSERT_GE(below_deviation.edge_density, 0.004);  // many edges do not help
  EXPECT_TRUE(below_deviation.low_information);
}

TEST(Extract, HashesAreThoseOfTheWorkingGray) {
  const cv::Mat big = smooth_pattern(2000, 2000);
  const Features f = extract(rgb_of(big));
  ASSERT_EQ(f.gray.size(), cv::Size(1400, 1400));
  // The hashes must describe the reduced 1400 x 1400 image and not the 2000 x 2000 source, so that
  // hashing the stored gray again gives equal bits.
  const auto [phash, dhash] = hashes_for_gray(f.gray);
  EXPECT_EQ(f.phash, phash);
  EXPECT_EQ(f.dhash, dhash);
  // hashes_for_gray takes its image as it is.
  const auto [big_phash, big_dhash] = hashes_for_gray(big);
  EXPECT_EQ(big_phash, classical::_phash(big));
  EXPECT_EQ(big_dhash, classical::_dhash(big));
}

TEST(Extract, VeryThinImagesDoNotThrow) {
  for (const cv::Size size : {cv::Size(3000, 1), cv::Size(1, 3000)}) {
    cv::Mat rgb(size, CV_8UC3);
    cv::RNG rng(5);
    rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
    Features f;
    ASSERT_NO_THROW(f = extract(rgb)) << size;
    EXPECT_EQ(std::max(f.gray.rows, f.gray.cols), 1400);
    EXPECT_EQ(std::min(f.gray.rows, f.gray.cols), 1);
    EXPECT_EQ(f.histogram.size(), 64u);
  }
}

TEST(DifferenceHash, RightNeighbourStrictlyBrighter) {
  cv::Mat ramp(80, 90, CV_8U);
  // Columns rise from 0 to 178, so no value wraps in 8 bits. The 90 x 80 size splits evenly into
  // nine columns and eight rows of 10 x 10 blocks, and nine columns give eight comparisons per
  // row.
  for (int c = 0; c < 90; ++c) ramp.col(c).setTo(c * 2);
  cv::Mat falling;
  cv::flip(ramp, falling, 1);
  EXPECT_EQ(classical::_dhash(ramp), filled(true));
  EXPECT_EQ(classical::_dhash(falling), filled(false));
  // Equal neighbours give false, as the comparison is strict.
  EXPECT_EQ(classical::_dhash(cv::Mat(80, 90, CV_8U, cv::Scalar(77))), filled(false));

  // Row r of the hash is row r of the reduction: only the rising rows give true bits.
  cv::Mat mixed = falling.clone();
  // Source rows 0 to 9 feed hash row 0 and rows 70 to 79 feed row 7. A transposed or flipped hash
  // would put the true bits elsewhere or break the expected pattern.
  ramp.rowRange(0, 10).copyTo(mixed.rowRange(0, 10));
  ramp.rowRange(70, 80).copyTo(mixed.rowRange(70, 80));
  const Hash hash = classical::_dhash(mixed);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(hash[r][c], r == 0 || r == 7) << r << "," << c;
  }
}

TEST(PerceptualHash, MatchesDirectCosineTransformOfTheReduction) {
  const cv::Mat gray = smooth_pattern(300, 200);
  cv::Mat small;
  // The reference must start from the same 32 x 32 area reduction as the hash, or the coefficients
  // would not be comparable.
  cv::resize(gray, small, cv::Size(32, 32), 0, 0, cv::INTER_AREA);
  // Orthonormal DCT-II in double, by its definition: [u][v], u vertical.
  double block[8][8];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0.0;
      for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
          sum += small.at<std::uint8_t>(y, x) * std::cos(std::numbers::pi * (2 * y + 1) * u / 64.0) *
                 std::cos(std::numbers::pi * (2 * x + 1) * v / 64.0);
        }
      }
      // The zero frequency has its own scale factor, which keeps the transform orthonormal. A
      // wrong factor would shift row 0 and column 0 against the median.
      const double cu = u == 0 ? std::sqrt(1.0 / 32) : std::sqrt(2.0 / 32);
      const double cv_ = v == 0 ? std::sqrt(1.0 / 32) : std::sqrt(2.0 / 32);
      block[u][v] = cu * cv_ * sum;
    }
  }
  // The median is taken over rows 1 to 7, which is 56 values, so it is the mean of the sorted
  // entries 27 and 28. Row 0 is left out of the median but still gets its bits below.
  std::vector<double> lower;
  for (int u = 1; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) lower.push_back(block[u][v]);
  }
  std::sort(lower.begin(), lower.end());
  const double m = (lower[27] + lower[28]) / 2.0;
  Hash expected{};
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      // A coefficient almost equal to the median could fall on either side through rounding, so
      // the fixture must keep a clear gap.
      ASSERT_GT(std::abs(block[u][v] - m), 1e-2) << "fixture too close to the median at " << u << "," << v;
      expected[u][v] = block[u][v] > m;
    }
  }
  EXPECT_EQ(classical::_phash(gray), expected);
  EXPECT_TRUE(expected[0][0]);  // the DC term takes part in the bits
}

TEST(HashSimilarity, ShareOfEqualPositions) {
  Hash a{};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) a[r][c] = (r * 3 + c * 5) % 7 < 3;
  }
  Hash complement{};
  Hash sixteen = a;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) complement[r][c] = !a[r][c];
  }
  // Two inverted rows change 16 of the 64 bits, leaving 48 / 64 = 0.75. That fraction is exact in
  // binary, so plain equality works, and swapping the arguments must not matter.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 8; ++c) sixteen[r][c] = !sixteen[r][c];
  }
  EXPECT_EQ(hash_similarity(a, a), 1.0);
  EXPECT_EQ(hash_similarity(a, complement), 0.0);
  EXPECT_EQ(hash_similarity(a, sixteen), 0.75);
  EXPECT_EQ(hash_similarity(sixteen, a), 0.75);
}
