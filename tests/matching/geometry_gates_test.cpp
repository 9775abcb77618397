// Matching, spatial measures, diversity and homography tests, model
// estimation with its gates and the selection of results, on constructed
// inputs.
#include "korvel/matching/geometry_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace {

namespace g = korvel::matching::geometry;
using korvel::Box;
using korvel::matching::GeometryResult;
using korvel::matching::Mode;
using Points = std::vector<cv::Point2f>;

// ---------------------------------------------------------------------------
// Mutual ratio matching

// A float bank whose row i is `scale_i` times the unit vector i, at the given points.
g::BankPtr one_hot_bank(const Points& points, const std::vector<float>& scales = {}) {
  auto bank = std::make_shared<g::FeatureBank>();
  const int n = static_cast<int>(points.size());
  bank->points = cv::Mat(n, 2, CV_32F);
  bank->descriptors = cv::Mat::zeros(n, 128, CV_32F);
  for (int i = 0; i < n; ++i) {
    bank->points.at<float>(i, 0) = points[i].x;
    bank->points.at<float>(i, 1) = points[i].y;
    bank->descriptors.at<float>(i, i % 128) = scales.empty() ? 1.0f : scales[i];
  }
  bank->norm = cv::NORM_L2;
  bank->scales = cv::Mat::ones(n, 1, CV_32F);
  bank->angles = cv::Mat::zeros(n, 1, CV_32F);
  return bank;
}

Points spread_points(int n, float step = 40.0f) {
  Points points;
  for (int i = 0; i < n; ++i) points.emplace_back(10.0f + step * (i % 8), 10.0f + step * (i / 8));
  return points;
}

TEST(MutualMatches, RefuseMissingSmallOrMismatchedBanks) {
  const auto bank = one_hot_bank(spread_points(12));
  EXPECT_TRUE(g::_mutual_ratio_matches(nullptr, bank, 9).empty());
  EXPECT_TRUE(g::_mutual_ratio_matches(bank, nullptr, 9).empty());
  EXPECT_TRUE(g::_mutual_ratio_matches(one_hot_bank(spread_points(3)), bank, 1).empty());
  EXPECT_EQ(g::_mutual_ratio_matches(one_hot_bank(spread_points(4)), one_hot_bank(spread_points(4)), 1).size(), 4u);
  auto binary = std::make_shared<g::FeatureBank>(*bank);
  binary->norm = cv::NORM_HAMMING;
  binary->descriptors = cv::Mat::zeros(12, 32, CV_8U);
  EXPECT_TRUE(g::_mutual_ratio_matches(bank, binary, 1).empty());
  // Same norm but descriptors of another width cannot be compared.
  auto narrow = std::make_shared<g::FeatureBank>(*bank);
  narrow->descriptors = cv::Mat::eye(12, 64, CV_32F);
  EXPECT_TRUE(g::_mutual_ratio_matches(bank, narrow, 1).empty());
}

TEST(MutualMatches, ApplyTheMinimumToForwardSurvivors) {
  const auto left = one_hot_bank(spread_points(12));
  const auto right = one_hot_bank(spread_points(12));
  EXPECT_EQ(g::_mutual_ratio_matches(left, right, 12).size(), 12u);
  EXPECT_TRUE(g::_mutual_ratio_matches(left, right, 13).empty());
}

TEST(MutualMatches, RatioTestIsStrictAndMutual) {
  // Right row 0 duplicates right row 1: left row 0 has two equal nearest
  // distances and never matches.
  const Points points = spread_points(6);
  const auto left = one_hot_bank(points);
  auto right = std::make_shared<g::FeatureBank>(*one_hot_bank(points));
  right->descriptors = right->descriptors.clone();
  right->descriptors.row(1).setTo(0);
  right->descriptors.at<float>(1, 0) = 1.0f;
  const auto matches = g::_mutual_ratio_matches(left, right, 1);
  for (const auto& m : matches) EXPECT_NE(m.queryIdx, 0);
  EXPECT_EQ(matches.size(), 4u);  // rows 2..5

  // A nearest distance of exactly 0.7 times the second (7 against 10) fails;
  // 6.9 against 10.1 passes.
  for (const auto& [value, expected] : {std::pair{7.0f, false}, std::pair{6.9f, true}}) {
    auto left = std::make_shared<g::FeatureBank>(*one_hot_bank(spread_points(4)));
    auto right = std::make_shared<g::FeatureBank>(*one_hot_bank(spread_points(5)));
    left->descriptors = cv::Mat::zeros(4, 128, CV_32F);
    right->descriptors = cv::Mat::zeros(5, 128, CV_32F);
    left->descriptors.at<float>(0, 0) = value;  // right row 0 is the zero vector
    right->descriptors.at<float>(4, 0) = 17.0f;
    for (int i = 1; i < 4; ++i) {
      left->descriptors.at<float>(i, 10 + i) = 100.0f;
      right->descriptors.at<float>(i, 10 + i) = 100.0f;
    }
    const auto found = g::_mutual_ratio_matches(left, right, 1);
    const bool matched_zero =
        std::any_of(found.begin(), found.end(), [](const cv::DMatch& m) { return m.queryIdx == 0 && m.trainIdx == 0; });
    EXPECT_EQ(matched_zero, expected) << value;
    EXPECT_EQ(found.size(), expected ? 4u : 3u);
  }
}

TEST(MutualMatches, DropsMatchesThatAreNotMutual) {
  // Left rows 0 and 1 both point at right row 0, which is nearest to left row 1.
  auto left = std::make_shared<g::FeatureBank>(*one_hot_bank(spread_points(6)));
  left->descriptors = left->descriptors.clone();
  left->descriptors.row(0).setTo(0);
  left->descriptors.at<float>(0, 0) = 0.6f;
  left->descriptors.row(1).setTo(0);
  left->descriptors.at<float>(1, 0) = 0.9f;
  const auto right = one_hot_bank(spread_points(6));
  const auto matches = g::_mutual_ratio_matches(left, right, 1);
  bool zero = false, one = false;
  for (const auto& m : matches) {
    zero = zero || m.queryIdx == 0;
    one = one || (m.queryIdx == 1 && m.trainIdx == 0);
  }
  EXPECT_FALSE(zero);
  EXPECT_TRUE(one);
}

TEST(MutualMatches, RightRowsMustPassTheRatioTestBackwards) {
  // Left rows 0 and 1 lie 0.45 and 0.55 from right row 0 along one axis and
  // far from every other right row: both pass forward, but right row 0 fails
  // the ratio test back to the left (0.45 is not below 0.7 x 0.55), so
  // neither match survives. With left row 1 at 0.75 it passes (0.45 < 0.525).
  for (const auto& [second, expected] : {std::pair{11.0f, false}, std::pair{11.2f, true}}) {
    auto left = std::make_shared<g::FeatureBank>(*one_hot_bank(spread_points(6)));
    auto right = std::make_shared<g::FeatureBank>(*one_hot_bank(spread_points(6)));
    left->descriptors = left->descriptors.clone();
    right->descriptors = right->descriptors.clone();
    left->descriptors.row(0).setTo(0);
    left->descriptors.row(1).setTo(0);
    left->descriptors.at<float>(0, 0) = 10.0f;
    left->descriptors.at<float>(1, 0) = second;
    right->descriptors.at<float>(0, 0) = 10.45f;
    const auto matches = g::_mutual_ratio_matches(left, right, 1);
    const bool zero = std::any_of(matches.begin(), matches.end(), [](const cv::DMatch& m) { return m.trainIdx == 0; });
    EXPECT_EQ(zero, expected) << second;
    EXPECT_EQ(matches.size(), expected ? 5u : 4u) << second;  // rows 2..5 match themselves
  }
}

TEST(MutualMatches, SortByDistanceAndLimitPositionsAndCells) {
  // Four matches in one pair of cells, distances rising with the row: the
  // first three are kept; a fifth into another right cell is kept as well.
  const Points left_points{{1, 1}, {5, 5}, {9, 9}, {13, 13}, {3, 14}, {200, 200}};
  const Points right_points{{91, 91}, {95, 95}, {99, 99}, {103, 103}, {300, 14}, {150, 150}};
  const std::vector<float> close{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> scaled{1.05f, 1.04f, 1.03f, 1.02f, 1.01f, 1.0f};
  const auto matches = g::_mutual_ratio_matches(one_hot_bank(left_points, close), one_hot_bank(right_points, scaled), 1);
  std::vector<int> order;
  for (const auto& m : matches) order.push_back(m.queryIdx);
  EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1}));  // row 0 is the fourth in its cells

  // Two left points that round to one position: only the first survives.
  const Points crowded{{10.5f, 20.0f}, {9.6f, 20.4f}, {100, 100}, {150, 150}};
  const Points free_right{{10, 10}, {60, 60}, {110, 110}, {160, 160}};
  const auto crowd = g::_mutual_ratio_matches(one_hot_bank(crowded), one_hot_bank(free_right), 1);
  EXPECT_EQ(crowd.size(), 3u);
  EXPECT_EQ(crowd.front().queryIdx, 0);  // equal distances: the smaller row first
  const auto crowd_b = g::_mutual_ratio_matches(one_hot_bank(free_right), one_hot_bank(crowded), 1);
  EXPECT_EQ(crowd_b.size(), 3u);  // the same in image B

  // Rounding to even decides the cell: 17.5 goes to 18 (cell 1), 16.5 to 16 (cell 0).
  const Points edge_left{{17.5f, 0}, {16.5f, 0}, {17.0f, 1.0f}, {1, 1}, {2, 2}};
  const Points edge_right{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}};
  const auto cells = g::_mutual_ratio_matches(one_hot_bank(edge_left), one_hot_bank(edge_right), 1);
  EXPECT_EQ(cells.size(), 4u);  // left cell 0 holds rows 1, 2, 3, 4: the fourth one is skipped
  for (const auto& m : cells) EXPECT_NE(m.queryIdx, 4);
}

// ---------------------------------------------------------------------------
// Spatial measures

TEST(SpatialMeasures, CoverageIsTheSmallerHullFraction) {
  const Points triangle{{0, 0}, {10, 0}, {0, 10}};
  EXPECT_DOUBLE_EQ(g::_coverage(triangle, triangle, {100, 100}, {100, 100}), 0.005);
  EXPECT_DOUBLE_EQ(g::_coverage(triangle, triangle, {100, 100}, {50, 100}), 0.005);
  const Points line{{0, 0}, {5, 5}, {10, 10}};
  EXPECT_EQ(g::_coverage(line, triangle, {100, 100}, {100, 100}), 0.0);
  const Points two{{0, 0}, {50, 50}};
  EXPECT_EQ(g::_coverage(two, two, {100, 100}, {100, 100}), 0.0);
  EXPECT_THROW(g::_coverage(two, triangle, {100, 100}, {100, 100}), std::invalid_argument);
}

TEST(SpatialMeasures, GridDispersionInSinglePrecision) {
  const float third = 33.333332f;
  const struct {
    Points points;
    int expected;
  } cases[] = {
      {{}, 0},
      {{{0, 0}, {50, 50}, {99, 99}}, 3},
      {{{0, 0}, {10, 10}}, 1},
      {{{100, 0}, {-0.5f, 0}}, 2},          // columns 2 and 0
      {{{third, 0}, {34, 0}}, 1},           // x * 3 rounds to 100 in single precision: column 1
      {{{third, 0}, {0, 0}}, 2},
      {{{250, 250}, {-30, -30}, {50, 50}}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(g::_grid_dispersion(c.points, 100, 100), c.expected) << c.points.size();
  EXPECT_EQ(g::_grid_dispersion(Points{{0.5f, 0}, {1.2f, 0}}, 1.5, 1.5), 2);  // real-valued shape
  EXPECT_EQ(g::_grid_dispersion(Points{{0.1f, 0}, {0.2f, 0}}, 0.5, 0.5), 1);  // a side below 1 counts as 1
}

TEST(SpatialMeasures, IndependentClusters) {
  const struct {
    const char* name;
    Points a, b;
    g::Shape shape;
    int expected;
  } cases[] = {
      {"0, 10, 20 on a row", {{0, 0}, {10, 0}, {20, 0}}, {{0, 0}, {10, 0}, {20, 0}}, {200, 200}, 2},
      {"exactly one radius away", {{0, 0}, {14, 0}}, {{0, 0}, {0, 0}}, {200, 200}, 2},
      {"far in B only", {{0, 0}, {5, 0}, {5, 5}}, {{0, 0}, {100, 0}, {5, 5}}, {200, 200}, 2},
      {"radius 14.04 for a side of 312", {{0, 0}, {14.02f, 0}}, {{0, 0}, {0, 0}}, {312, 400}, 1},
      {"radius 14 for a side of 311", {{0, 0}, {14.02f, 0}}, {{0, 0}, {0, 0}}, {311, 400}, 2},
      {"radius 45 for a side of 1000", {{0, 0}, {44.9f, 0}, {45, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {1000, 1000}, 2},
      {"no points", {}, {}, {100, 100}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(g::_independent_cluster_count(c.a, c.b, c.shape, c.shape), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Feature diversity

struct DiversityInput {
  std::vector<float> angles_a, angles_b, scales_a, scales_b;
};

// Banks of one keypoint per entry, with random float descriptors, matched row to row.
std::pair<g::FeatureBank, g::FeatureBank> diversity_banks(const DiversityInput& input, std::uint64_t seed = 5) {
  const int n = static_cast<int>(input.angles_a.size());
  cv::RNG rng(seed);
  g::FeatureBank a, b;
  for (g::FeatureBank* bank : {&a, &b}) {
    bank->points = cv::Mat::zeros(n, 2, CV_32F);
    bank->descriptors = cv::Mat(n, 128, CV_32F);
    rng.fill(bank->descriptors, cv::RNG::UNIFORM, 0.0, 1.0);
    bank->norm = cv::NORM_L2;
  }
  a.angles = cv::Mat(input.angles_a, true);
  b.angles = cv::Mat(input.angles_b, true);
  a.scales = cv::Mat(input.scales_a, true);
  b.scales = cv::Mat(input.scales_b, true);
  return {a, b};
}

std::vector<cv::DMatch> diagonal(int n) {
  std::vector<cv::DMatch> matches;
  for (int i = 0; i < n; ++i) matches.emplace_back(i, i, 1.0f);
  return matches;
}

DiversityInput rotated_by(float degrees) {
  DiversityInput in;
  const float angles[] = {10, 100, 190, 280, 55, 145};
  const float scales[] = {2, 4, 8, 2.5f, 5, 3};
  for (int i = 0; i < 6; ++i) {
    in.angles_a.push_back(angles[i]);
    in.angles_b.push_back(angles[i] + degrees);
    in.scales_a.push_back(scales[i]);
    in.scales_b.push_back(scales[i] * 1.5f);
  }
  return in;
}

bool diverse(const DiversityInput& in, Mode mode = Mode::kAccuracy) {
  const auto [a, b] = diversity_banks(in);
  const auto matches = diagonal(static_cast<int>(in.angles_a.size()));
  return g::_feature_diversity(a, b, matches, std::vector<bool>(matches.size(), true), mode);
}

TEST(FeatureDiversity, AcceptsConsistentRotationsAndReflections) {
  EXPECT_TRUE(diverse(rotated_by(30)));
  EXPECT_TRUE(diverse(rotated_by(-75)));
  DiversityInput mirrored = rotated_by(0);
  for (std::size_t i = 0; i < mirrored.angles_b.size(); ++i) mirrored.angles_b[i] = 180.0f - mirrored.angles_a[i];
  EXPECT_TRUE(diverse(mirrored));
}

TEST(FeatureDiversity, RejectsTooFewOrTooUniformInliers) {
  const auto [a, b] = diversity_banks(rotated_by(30));
  const auto matches = diagonal(6);
  EXPECT_FALSE(g::_feature_diversity(a, b, matches, {true, true, true, false, false, false}, Mode::kBalanced));
  EXPECT_TRUE(g::_feature_diversity(a, b, matches, {true, true, true, true, false, false}, Mode::kBalanced));
  EXPECT_FALSE(g::_feature_diversity(a, b, matches, std::vector<bool>(6, false), Mode::kBalanced));
  EXPECT_THROW(g::_feature_diversity(a, b, matches, std::vector<bool>(5, true), Mode::kBalanced), std::invalid_argument);
  // A match naming a row its bank does not have is refused, not read.
  auto outside = matches;
  outside[2].trainIdx = 6;
  EXPECT_FALSE(g::_feature_diversity(a, b, outside, std::vector<bool>(6, true), Mode::kBalanced));

  // Two sectors pass Mode::kBalanced and fail Mode::kAccuracy.
  DiversityInput two_sectors = rotated_by(30);
  two_sectors.angles_a = {10, 20, 30, 50, 60, 70};
  for (std::size_t i = 0; i < 6; ++i) two_sectors.angles_b[i] = two_sectors.angles_a[i] + 120;
  EXPECT_TRUE(diverse(two_sectors, Mode::kBalanced));
  EXPECT_FALSE(diverse(two_sectors, Mode::kAccuracy));

  // Angles wrap into [0, 360): -10, 350 and 359.9 lie in sector 7; 0, 360
  // and 44.9 in sector 0. Two sectors in A.
  DiversityInput wrapped = rotated_by(100);
  wrapped.angles_a = {-10, 350, 359.9f, 0, 360, 44.9f};
  for (std::size_t i = 0; i < 6; ++i) wrapped.angles_b[i] = wrapped.angles_a[i] + 100;
  wrapped.angles_b[0] = 200;  // B spans sectors 2, 3 and 4, so only A decides
  EXPECT_TRUE(diverse(wrapped, Mode::kBalanced));
  EXPECT_FALSE(diverse(wrapped, Mode::kAccuracy));
  wrapped.angles_a[5] = 45.0f;  // sector 1: now three
  wrapped.angles_b[5] = 45.0f + 100;
  EXPECT_TRUE(diverse(wrapped, Mode::kAccuracy));

  // One half-octave scale bin in A: 4.0 and 4.5 share bin 4.
  DiversityInput one_bin = rotated_by(30);
  one_bin.scales_a = {4, 4.5f, 4, 4.5f, 4, 4.2f};
  EXPECT_FALSE(diverse(one_bin));
  one_bin.scales_a[5] = 5.0f;  // bin 5
  for (std::size_t i = 0; i < 6; ++i) one_bin.scales_b[i] = one_bin.scales_a[i] * 1.5f;
  EXPECT_TRUE(diverse(one_bin));
  DiversityInput tiny = rotated_by(30);
  tiny.scales_a = {0, 0.1f, 0.2f, -3, 0.25f, 0.01f};  // all count as 0.25: bin -4
  EXPECT_FALSE(diverse(tiny));
}

TEST(FeatureDiversity, RejectsInconsistentOrientationAndScale) {
  // Differences 0, 90, 180, 270 and sums 0, 180, 90, 270: both balance
  // round the circle, while A and B each cover three sectors.
  DiversityInput scattered;
  scattered.angles_a = {0, 45, 315, 0};
  scattered.angles_b = {0, 135, 135, 270};
  scattered.scales_a = {2, 4, 8, 2.5f};
  scattered.scales_b = {3, 6, 12, 3.75f};
  std::vector<float> differences, sums;
  for (std::size_t i = 0; i < 4; ++i) {
    differences.push_back(scattered.angles_b[i] - scattered.angles_a[i]);
    sums.push_back(scattered.angles_b[i] + scattered.angles_a[i]);
  }
  EXPECT_LT(g::_circular_concentration(differences), 0.22);
  EXPECT_LT(g::_circular_concentration(sums), 0.22);
  EXPECT_FALSE(diverse(scattered));
  scattered.angles_b = {30, 75, 345, 30};  // one rotation by 30 degrees
  EXPECT_TRUE(diverse(scattered));

  DiversityInput constant = rotated_by(30);
  constant.scales_a = {2, 4, 8, 16, 2, 4};
  constant.scales_b = {4, 8, 16, 32, 4, 8};
  EXPECT_TRUE(diverse(constant));
  DiversityInput spread = rotated_by(30);
  spread.angles_a.resize(4);
  spread.angles_b.resize(4);
  spread.scales_a = {2, 4, 8, 16};
  spread.scales_b = {2, 4, 32, 128};  // log ratios 0, 0, 1.386, 2.079: deviation above 0.3
  EXPECT_FALSE(diverse(spread));
}

TEST(FeatureDiversity, RejectsRepeatedDescriptors) {
  auto [a, b] = diversity_banks(rotated_by(30));
  const auto matches = diagonal(6);
  const std::vector<bool> all(6, true);
  ASSERT_TRUE(g::_feature_diversity(a, b, matches, all, Mode::kAccuracy));
  const cv::Mat varied_a = a.descriptors.clone();
  for (int i = 1; i < 6; ++i) a.descriptors.row(0).copyTo(a.descriptors.row(i));
  EXPECT_FALSE(g::_feature_diversity(a, b, matches, all, Mode::kAccuracy));
  // Image B's descriptors must be varied too.
  a.descriptors = varied_a;
  for (int i = 1; i < 6; ++i) b.descriptors.row(0).copyTo(b.descriptors.row(i));
  EXPECT_FALSE(g::_feature_diversity(a, b, matches, all, Mode::kAccuracy));
}

TEST(FeatureDiversity, Measures) {
  EXPECT_EQ(g::_circular_concentration(std::vector<float>{}), 0.0);
  EXPECT_NEAR(g::_circular_concentration(std::vector<float>{123.0f}), 1.0, 1e-6);
  EXPECT_NEAR(g::_circular_concentration(std::vector<float>{0.0f, 90.0f}), std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(g::_circular_concentration(std::vector<float>{0.0f, 180.0f}), 0.0, 1e-6);

  cv::Mat binary = cv::Mat::zeros(3, 32, CV_8U);
  binary.row(1).colRange(0, 8).setTo(255);   // 64 bits from row 0
  binary.row(2).colRange(0, 16).setTo(255);  // 128 bits from row 0, 64 from row 1
  EXPECT_DOUBLE_EQ(g::_descriptor_spread(binary, cv::NORM_HAMMING), 0.25);
  EXPECT_EQ(g::_descriptor_spread(binary.rowRange(0, 2), cv::NORM_HAMMING), 0.0);

  cv::Mat floats = cv::Mat::zeros(3, 4, CV_32F);
  floats.at<float>(1, 0) = 3.0f;
  floats.at<float>(2, 1) = 0.5f;
  // Row 0 is zero: distance 1 to both unit rows; rows 1 and 2 are sqrt(2) apart.
  EXPECT_NEAR(g::_descriptor_spread(floats, cv::NORM_L2), 1.0, 1e-6);

  // Only the first 48 rows count: 24 zero rows and 24 full rows give a
  // median of 1; twelve more zero rows would pull it to 0.
  cv::Mat many = cv::Mat::zeros(60, 8, CV_8U);
  many.rowRange(24, 48).setTo(255);
  EXPECT_EQ(g::_descriptor_spread(many, cv::NORM_HAMMING), 1.0);
}

// ---------------------------------------------------------------------------
// Homography sanity

cv::Mat support_square(float x0 = 50, float y0 = 50, float side = 100) {
  cv::Mat s(5, 2, CV_32F);
  const float values[] = {x0, y0, x0 + side, y0, x0 + side, y0 + side, x0, y0 + side, x0 + side / 2, y0 + side / 2};
  std::memcpy(s.data, values, sizeof values);
  return s;
}

cv::Mat matrix64(const cv::Matx33d& m) { return cv::Mat(m).clone(); }

TEST(SafeHomography, AcceptsOrdinaryTransformsAtAnyScale) {
  const g::Shape shape{200, 200};
  const double t = 3.0 * CV_PI / 180.0;
  const struct {
    const char* name;
    cv::Matx33d m;
  } cases[] = {
      {"identity", cv::Matx33d::eye()},
      {"minus identity", -cv::Matx33d::eye()},
      {"tiny identity", cv::Matx33d::eye() * 1e-30},
      {"translation", cv::Matx33d(1, 0, 20, 0, 1, -15, 0, 0, 1)},
      {"rotation", cv::Matx33d(std::cos(t), -std::sin(t), 5, std::sin(t), std::cos(t), 2, 0, 0, 1)},
      {"mild perspective", cv::Matx33d(1, 0.02, 3, 0.01, 1, 4, 1e-4, 2e-4, 1)},
  };
  for (const auto& c : cases) EXPECT_TRUE(g::_safe_homography(matrix64(c.m), support_square(), shape)) << c.name;
  cv::Mat single;
  matrix64(cv::Matx33d::eye()).convertTo(single, CV_32F);
  EXPECT_TRUE(g::_safe_homography(single, support_square(), shape));
}

TEST(SafeHomography, RefusesBadMatricesAndSupport) {
  const g::Shape shape{200, 200};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const cv::Mat eye = matrix64(cv::Matx33d::eye());
  cv::Mat integer, half;
  eye.convertTo(integer, CV_32S);
  eye.convertTo(half, CV_16F);
  cv::Mat three_columns = cv::Mat::zeros(5, 3, CV_32F);
  support_square().copyTo(three_columns.colRange(0, 2));
  cv::Mat nan_support = support_square();
  nan_support.at<float>(2, 1) = static_cast<float>(nan);
  const struct {
    const char* name;
    cv::Mat matrix, support;
  } cases[] = {
      {"zero", matrix64(cv::Matx33d::zeros()), support_square()},
      {"not a number", matrix64(cv::Matx33d(1, 0, 0, 0, nan, 0, 0, 0, 1)), support_square()},
      {"infinite", matrix64(cv::Matx33d(1, 0, inf, 0, 1, 0, 0, 0, 1)), support_square()},
      {"subnormal", matrix64(cv::Matx33d::eye() * 1e-310), support_square()},
      {"integer", integer, support_square()},
      {"half precision", half, support_square()},
      {"two by three", eye.rowRange(0, 2), support_square()},
      {"rank two", matrix64(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, 0)), support_square()},
      {"three points", eye, support_square().rowRange(0, 3)},
      {"three columns", eye, three_columns},
      {"not-a-number support", eye, nan_support},
      {"corner at infinity", matrix64(cv::Matx33d(1, 0, 0, 0, 1, 0, -0.01, 0, 1.5)), support_square()},
      {"horizon through the box", matrix64(cv::Matx33d(1, 0, 0, 0, 1, 0, -0.01, 0, 1.0)), support_square()},
      {"bow tie", matrix64(cv::Matx33d(1, 0, 0, 0, 1, 0, 0.0199, 0, -2.0)), support_square()},
      {"shrunk to a dot", matrix64(cv::Matx33d(0.001, 0, 0, 0, 0.001, 0, 0, 0, 1)), support_square()},
  };
  for (const auto& c : cases) EXPECT_FALSE(g::_safe_homography(c.matrix, c.support, shape)) << c.name;
}

cv::Mat support_box_128() {
  // Box (0, 0)-(128, 128); every value below is exact in binary.
  return (cv::Mat_<float>(5, 2) << 0, 0, 127, 0, 127, 127, 0, 127, 64, 64);
}

TEST(SafeHomography, RefusesBadlyConditionedStretches) {
  // Isotropic normalisation keeps the anisotropy: a ratio of 1e5 between the
  // axes is refused, 2e4 passes.
  const g::Shape shape{200, 200};
  EXPECT_FALSE(g::_safe_homography(matrix64(cv::Matx33d(1000, 0, 0, 0, 0.01, 0, 0, 0, 1)), support_square(), shape));
  EXPECT_TRUE(g::_safe_homography(matrix64(cv::Matx33d(1000, 0, 0, 0, 0.05, 0, 0, 0, 1)), support_square(), shape));
}

TEST(SafeHomography, ExtentAndAreaLimitsAreInclusive) {
  const g::Shape shape{256, 256};  // extent bound 256000
  // x stretched by k over a 128-pixel box; the translation 4096 is the largest
  // entry, so the scaled matrix stays exact.
  auto stretch = [](double k) { return matrix64(cv::Matx33d(k, 0, 0, 0, 1, 4096, 0, 0, 1)); };
  EXPECT_TRUE(g::_safe_homography(stretch(2000), support_box_128(), shape));   // extent exactly 256000
  EXPECT_FALSE(g::_safe_homography(stretch(2001), support_box_128(), shape));  // 256128
  // Area: the 128 x 128 box shrunk to exactly one square pixel passes, to half of one fails.
  EXPECT_TRUE(g::_safe_homography(matrix64(cv::Matx33d(1.0 / 128, 0, 0, 0, 1.0 / 128, 0, 0, 0, 1)),
                                  support_box_128(), shape));
  EXPECT_FALSE(g::_safe_homography(matrix64(cv::Matx33d(1.0 / 256, 0, 0, 0, 1.0 / 128, 0, 0, 0, 1)),
                                   support_box_128(), shape));
}

TEST(SafeHomography, CornersMustKeepOneSideOfTheHorizon) {
  const g::Shape shape{256, 256};
  // The line sent to infinity cuts off the corner (128, 128) of the box: the
  // projected quadrilateral is simple and large, but folded through infinity.
  EXPECT_FALSE(g::_safe_homography(matrix64(cv::Matx33d(1, 0, 0, 0, 1, 0, -0.0045, -0.0045, 1)), support_box_128(),
                                   shape));
  // A corner whose denominator is e times the largest one while its numerator
  // vanishes: the projection stays small, and the ratio alone decides.
  for (const auto& [e, accepted] : {std::pair{3e-5, true}, std::pair{1.5e-5, false}}) {
    const double a = -(1 - e) / 256;
    EXPECT_EQ(g::_safe_homography(matrix64(cv::Matx33d(1, 0, -128, 0, 1, -128, a, a, 1)), support_box_128(), shape),
              accepted)
        << e;
  }
}

TEST(SafeHomography, Helpers) {
  cv::Mat unit = (cv::Mat_<double>(4, 2) << 0, 0, 1, 0, 1, 1, 0, 1);
  EXPECT_EQ(g::_simple_quadrilateral_area(unit), 1.0);
  cv::Mat reversed = (cv::Mat_<double>(4, 2) << 0, 1, 1, 1, 1, 0, 0, 0);
  EXPECT_EQ(g::_simple_quadrilateral_area(reversed), 1.0);
  cv::Mat crossed = (cv::Mat_<double>(4, 2) << 0, 0, 1, 1, 1, 0, 0, 1);
  EXPECT_EQ(g::_simple_quadrilateral_area(crossed), 0.0);
  EXPECT_EQ(g::_simple_quadrilateral_area(unit.rowRange(0, 3)), 0.0);

  EXPECT_TRUE(g::_segments_intersect({0, 0}, {1, 1}, {1, 0}, {0, 1}));
  EXPECT_FALSE(g::_segments_intersect({0, 0}, {1, 1}, {1, 1}, {2, 0}));  // shared end
  EXPECT_FALSE(g::_segments_intersect({0, 0}, {2, 0}, {1, 0}, {3, 0}));  // collinear overlap
  EXPECT_FALSE(g::_segments_intersect({0, 0}, {2, 0}, {1, 0}, {1, 5}));  // end on the other segment

  const cv::Point2d same[] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}};
  const cv::Matx33d n = g::_coordinate_normalizer(same);
  EXPECT_DOUBLE_EQ(n(0, 0), std::sqrt(2.0) * 1e6);
  EXPECT_DOUBLE_EQ(n(0, 2), -std::sqrt(2.0) * 1e6 * 5);
  EXPECT_DOUBLE_EQ(n(1, 2), -std::sqrt(2.0) * 1e6 * 5);
  const cv::Point2d square[] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const cv::Matx33d s = g::_coordinate_normalizer(square);
  EXPECT_DOUBLE_EQ(s(0, 0), 1.0);  // mean distance sqrt(2) already
  EXPECT_DOUBLE_EQ(s(0, 2), -1.0);
}

// ---------------------------------------------------------------------------
// Model estimation and gates

TEST(Projection, MapsPointsAndRefusesNonFiniteResults) {
  const Points points{{1, 2}, {3, 4}};
  const auto shifted = g::_project(points, cv::Matx33d(1, 0, 10, 0, 1, -2, 0, 0, 1));
  ASSERT_TRUE(shifted);
  EXPECT_EQ((*shifted)[1], cv::Point2f(13, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(g::_project(points, cv::Matx33d(1, 0, nan, 0, 1, 0, 0, 0, 1)));
  EXPECT_FALSE(g::_project(points, cv::Matx33d(1e39, 0, 0, 0, 1, 0, 0, 0, 1)));
  // A zero denominator gives (0, 0), not infinity.
  const auto horizon = g::_project(Points{{1, 0}}, cv::Matx33d(1, 0, 0, 0, 1, 0, -1, 0, 1));
  ASSERT_TRUE(horizon);
  EXPECT_EQ((*horizon)[0], cv::Point2f(0, 0));
}

TEST(PointPairs, SpreadEvenlyAndEndWithTheLastInlier) {
  auto range = [](std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };
  EXPECT_EQ(g::point_pair_indices(9), range(9));
  EXPECT_EQ(g::point_pair_indices(48), range(48));
  auto forty_nine = range(47);
  forty_nine.push_back(48);
  EXPECT_EQ(g::point_pair_indices(49), forty_nine);
  const auto hundred = g::point_pair_indices(100);
  ASSERT_EQ(hundred.size(), 48u);
  EXPECT_EQ(std::vector<std::size_t>(hundred.begin(), hundred.begin() + 11),
            (std::vector<std::size_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 21}));
  EXPECT_EQ(std::vector<std::size_t>(hundred.end() - 3, hundred.end()), (std::vector<std::size_t>{94, 96, 99}));
  for (std::size_t count = 49; count < 5000; ++count) ASSERT_EQ(g::point_pair_indices(count).back(), count - 1);
}

// Correspondences: `inliers` exact copies shifted by (30, 20), spread over a
// 200 x 200 image, followed by `outliers` random pairs. The banks give every
// inlier a distinct descriptor, orientation and size.
struct Correspondences {
  Points source, target;
  std::vector<cv::DMatch> matches;
  g::FeatureBank bank_a, bank_b;
};

Correspondences make_correspondences(int inliers, int outliers, std::uint64_t seed = 9) {
  Correspondences c;
  cv::RNG rng(seed);
  for (int i = 0; i < inliers; ++i) {
    const cv::Point2f p(12.0f + 37.0f * (i % 5) + 3.0f * (i / 5), 10.0f + 33.0f * ((i / 5) % 5) + 2.0f * (i % 3));
    c.source.push_back(p);
    c.target.push_back(p + cv::Point2f(30, 20));
  }
  for (int i = 0; i < outliers; ++i) {
    c.source.emplace_back(rng.uniform(0.0f, 200.0f), rng.uniform(0.0f, 200.0f));
    c.target.emplace_back(rng.uniform(0.0f, 200.0f), rng.uniform(0.0f, 200.0f));
  }
  const int n = inliers + outliers;
  for (int i = 0; i < n; ++i) c.matches.emplace_back(i, i, 1.0f);
  for (g::FeatureBank* bank : {&c.bank_a, &c.bank_b}) {
    bank->points = cv::Mat::zeros(n, 2, CV_32F);
    bank->descriptors = cv::Mat(n, 128, CV_32F);
    rng.fill(bank->descriptors, cv::RNG::UNIFORM, 0.0, 1.0);
    bank->norm = cv::NORM_L2;
    bank->angles = cv::Mat(n, 1, CV_32F);
    bank->scales = cv::Mat(n, 1, CV_32F);
    for (int i = 0; i < n; ++i) {
      bank->angles.at<float>(i) = 47.0f * i;
      bank->scales.at<float>(i) = 2.0f + static_cast<float>(i % 6);
    }
  }
  return c;
}

std::optional<GeometryResult> verify(const Correspondences& c, const std::string& model, Mode mode,
                                     g::Shape shape = {200, 200}) {
  return g::_verify_model(c.source, c.target, c.matches, c.bank_a, c.bank_b, shape, shape, model, mode);
}

TEST(VerifyModel, AcceptsAShiftAmongOutliers) {
  const auto c = make_correspondences(20, 30);
  for (const char* model : {"affine", "homography"}) {
    const auto result = verify(c, model, Mode::kAccuracy);
    ASSERT_TRUE(result) << model;
    EXPECT_EQ(result->model, model);
    EXPECT_EQ(result->inlier_count, 20);
    EXPECT_DOUBLE_EQ(result->inlier_ratio, 20.0 / 50.0);
    EXPECT_NEAR(result->matrix_ab[0][2], 30.0, 1e-6);
    EXPECT_NEAR(result->matrix_ab[1][2], 20.0, 1e-6);
    EXPECT_NEAR(result->matrix_ba[0][2], -30.0, 1e-6);
    EXPECT_EQ(result->box_a, g::_box(std::span<const cv::Point2f>(c.source.data(), 20), {200, 200}));
    EXPECT_EQ(result->point_pairs.size(), 20u);
    EXPECT_EQ(result->point_pairs.back()[0], c.source[19].x);
    EXPECT_EQ(result->point_pairs.back()[3], c.target[19].y);
    EXPECT_LE(result->median_error, 0.01);
  }
}

TEST(VerifyModel, CountAndRatioGates) {
  EXPECT_FALSE(verify(make_correspondences(2, 0), "affine", Mode::kBalanced));
  EXPECT_FALSE(verify(make_correspondences(3, 0), "homography", Mode::kBalanced));
  EXPECT_FALSE(verify(make_correspondences(11, 0), "affine", Mode::kAccuracy));
  EXPECT_TRUE(verify(make_correspondences(12, 0), "affine", Mode::kAccuracy));
  EXPECT_FALSE(verify(make_correspondences(8, 0), "affine", Mode::kBalanced));
  EXPECT_TRUE(verify(make_correspondences(9, 0), "affine", Mode::kBalanced));
  // Ratios exactly at the limits pass; one more outlier fails.
  const struct {
    int inliers, outliers;
    Mode mode;
    bool accepted;
  } ratios[] = {
      {12, 63, Mode::kAccuracy, true}, {12, 64, Mode::kAccuracy, false}, {9, 66, Mode::kBalanced, true}, {9, 67, Mode::kBalanced, false},
  };
  for (const auto& r : ratios) {
    const auto c = make_correspondences(r.inliers, r.outliers);
    const auto result = verify(c, "affine", r.mode);
    EXPECT_EQ(result.has_value(), r.accepted) << r.inliers << "/" << r.inliers + r.outliers;
    if (result) {
      EXPECT_EQ(result->inlier_count, r.inliers);
    }
  }
}

TEST(VerifyModel, SpatialAndDiversityGates) {
  // All inliers in one small corner: coverage and dispersion fail.
  Correspondences clustered = make_correspondences(20, 0);
  for (auto& p : clustered.source) p = cv::Point2f(p.x * 0.2f, p.y * 0.2f);
  for (std::size_t i = 0; i < clustered.source.size(); ++i) clustered.target[i] = clustered.source[i] + cv::Point2f(30, 20);
  EXPECT_FALSE(verify(clustered, "affine", Mode::kBalanced));

  // Identical descriptors everywhere: the diversity gate fails for both kinds.
  Correspondences repeated = make_correspondences(20, 0);
  for (int i = 1; i < repeated.bank_a.descriptors.rows; ++i)
    repeated.bank_a.descriptors.row(0).copyTo(repeated.bank_a.descriptors.row(i));
  EXPECT_FALSE(verify(repeated, "affine", Mode::kBalanced));
  EXPECT_FALSE(verify(repeated, "homography", Mode::kBalanced));
}

TEST(VerifyModel, CoverageGate) {
  // Thirteen points along the diagonal of a 200 x 200 image, alternately d
  // pixels off it on either side: three grid cells, thirteen clusters, and a
  // hull area of about 670 d square pixels against the 1400 that Mode::kBalanced
  // needs (0.035 of the image).
  for (const auto& [d, accepted] : {std::pair{1.0f, false}, std::pair{3.0f, true}}) {
    Correspondences c = make_correspondences(13, 0);
    for (int i = 0; i < 13; ++i) {
      const float t = 10.0f + 14.0f * i, side = i % 2 ? d : -d;
      c.source[i] = cv::Point2f(t + side, t - side);
      c.target[i] = c.source[i] + cv::Point2f(3, 2);
    }
    const g::Shape shape{200, 200};
    ASSERT_GE(std::min(g::_grid_dispersion(c.source, 200, 200), g::_grid_dispersion(c.target, 200, 200)), 3);
    ASSERT_GE(g::_independent_cluster_count(c.source, c.target, shape, shape), 3);
    ASSERT_EQ(g::_coverage(c.source, c.target, shape, shape) >= 0.035, accepted);
    EXPECT_EQ(verify(c, "affine", Mode::kBalanced, shape).has_value(), accepted) << d;
  }
}

TEST(VerifyModel, ClustersMustReachTheDispersionMinimum) {
  // Tight groups of five points (a centre first, then four corners 6 pixels
  // off in x and y), each straddling grid cells, so coverage and dispersion
  // pass while the cluster count is the number of groups. Mode::kBalanced needs 3.
  const std::vector<cv::Point2f> centres{{60, 60}, {120, 120}, {120, 60}};
  for (const auto& [groups, accepted] : {std::pair{2, false}, std::pair{3, true}}) {
    Correspondences c = make_correspondences(5 * groups, 0);
    for (int k = 0; k < groups; ++k) {
      const cv::Point2f offsets[] = {{0, 0}, {-6, -6}, {6, -6}, {-6, 6}, {6, 6}};
      for (int j = 0; j < 5; ++j) {
        c.source[5 * k + j] = centres[k] + offsets[j];
        c.target[5 * k + j] = c.source[5 * k + j] + cv::Point2f(3, 2);
      }
    }
    const g::Shape shape{180, 180};
    ASSERT_EQ(g::_independent_cluster_count(c.source, c.target, shape, shape), groups);
    ASSERT_GE(g::_coverage(c.source, c.target, shape, shape), 0.035);
    ASSERT_GE(std::min(g::_grid_dispersion(c.source, 180, 180), g::_grid_dispersion(c.target, 180, 180)), 3);
    EXPECT_EQ(verify(c, "affine", Mode::kBalanced, shape).has_value(), accepted) << groups;
  }
}

TEST(VerifyModel, MeasuresNarrowSetsAgainWithinTheirOwnBox) {
  // Inliers in a column x 10..90, y 10..290 of a 300 x 300 image: three grid
  // cells of the whole image, nine of their own box.
  for (const auto& [points, accepted] : {std::pair{24, true}, std::pair{23, false}}) {
    Correspondences c = make_correspondences(points, 0);
    for (int i = 0; i < points; ++i) {
      c.source[i] = cv::Point2f(10.0f + 40.0f * (i % 3), 10.0f + 40.0f * (i / 3));
      c.target[i] = c.source[i] + cv::Point2f(150, 5);
    }
    ASSERT_EQ(g::_grid_dispersion(c.source, 300, 300), 3);
    const auto result = verify(c, "affine", Mode::kAccuracy, {300, 300});
    EXPECT_EQ(result.has_value(), accepted) << points;
    if (result) {
      EXPECT_EQ(result->dispersion, 9);
    }
  }
}

TEST(VerifyModel, LocalSpreadNeedsCoverageAndClusters) {
  // Groups of four points (a centre first, then 12 pixels left, 12 right and
  // 10 below) in a narrow column of a 300 x 300 image, centres alternately at
  // x = 30 and x = 30 + offset: one grid column of the whole image, but nine
  // cells of their own box. Each group is one cluster.
  const struct {
    int groups;
    float offset;
    bool coverage_enough, accepted;
  } cases[] = {
      {8, 12, true, true},    // 32 points, 8 clusters, coverage above 0.08
      {7, 12, true, false},   // 7 clusters: measured only against the whole image
      {8, 0, false, false},   // coverage between 0.06 and 0.08: likewise
  };
  for (const auto& k : cases) {
    Correspondences c = make_correspondences(4 * k.groups, 0);
    for (int i = 0; i < k.groups; ++i) {
      const cv::Point2f centre(30.0f + (i % 2) * k.offset, 10.0f + 38.0f * i);
      const cv::Point2f offsets[] = {{0, 0}, {-12, 0}, {12, 0}, {0, 10}};
      for (int j = 0; j < 4; ++j) {
        c.source[4 * i + j] = centre + offsets[j];
        c.target[4 * i + j] = c.source[4 * i + j] + cv::Point2f(150, 5);
      }
    }
    const g::Shape shape{300, 300};
    const double coverage = g::_coverage(c.source, c.target, shape, shape);
    ASSERT_GE(coverage, 0.06) << k.groups << " " << k.offset;
    ASSERT_EQ(coverage >= 0.08, k.coverage_enough) << coverage;
    ASSERT_EQ(g::_independent_cluster_count(c.source, c.target, shape, shape), k.groups);
    ASSERT_EQ(g::_grid_dispersion(c.source, 300, 300), 3);
    EXPECT_EQ(verify(c, "affine", Mode::kAccuracy, shape).has_value(), k.accepted) << k.groups << " " << k.offset;
  }
}

TEST(Peeling, PointsWithinFourPixelsAreExplained) {
  const std::vector<std::size_t> remaining{3, 5, 8, 9};
  const Points projected{{0, 0}, {0, 0}, {10, 10}, {10, 10}};
  const Points target{{4.0f, 0}, {4.00001f, 0}, {10, 13.9f}, {12.5f, 13.5f}};
  EXPECT_EQ(g::unexplained(remaining, projected, target), (std::vector<std::size_t>{5, 9}));
}

// ---------------------------------------------------------------------------
// Result selection

GeometryResult record(const std::string& model, int count, double median_error, Box box_a = {0, 0, 10, 10},
                      Box box_b = {0, 0, 10, 10}, double ratio = 0.5) {
  GeometryResult r;
  r.model = model;
  r.inlier_count = count;
  r.median_error = median_error;
  r.box_a = box_a;
  r.box_b = box_b;
  r.inlier_ratio = ratio;
  return r;
}

TEST(ResultSelection, WeighsHomographiesAgainstTheBestAffine) {
  const struct {
    int best_count;
    double best_error;
    int count;
    double error;
    bool kept;
  } cases[] = {
      {40, 1.0, 44, 0.7, false}, {40, 1.0, 45, 0.7, true}, {40, 1.0, 30, 0.65, true},
      {10, 1.0, 12, 0.9, false}, {10, 1.0, 13, 0.9, true}, {26, 1.0, 29, 0.9, false}, {26, 1.0, 30, 0.9, true},
  };
  for (const auto& c : cases) {
    const std::vector<GeometryResult> candidates{record("affine", c.best_count - 5, 0.1),
                                                 record("affine", c.best_count, c.best_error),
                                                 record("homography", c.count, c.error)};
    EXPECT_EQ(g::choose_projective(candidates).size(), c.kept ? 3u : 2u) << c.best_count << " " << c.count;
  }
  // Equal counts: the smaller median error makes the best affine one, so the
  // homography must reach 0.65 x 1.0 (it would pass against 0.65 x 2.0).
  const std::vector<GeometryResult> tie{record("affine", 40, 2.0), record("affine", 40, 1.0),
                                        record("homography", 41, 0.9)};
  EXPECT_EQ(g::choose_projective(tie).size(), 2u);
  const std::vector<GeometryResult> only{record("homography", 5, 9.0), record("homography", 6, 9.0)};
  EXPECT_EQ(g::choose_projective(only).size(), 2u);
}

TEST(ResultSelection, RanksByStatisticsThenKindThenBoxes) {
  std::vector<GeometryResult> candidates{
      record("homography", 20, 0.5, {5, 0, 10, 10}),   // 0
      record("affine", 20, 0.5, {5, 0, 10, 10}),       // 1: affine before the same homography
      record("affine", 20, 0.5, {1, 0, 10, 10}),       // 2: smaller box_a first
      record("affine", 20, 0.5, {0, 0, 9, 9}, {0, 0, 10, 10}, 0.9),  // 3: larger ratio first
      record("affine", 30, 2.0),                       // 4: most inliers first
      record("affine", 20, 0.4, {9, 9, 10, 10}),       // 5: smaller error before larger
  };
  g::rank_results(candidates);
  std::vector<int> order;
  for (const auto& c : candidates) {
    if (c.inlier_count == 30) order.push_back(4);
    else if (c.inlier_ratio == 0.9) order.push_back(3);
    else if (c.median_error == 0.4) order.push_back(5);
    else if (c.box_a.x1 == 1) order.push_back(2);
    else order.push_back(c.model == "affine" ? 1 : 0);
  }
  EXPECT_EQ(order, (std::vector<int>{4, 3, 5, 2, 1, 0}));
}

TEST(ResultSelection, RemovesResultsOverlappingInBothImages) {
  EXPECT_DOUBLE_EQ(g::overlap({0, 0, 10, 10}, {5, 0, 15, 10}), 0.5);
  EXPECT_DOUBLE_EQ(g::overlap({0, 0, 10, 10}, {2, 2, 4, 4}), 1.0);
  EXPECT_EQ(g::overlap({3, 3, 3, 8}, {0, 0, 10, 10}), 0.0);
  EXPECT_EQ(g::overlap({0, 0, 50000, 50000}, {0, 0, 50000, 50000}), 1.0);

  const std::vector<GeometryResult> ranked{
      record("affine", 50, 0.1, {0, 0, 100, 100}, {0, 0, 100, 100}),
      record("affine", 40, 0.1, {10, 10, 20, 20}, {10, 10, 20, 20}),   // inside in both: dropped
      record("affine", 30, 0.1, {40, 0, 140, 100}, {0, 60, 100, 160}),  // 0.6 in A, 0.4 in B: kept
      record("affine", 20, 0.1, {0, 0, 100, 100}, {300, 300, 400, 400}),  // overlaps in A only: kept
  };
  const auto independent = g::remove_overlaps(ranked);
  ASSERT_EQ(independent.size(), 3u);
  EXPECT_EQ(independent[1].inlier_count, 30);
  EXPECT_EQ(independent[2].inlier_count, 20);
}

}  // namespace
