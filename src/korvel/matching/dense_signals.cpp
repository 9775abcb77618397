// Dense confirmation: the derived gray, unit and gradient planes and the four
// pixel signals measured on them.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/dense_internal.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::dense {

namespace {

// Built on first use and then shared by reference, so callers must not modify it. The 5 x 5
// ellipse reaches two pixels along each axis but not into the corners.
const cv::Mat& ellipse_5x5() {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  return kernel;
}

// At this size the ellipse holds only the centre and its four direct neighbours, so diagonals are
// excluded.
const cv::Mat& cross_3x3() {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  return kernel;
}

// Values of a float plane inside a support, row-major.
template <class T>
std::vector<T> values_in(const cv::Mat& plane, const cv::Mat& support) {
  // The plane must be CV_32FC1 and the support 8-bit of the same size. Two planes read through one
  // support give vectors of equal length whose entries pair up by index.
  std::vector<T> out;
  for (int y = 0; y < plane.rows; ++y) {
    const float* p = plane.ptr<float>(y);
    const uchar* s = support.ptr<uchar>(y);
    for (int x = 0; x < plane.cols; ++x)
      if (s[x]) out.push_back(static_cast<T>(p[x]));
  }
  return out;
}

// A mask dilated once with the 5 x 5 ellipse (the image edge adds nothing),
// restricted to the support.
cv::Mat tolerant(const cv::Mat& mask, const cv::Mat& support) {
  cv::Mat dilated;
  cv::dilate(mask, dilated, ellipse_5x5());
  // The comparison yields 0 or 255; the AND with 1 brings it back to the 0/1 convention.
  return ((dilated != 0) & 1) & support;
}

std::int64_t count_both(const cv::Mat& a, const cv::Mat& b) {
  // The AND is bitwise, so both planes must hold 0/1: values such as 1 and 2 would cancel to 0.
  return cv::countNonZero(a & b);
}

// The part of `mask`'s pixels (of which there are `count`) inside `reach`.
double reached(const cv::Mat& mask, std::int64_t count, const cv::Mat& reach) {
  return double(count_both(mask, reach)) / double(std::max<std::int64_t>(1, count));
}

// The value of rank k of float values, rearranging them.
float float_rank(std::vector<float>& values, std::size_t k) {
  // Only the order changes, not the set of values, so one vector can be queried for several ranks
  // in turn. k must be below the size.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

// ---------------------------------------------------------------- planes

cv::Mat _clahe_gray(const cv::Mat& rgb) {
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::Mat out;
  // Equalisation runs over the whole image, so pixels outside the joint support also influence the
  // gray values inside it.
  cv::createCLAHE(2.0, cv::Size(8, 8))->apply(gray, out);
  return out;
}

cv::Mat _robust_unit(const cv::Mat& gray, const cv::Mat& valid) {
  const Histogram histogram = support_histogram(gray, valid);
  std::int64_t n = 0;
  int greatest = 0;
  for (int v = 0; v < 256; ++v) {
    n += histogram[v];
    if (histogram[v]) greatest = v;
  }
  cv::Mat out(gray.size(), CV_32FC1, cv::Scalar(0.0f));
  // Without supported pixels there are no percentiles to take, and the plane stays zero.
  if (n == 0) return out;
  const double low = histogram_percentile(histogram, n, 3.0);
  double high = histogram_percentile(histogram, n, 97.0);
  // A nearly flat image gets a range of at least 7 levels, so faint noise is not stretched to full
  // contrast. With low 100, high 103 and greatest 105, high becomes 107 and gray 103 maps to 3/7,
  // about 0.43.
  if (high - low < 7.0) high = std::max(static_cast<double>(greatest), low + 7.0);
  const double span = std::max(1.0, high - low);
  // The stretch depends on the gray value alone, so it is tabulated.
  std::array<float, 256> table{};
  for (int v = 0; v < 256; ++v)
    table[v] = static_cast<float>(std::clamp((v - low) / span, 0.0, 1.0));
  for (int y = 0; y < gray.rows; ++y) {
    const uchar* g = gray.ptr<uchar>(y);
    float* o = out.ptr<float>(y);
    // Pixels outside the support are stretched too, so the gradient at the support's border sees
    // image values, not an artificial step to zero.
    for (int x = 0; x < gray.cols; ++x) o[x] = table[g[x]];
  }
  return out;
}

cv::Mat _gradient(const cv::Mat& unit) {
  cv::Mat dx;
  cv::Mat dy;
  cv::Sobel(unit, dx, CV_32F, 1, 0, 3);
  cv::Sobel(unit, dy, CV_32F, 0, 1, 3);
  cv::Mat magnitude;
  cv::magnitude(dx, dy, magnitude);
  // Per pixel in float: a matrix division by the double 3.2 rounds differently.
  for (int y = 0; y < magnitude.rows; ++y) {
    float* m = magnitude.ptr<float>(y);
    // A straight vertical step of 0.5 gives a Sobel response of 0.5 * 4 = 2, hence 2 / 3.2 =
    // 0.625; steps of 0.8 or more saturate at 1.
    for (int x = 0; x < magnitude.cols; ++x) m[x] = std::clamp(m[x] / 3.2f, 0.0f, 1.0f);
  }
  return magnitude;
}

// ---------------------------------------------------------------- structural signals

double _correlation(const cv::Mat& first, const cv::Mat& second, const cv::Mat& support) {
  const auto left = values_in<double>(first, support);
  const auto right = values_in<double>(second, support);
  if (left.size() < 32) return 0.0;
  // A flat plane has no correlation; leaving here also keeps the final division from becoming 0 /
  // 0.
  if (util::population_stddev(left) < 1e-05) return 0.0;
  if (util::population_stddev(right) < 1e-05) return 0.0;
  const double n = static_cast<double>(left.size());
  double mean_l = 0.0;
  double mean_r = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    mean_l += left[i];
    mean_r += right[i];
  }
  mean_l /= n;
  mean_r /= n;
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double a = left[i] - mean_l;
    const double b = right[i] - mean_r;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  // Rounding can push the quotient slightly past 1, hence the clamp. Inverted contrast stays
  // negative.
  return std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
}

double _tolerant_edge_overlap(const cv::Mat& first, const cv::Mat& second,
                              const cv::Mat& support) {
  const cv::Mat edge_a = ((first >= 0.16f) & 1) & support;
  const cv::Mat edge_b = ((second >= 0.16f) & 1) & support;
  const std::int64_t count_a = cv::countNonZero(edge_a);
  const std::int64_t count_b = cv::countNonZero(edge_b);
  // Too few edges on either side count as no evidence.
  if (std::min(count_a, count_b) < 20) return 0.0;
  const cv::Mat dilated_a = tolerant(edge_a, support);
  const cv::Mat dilated_b = tolerant(edge_b, support);
  // The weaker direction decides, so extra structure on one side lowers the score: if all of A's
  // edges are reached but only 120 of B's 400, the result is 0.3.
  return std::min(reached(edge_a, count_a, dilated_b), reached(edge_b, count_b, dilated_a));
}

double _robust_residual_similarity(const cv::Mat& first, const cv::Mat& second,
                                   const cv::Mat& support) {
  std::vector<float> residual;
  for (int y = 0; y < first.rows; ++y) {
    const float* a = first.ptr<float>(y);
    const float* b = second.ptr<float>(y);
    const uchar* s = support.ptr<uchar>(y);
    for (int x = 0; x < first.cols; ++x)
      if (s[x]) residual.push_back(std::abs(a[x] - b[x]));
  }
  const std::size_t n = residual.size();
  if (n < 32) return 0.0;
  // Median and 80th percentile in single precision.
  const float lower_middle = float_rank(residual, (n - 1) / 2);
  const float upper_middle = float_rank(residual, n / 2);
  // For odd n both middle ranks coincide; for n = 32 they are 15 and 16 and are averaged.
  const float central = n % 2 ? upper_middle : (lower_middle + upper_middle) / 2.0f;
  // With n = 32 the rank is 0.8 * 31 = 24.8, so the percentile lies between ranks 24 and 25 at
  // fraction 0.8.
  const double rank = 0.8 * static_cast<double>(n - 1);
  const double lower_rank = std::floor(rank);
  const auto lower = static_cast<std::size_t>(lower_rank);
  const std::size_t upper_index = std::min(lower + 1, n - 1);
  const float a = float_rank(residual, lower);
  const float b = float_rank(residual, upper_index);
  const float fraction = static_cast<float>(rank - lower_rank);
  const float diff = b - a;
  // Both forms are the same linear interpolation; starting from the nearer end changes only the
  // float rounding.
  const float upper = fraction >= 0.5f ? b - diff * (1.0f - fraction) : a + diff * fraction;
  const double level = 0.65 * static_cast<double>(central) + 0.35 * static_cast<double>(upper);
  // A median of 0.1 and an 80th percentile of 0.3 give level 0.065 + 0.105 = 0.17 and similarity
  // of about 0.76. A level of 0.72 or more scores 0.
  return std::clamp(1.0 - level / 0.72, 0.0, 1.0);
}

// ---------------------------------------------------------------- channel signal

cv::Mat _channel_signal(const cv::Mat& channel, const cv::Mat& valid) {
  cv::Mat empty = cv::Mat::zeros(channel.size(), CV_8UC1);
  const Histogram histogram = support_histogram(channel, valid);
  std::int64_t n = 0;
  for (auto count : histogram) n += count;
  if (n < 24) return empty;
  const double low = histogram_percentile(histogram, n, 35.0);
  const double high = histogram_percentile(histogram, n, 97.0);
  // A channel with little spread has no distinct bright part, so it yields an empty mask, which
  // the overlap then skips.
  if (high - low < 12.0) return empty;
  // With low 40 and high 140 the threshold is 40 + 28 = 68; values at or above it are signal.
  const double threshold = low + (high - low) * 0.28;
  // The integer channel values are compared with the real threshold exactly.
  std::array<uchar, 256> is_signal{};
  for (int v = 0; v < 256; ++v) is_signal[v] = static_cast<double>(v) >= threshold ? 1 : 0;
  cv::Mat signal(channel.size(), CV_8UC1);
  for (int y = 0; y < channel.rows; ++y) {
    const uchar* c = channel.ptr<uchar>(y);
    const uchar* v = valid.ptr<uchar>(y);
    uchar* s = signal.ptr<uchar>(y);
    for (int x = 0; x < channel.cols; ++x) s[x] = v[x] ? is_signal[c[x]] : 0;
  }
  cv::Mat closed;
  cv::morphologyEx(signal, closed, cv::MORPH_CLOSE, cross_3x3());
  // Closing can fill pixels outside the support that lie between signal pixels, so the mask is
  // restricted again.
  return ((closed != 0) & 1) & valid;
}

double _channel_signal_overlap(const cv::Mat& first, const cv::Mat& second,
                               const cv::Mat& valid) {
  std::vector<cv::Mat> channels_a;
  std::vector<cv::Mat> channels_b;
  cv::split(first, channels_a);
  cv::split(second, channels_b);
  std::vector<cv::Mat> masks_a;
  std::vector<cv::Mat> masks_b;
  for (const auto& channel : channels_a) masks_a.push_back(_channel_signal(channel, valid));
  for (const auto& channel : channels_b) masks_b.push_back(_channel_signal(channel, valid));
  std::vector<double> scores;
  for (const auto& signal_a : masks_a) {
    // Every channel of one image is tried against every channel of the other, so content that
    // changed colour can still match.
    for (const auto& signal_b : masks_b) {
      const std::int64_t count_a = cv::countNonZero(signal_a);
      const std::int64_t count_b = cv::countNonZero(signal_b);
      if (std::min(count_a, count_b) < 24) continue;
      const cv::Mat dilated_a = tolerant(signal_a, valid);
      const cv::Mat dilated_b = tolerant(signal_b, valid);
      const double forward = reached(signal_a, count_a, dilated_b);
      const double backward = reached(signal_b, count_b, dilated_a);
      const double quotient =
          double(std::min(count_a, count_b)) / double(std::max(count_a, count_b));
      // Masks of similar size go unpenalised: the factor reaches 1 once the smaller has 5/9 of the
      // larger's pixels. Counts of 100 and 200 give 0.9, 50 and 400 give 0.225.
      const double balance = std::min(1.0, quotient * 1.8);
      // The better direction counts here, so a small mask lying wholly within a large one reaches
      // 1; the balance factor is what holds that score down.
      scores.push_back(std::max(forward, backward) * balance);
    }
  }
  // The best channel pair decides; with no pair large enough the signal is 0.
  return scores.empty() ? 0.0 : *std::max_element(scores.begin(), scores.end());
}

}  // namespace korvel::matching::dense
