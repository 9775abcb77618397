#include "korvel/features/classical.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "korvel/util/numeric.hpp"

namespace korvel::features {

namespace classical {

cv::Mat _gray(const cv::Mat& image, int max_side) {
  cv::Mat gray;
  cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
  const double scale = std::min(1.0, static_cast<double>(max_side) / std::max(gray.rows, gray.cols));
  if (!(scale < 1.0)) return gray;
  // OpenCV derives each side as R(side x scale). A very thin image would get a side
  // of 0 that way, which resize refuses; such a side is kept at one pixel instead.
  const auto width = util::round_half_even(gray.cols * scale);
  const auto height = util::round_half_even(gray.rows * scale);
  cv::Mat reduced;
  if (width >= 1 && height >= 1) {
    cv::resize(gray, reduced, cv::Size(), scale, scale, cv::INTER_AREA);
  } else {
    const cv::Size size(static_cast<int>(std::max<std::int64_t>(1, width)),
                        static_cast<int>(std::max<std::int64_t>(1, height)));
    cv::resize(gray, reduced, size, 0, 0, cv::INTER_AREA);
  }
  return reduced;
}

Hash _phash(const cv::Mat& gray) {
  cv::Mat small;
  cv::resize(gray, small, cv::Size(32, 32), 0, 0, cv::INTER_AREA);
  cv::Mat values;
  small.convertTo(values, CV_32F);
  cv::Mat coefficients;
  cv::dct(values, coefficients);
  // The median leaves out the whole first row (the DC term and the purely
  // horizontal frequencies).
  std::vector<float> lower;
  lower.reserve(56);
  for (int r = 1; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) lower.push_back(coefficients.at<float>(r, c));
  }
  const float m = util::median(std::span<const float>(lower));
  Hash bits{};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) bits[r][c] = coefficients.at<float>(r, c) > m;
  }
  return bits;
}

Hash _dhash(const cv::Mat& gray) {
  cv::Mat small;
  cv::resize(gray, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
  Hash bits{};
  for (int r = 0; r < 8; ++r) {
    const auto* row = small.ptr<std::uint8_t>(r);
    for (int c = 0; c < 8; ++c) bits[r][c] = row[c + 1] > row[c];
  }
  return bits;
}

}  // namespace classical

Features extract(const cv::Mat& image) {
  cv::Mat gray = classical::_gray(image);

  const int channels[] = {0};
  const int bins[] = {64};
  const float range[] = {0.0f, 256.0f};
  const float* ranges[] = {range};
  cv::Mat counts;
  cv::calcHist(&gray, 1, channels, cv::Mat(), counts, 1, bins, ranges);
  cv::Mat scaled;
  cv::normalize(counts, scaled);
  std::vector<float> histogram(scaled.begin<float>(), scaled.end<float>());

  cv::Mat edges;
  cv::Canny(gray, edges, 60, 160);
  const double pixels = static_cast<double>(gray.rows) * gray.cols;
  const double edge_density = static_cast<double>(cv::countNonZero(edges)) / pixels;

  // Two-pass population deviation: the one-pass form of meanStdDev (mean of squares
  // minus squared mean) can put an exact 5.0 a hair below the limit.
  cv::Mat values;
  gray.convertTo(values, CV_64F);
  const double deviation = util::population_stddev(std::span<const double>(values.ptr<double>(), values.total()));
  const bool low_information = deviation < 5.0 || edge_density < 0.004;

  Features features;
  features.phash = classical::_phash(gray);
  features.dhash = classical::_dhash(gray);
  features.gray = std::move(gray);
  features.histogram = std::move(histogram);
  features.edge_density = edge_density;
  features.low_information = low_information;
  return features;
}

std::pair<Hash, Hash> hashes_for_gray(const cv::Mat& gray) {
  return {classical::_phash(gray), classical::_dhash(gray)};
}

double hash_similarity(const Hash& a, const Hash& b) {
  int differing = 0;
  int positions = 0;
  for (std::size_t r = 0; r < a.size(); ++r) {
    for (std::size_t c = 0; c < a[r].size(); ++c) {
      differing += a[r][c] != b[r][c] ? 1 : 0;
      ++positions;
    }
  }
  return 1.0 - static_cast<double>(differing) / positions;
}

}  // namespace korvel::features
