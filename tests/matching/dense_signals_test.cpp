#include <gtest/gtest.h>

#include <array>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/dense_internal.hpp"
#include "matching/dense_fixtures.hpp"
#include "support/textures.hpp"

using namespace korvel::matching::dense;

using korvel::testing::ones_mask;

namespace {

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}


// A smooth varied float plane.
cv::Mat ramp(cv::Size size) {
  cv::Mat plane(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      plane.at<float>(y, x) = 0.5f + 0.4f * std::sin(0.3f * x) * std::cos(0.2f * y);
  return plane;
}

// Support of exactly n pixels in raster order.
cv::Mat first_pixels(cv::Size size, int n) {
  cv::Mat support = cv::Mat::zeros(size, CV_8UC1);
  for (int i = 0; i < n; ++i) support.at<uchar>(i / size.width, i % size.width) = 1;
  return support;
}

// Isolated points every 8 pixels, with a margin for shifting.
cv::Mat sparse_edges(cv::Size size, int dx, int dy) {
  cv::Mat plane = cv::Mat::zeros(size, CV_32FC1);
  for (int y = 8; y + 8 < size.height; y += 8)
    for (int x = 8; x + 8 < size.width; x += 8) plane.at<float>(y + dy, x + dx) = 1.0f;
  return plane;
}

}  // namespace

TEST(DensePlanes, RobustUnitStretchesBetweenSupportPercentiles) {
  // Flat support at 100: the stretch runs from 100 to 107.
  cv::Mat gray(1, 8, CV_8UC1, cv::Scalar(100));
  const cv::Mat valid = (cv::Mat_<uchar>(1, 8) << 1, 1, 1, 1, 0, 0, 0, 0);
  gray.at<uchar>(0, 4) = 90;
  gray.at<uchar>(0, 5) = 104;
  gray.at<uchar>(0, 6) = 107;
  gray.at<uchar>(0, 7) = 250;
  const cv::Mat unit = _robust_unit(gray, valid);
  ASSERT_EQ(unit.type(), CV_32FC1);
  EXPECT_EQ(unit.at<float>(0, 0), 0.0f);
  EXPECT_EQ(unit.at<float>(0, 4), 0.0f);
  EXPECT_EQ(unit.at<float>(0, 5), static_cast<float>(4.0 / 7.0));
  EXPECT_EQ(unit.at<float>(0, 6), 1.0f);
  EXPECT_EQ(unit.at<float>(0, 7), 1.0f);

  // 98 pixels of 100 and 2 of 200: the narrow span reaches up to the maximum.
  cv::Mat mixed(10, 10, CV_8UC1, cv::Scalar(100));
  mixed.at<uchar>(0, 0) = 200;
  mixed.at<uchar>(9, 9) = 200;
  cv::Mat probe = mixed.clone();
  probe.at<uchar>(5, 5) = 150;
  const cv::Mat support = ones_mask(mixed.size());
  EXPECT_EQ(_robust_unit(mixed, support).at<float>(0, 0), 1.0f);
  cv::Mat with_probe = support.clone();
  with_probe.at<uchar>(5, 5) = 0;
  EXPECT_EQ(_robust_unit(probe, with_probe).at<float>(5, 5), 0.5f);

  // A span of exactly 7 is kept, although the maximum lies further up.
  cv::Mat spans(10, 10, CV_8UC1, cv::Scalar(17));
  spans.rowRange(0, 5).setTo(10);
  spans.at<uchar>(5, 0) = 10;   // 51 pixels of 10, 48 of 17 and one of 30:
  spans.at<uchar>(9, 9) = 30;   // percentiles 10 and 17
  const cv::Mat spans_unit = _robust_unit(spans, ones_mask(spans.size()));
  EXPECT_EQ(spans_unit.at<float>(9, 8), 1.0f);
  EXPECT_EQ(spans_unit.at<float>(0, 0), 0.0f);
  cv::Mat fourteen = spans.clone();
  fourteen.at<uchar>(9, 8) = 14;
  cv::Mat without = ones_mask(spans.size());
  without.at<uchar>(9, 8) = 0;
  EXPECT_EQ(_robust_unit(fourteen, without).at<float>(9, 8), static_cast<float>(4.0 / 7.0));
}

TEST(DensePlanes, GradientOfSteps) {
  EXPECT_EQ(cv::countNonZero(_gradient(cv::Mat(12, 12, CV_32FC1, cv::Scalar(0.4)))), 0);
  for (const float top : {1.0f, 0.5f}) {
    cv::Mat step(12, 12, CV_32FC1, cv::Scalar(0.0));
    step.colRange(6, 12).setTo(top);
    const cv::Mat gradient = _gradient(step);
    const float beside = top == 1.0f ? 1.0f : 0.625f;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x)
        ASSERT_EQ(gradient.at<float>(y, x), (x == 5 || x == 6) ? beside : 0.0f) << x << "," << y;
  }
}

TEST(DensePlanes, GradientOfLinearRampsIsTheSlopeScaledAndClipped) {
  // On a plane a*x + b*y the 3 x 3 Sobel responses away from the border are
  // exactly 8a and 8b (slopes are multiples of 1/256), so the gradient is
  // hypot(8a, 8b) divided by 3.2 in single precision and clipped at 1. Many of
  // these quotients come out as another float when divided by the double 3.2.
  for (int i = 0; i <= 12; ++i) {
    for (int j = 0; j <= 12; j += 3) {
      const float a = static_cast<float>(i) / 256, b = static_cast<float>(j) / 256;
      cv::Mat plane(12, 12, CV_32FC1);
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) plane.at<float>(y, x) = a * static_cast<float>(x) + b * static_cast<float>(y);
      const float dx = 8 * a, dy = 8 * b;
      const float expected = std::min(1.0f, std::sqrt(dx * dx + dy * dy) / 3.2f);
      const cv::Mat gradient = _gradient(plane);
      for (int y = 1; y < 11; ++y)
        for (int x = 1; x < 11; ++x) ASSERT_EQ(gradient.at<float>(y, x), expected) << i << "," << j;
    }
  }
  // Steep enough, the gradient is clipped.
  cv::Mat steep(12, 12, CV_32FC1);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) steep.at<float>(y, x) = 0.5f * static_cast<float>(x);
  EXPECT_EQ(_gradient(steep).at<float>(5, 5), 1.0f);
}

// The textbook contrast-limited equalisation table of one tile: counts capped
// at max(1, trunc(clip * area / 256)), the excess spread evenly with the rest
// one by one at a fixed step from the darkest bin, then the cumulative counts
// scaled by 255 / area and rounded.
std::array<uchar, 256> clahe_table(const std::array<int, 256>& counts, int area, double clip) {
  std::array<int, 256> hist = counts;
  const int cap = std::max(1, static_cast<int>(clip * area / 256));
  int clipped = 0;
  for (int& h : hist)
    if (h > cap) {
      clipped += h - cap;
      h = cap;
    }
  const int batch = clipped / 256;
  int residual = clipped - batch * 256;
  for (int& h : hist) h += batch;
  if (residual != 0) {
    const int step = std::max(256 / residual, 1);
    for (int i = 0; i < 256 && residual > 0; i += step, --residual) ++hist[i];
  }
  std::array<uchar, 256> table{};
  const float scale = 255.0f / static_cast<float>(area);
  int sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += hist[i];
    table[i] = cv::saturate_cast<uchar>(static_cast<float>(sum) * scale);
  }
  return table;
}

TEST(DensePlanes, ClaheGray) {
  // Every 8 x 8 tile of the 64 x 64 picture holds the same pixels, so every
  // tile has the same table and the interpolation between tiles changes
  // nothing: the result is that table applied to the gray picture (clip 2).
  cv::Mat tile(8, 8, CV_8UC1);
  cv::RNG(64).fill(tile, cv::RNG::UNIFORM, 96, 120);
  std::array<int, 256> counts{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ++counts[tile.at<uchar>(y, x)];
  const std::array<uchar, 256> table = clahe_table(counts, 64, 2.0);
  cv::Mat channel;
  cv::repeat(tile, 8, 8, channel);
  cv::Mat rgb;
  cv::merge(std::vector<cv::Mat>{channel, channel, channel}, rgb);
  const cv::Mat out = _clahe_gray(rgb);
  ASSERT_EQ(out.type(), CV_8UC1);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(out.at<uchar>(y, x), table[channel.at<uchar>(y, x)]) << x << "," << y;

  // Channels are read in RGB order: red weighs 0.299, blue 0.114.
  cv::Mat halves(64, 64, CV_8UC3, cv::Scalar(255, 0, 0));
  halves.colRange(32, 64).setTo(cv::Scalar(0, 0, 255));
  const cv::Mat gray = _clahe_gray(halves);
  EXPECT_GT(gray.at<uchar>(32, 8), gray.at<uchar>(32, 56));
}

TEST(StructuralSignals, TooLittleDataGivesZero) {
  const cv::Size size(20, 20);
  const cv::Mat first = ramp(size);
  const cv::Mat second = 1.0f - first;
  const cv::Mat empty = cv::Mat::zeros(size, CV_8UC1);
  EXPECT_EQ(_correlation(first, first, empty), 0.0);
  EXPECT_EQ(_tolerant_edge_overlap(first, first, empty), 0.0);
  EXPECT_EQ(_robust_residual_similarity(first, first, empty), 0.0);
  EXPECT_EQ(_correlation(first, second, first_pixels(size, 31)), 0.0);
  EXPECT_EQ(_robust_residual_similarity(first, first, first_pixels(size, 31)), 0.0);
  EXPECT_NEAR(_correlation(first, second, first_pixels(size, 32)), -1.0, 1e-9);
  EXPECT_EQ(_robust_residual_similarity(first, first, first_pixels(size, 32)), 1.0);
  const cv::Mat flat(size, CV_32FC1, cv::Scalar(0.3));
  EXPECT_EQ(_correlation(flat, first, ones_mask(size)), 0.0);
  EXPECT_EQ(_correlation(first, flat, ones_mask(size)), 0.0);
}

TEST(StructuralSignals, CorrelationKeepsItsSign) {
  const cv::Size size(30, 30);
  const cv::Mat first = ramp(size);
  EXPECT_NEAR(_correlation(first, first, ones_mask(size)), 1.0, 1e-12);
  EXPECT_NEAR(_correlation(first, 1.0f - first, ones_mask(size)), -1.0, 1e-9);
  EXPECT_NEAR(_correlation(first, first * 0.5f + 0.1f, ones_mask(size)), 1.0, 1e-9);
  // A small but measurable spread is not refused.
  const cv::Mat faint = first * 1e-3f;
  EXPECT_NEAR(_correlation(faint, first, ones_mask(size)), 1.0, 1e-5);
}

TEST(StructuralSignals, EdgeOverlapToleranceFollowsTheEllipse) {
  const cv::Size size(120, 120);
  const cv::Mat first = sparse_edges(size, 0, 0);
  ASSERT_GE(cv::countNonZero(first), 20);
  const std::tuple<int, int, double> cases[] = {
      {0, 0, 1.0}, {2, 0, 1.0}, {-2, 1, 1.0}, {2, -1, 1.0}, {0, 2, 1.0}, {0, -2, 1.0},
      {1, 2, 0.0}, {3, 0, 0.0}, {2, 2, 0.0}, {0, 3, 0.0}};
  for (const auto& [dx, dy, expected] : cases)
    EXPECT_EQ(_tolerant_edge_overlap(first, sparse_edges(size, dx, dy), ones_mask(size)), expected)
        << dx << "," << dy;
}

TEST(StructuralSignals, EdgeOverlapTakesTheWorseDirection) {
  const cv::Size size(120, 120);
  const cv::Mat first = sparse_edges(size, 0, 0);  // 169 points
  cv::Mat second = first.clone();
  cv::Mat extra = sparse_edges(size, 4, 4);        // another 169, out of reach
  cv::max(second, extra, second);
  EXPECT_EQ(_tolerant_edge_overlap(first, second, ones_mask(size)), 0.5);
  EXPECT_EQ(_tolerant_edge_overlap(second, first, ones_mask(size)), 0.5);

  // Edges need at least 20 pixels on both sides; the threshold is 0.16 in float.
  cv::Mat few = cv::Mat::zeros(size, CV_32FC1);
  for (int i = 0; i < 19; ++i) few.at<float>(10, 5 * i + 5) = 0.16f;
  cv::Mat dense(size, CV_32FC1, cv::Scalar(1.0));
  EXPECT_EQ(_tolerant_edge_overlap(few, dense, ones_mask(size)), 0.0);
  few.at<float>(100, 100) = 0.16f;
  const cv::Mat marked = (few > 0.0f) / 255;
  cv::Mat strong;
  marked.convertTo(strong, CV_32F);
  EXPECT_EQ(_tolerant_edge_overlap(few, strong, ones_mask(size)), 1.0);
  few.at<float>(100, 100) = std::nextafter(0.16f, 0.0f);
  EXPECT_EQ(_tolerant_edge_overlap(few, strong, ones_mask(size)), 0.0);
}

TEST(StructuralSignals, ResidualSimilarity) {
  const cv::Size size(10, 10);
  const cv::Mat zero = cv::Mat::zeros(size, CV_32FC1);
  const std::pair<float, double> cases[] = {
      {0.0f, 1.0}, {0.5f, 1.0 - 0.5 / 0.72}, {0.72f, 0.0}, {0.9f, 0.0}};
  for (const auto& [residual, expected] : cases) {
    const cv::Mat second(size, CV_32FC1, cv::Scalar(residual));
    EXPECT_DOUBLE_EQ(_robust_residual_similarity(zero, second, ones_mask(size)), expected) << residual;
  }
  // 65 % median and 35 % 80th percentile: half the residuals 0, half 0.4.
  cv::Mat second = zero.clone();
  second.rowRange(5, 10).setTo(0.4f);
  const double median = 0.2f;
  const double p80 = 0.4f;
  EXPECT_DOUBLE_EQ(_robust_residual_similarity(zero, second, ones_mask(size)),
                   1.0 - (0.65 * median + 0.35 * p80) / 0.72);
}

TEST(ChannelSignal, ThresholdFromSupportPercentiles) {
  cv::Mat channel(10, 10, CV_8UC1);
  for (int i = 0; i < 100; ++i) channel.at<uchar>(i / 10, i % 10) = static_cast<uchar>(i);
  EXPECT_TRUE(same(_channel_signal(channel, ones_mask(channel.size())), (channel >= 52) & 1));
  EXPECT_EQ(cv::countNonZero(_channel_signal(channel, first_pixels(channel.size(), 23))), 0);

  // Spread of the 97th over the 35th percentile: exactly 12 still marks signal.
  for (const auto& [top, marked] : {std::pair{12, true}, std::pair{11, false}}) {
    cv::Mat plane(20, 20, CV_8UC1, cv::Scalar(40));
    plane.rowRange(0, 4).setTo(40 + top);  // 20 % of the pixels
    EXPECT_EQ(cv::countNonZero(_channel_signal(plane, ones_mask(plane.size()))) > 0, marked) << top;
  }
  EXPECT_EQ(cv::countNonZero(_channel_signal(cv::Mat(9, 9, CV_8UC1, cv::Scalar(90)),
                                             ones_mask(cv::Size(9, 9)))), 0);
}

TEST(ChannelSignal, ClosingFillsGapsOnlyInsideTheSupport) {
  cv::Mat plane = cv::Mat::zeros(20, 20, CV_8UC1);
  plane(cv::Rect(4, 4, 8, 8)).setTo(200);
  plane.at<uchar>(7, 7) = 0;   // one-pixel hole in the support
  plane.at<uchar>(9, 10) = 0;  // one-pixel hole outside it
  cv::Mat valid = ones_mask(plane.size());
  valid.at<uchar>(9, 10) = 0;
  const cv::Mat signal = _channel_signal(plane, valid);
  EXPECT_EQ(signal.at<uchar>(7, 7), 1);
  EXPECT_EQ(signal.at<uchar>(9, 10), 0);
  EXPECT_EQ(cv::countNonZero(signal), 63);
}

TEST(ChannelSignal, OverlapPairsEveryChannelAndBalancesSizes) {
  const cv::Size size(40, 40);
  auto image = [&](cv::Rect block, int channel) {
    cv::Mat rgb = cv::Mat::zeros(size, CV_8UC3);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    planes[static_cast<std::size_t>(channel)](block).setTo(200);
    cv::merge(planes, rgb);
    return rgb;
  };
  const cv::Mat valid = ones_mask(size);
  const cv::Mat a = image(cv::Rect(5, 5, 10, 10), 0);
  EXPECT_EQ(_channel_signal_overlap(a, a, valid), 1.0);
  EXPECT_EQ(_channel_signal_overlap(a, image(cv::Rect(5, 5, 10, 10), 1), valid), 1.0);
  EXPECT_DOUBLE_EQ(_channel_signal_overlap(a, image(cv::Rect(5, 5, 10, 30), 2), valid), 0.6);
  EXPECT_EQ(_channel_signal_overlap(a, image(cv::Rect(5, 5, 10, 18), 0), valid), 1.0);
  EXPECT_EQ(_channel_signal_overlap(a, image(cv::Rect(25, 25, 10, 10), 0), valid), 0.0);
  EXPECT_EQ(_channel_signal_overlap(a, a, first_pixels(size, 23)), 0.0);

  // A pair is compared only when both masks hold at least 24 pixels.
  const cv::Size small(20, 20);
  cv::Mat block24 = cv::Mat::zeros(small, CV_8UC3);
  block24(cv::Rect(6, 6, 6, 4)).setTo(cv::Scalar(200, 0, 0));
  cv::Mat block23 = block24.clone();
  block23.at<cv::Vec3b>(6, 6) = cv::Vec3b(0, 0, 0);
  EXPECT_EQ(_channel_signal_overlap(block24, block24, ones_mask(small)), 1.0);
  EXPECT_EQ(_channel_signal_overlap(block23, block24, ones_mask(small)), 0.0);
}
