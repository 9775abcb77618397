// Scale descriptors of whole images, windows and mask shapes.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "korvel/features/byte_counts.hpp"
#include "korvel/matching/candidates_internal.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::candidates {

namespace {

// An exact half goes to the even neighbour, so a span of 5 gives a middle origin of 2 and not 3.
int rounded(double value) { return static_cast<int>(util::round_half_even(value)); }


// The k-th smallest value (from 0) of the data summarised by a 256-bin histogram.
int order_statistic(const std::array<std::int64_t, 256>& histogram, std::int64_t k) {
  return static_cast<int>(util::histogram_value_at(histogram, 0, k));
}

double histogram_percentile(const std::array<std::int64_t, 256>& histogram, std::int64_t count, double p) {
  return util::histogram_percentile(histogram, 0, count, p);
}

// An image without pixels counts as having nothing valid, which also avoids a division by zero.
double valid_fraction(const cv::Mat& valid) {
  if (valid.total() == 0) return 0.0;
  return static_cast<double>(cv::countNonZero(valid)) / static_cast<double>(valid.total());
}

}  // namespace

// Returns the grey image with each excluded pixel replaced by the median of the valid ones, so
// that hashes and filters meet a neutral ground there and not foreign content.
cv::Mat _masked_gray(const cv::Mat& gray, const cv::Mat& valid) {
  const std::int64_t count = cv::countNonZero(valid);
  // With no valid pixel there is no median: the even branch below would ask for the value at rank
  // -1.
  if (count == 0) return cv::Mat::zeros(gray.size(), gray.type());
  const features::ByteCounts histogram = features::byte_counts(gray, valid);
  int background;
  if (count % 2 == 1) {
    // Ranks start at 0, so 5 valid pixels take rank 2. With 4, ranks 1 and 2 are averaged: 10 and
    // 13 give 11.
    background = order_statistic(histogram, count / 2);
  } else {
    // The mean of the two middle values, truncated.
    background = (order_statistic(histogram, count / 2 - 1) + order_statistic(histogram, count / 2)) / 2;
  }
  cv::Mat out(gray.size(), CV_8UC1, cv::Scalar(background));
  gray.copyTo(out, valid);
  return out;
}

// Sums gradient magnitude over the valid pixels into a 4 x 4 grid of cells with 4 orientation bins
// each, and scales the 64 sums to unit length. The same walk yields the pixel count and the energy
// for the two scalar measures.
GradientSummary _gradient_summary(const cv::Mat& gray, const cv::Mat& valid) {
  cv::Mat gray_f;
  gray.convertTo(gray_f, CV_32F);
  cv::Mat gx, gy, magnitude, angle;
  cv::Sobel(gray_f, gx, CV_32F, 1, 0, 3);
  cv::Sobel(gray_f, gy, CV_32F, 0, 1, 3);
  cv::cartToPolar(gx, gy, magnitude, angle, false);

  const int height = gray.rows;
  const int width = gray.cols;
  std::array<int, 5> y_edges{}, x_edges{};
  for (int i = 0; i <= 4; ++i) {
    // Both ends of the grid are exact, so the cells tile the image without gap or overlap: height
    // 10 gives edges 0, 2, 5, 7, 10. A side below 4 leaves some cells empty.
    y_edges[static_cast<std::size_t>(i)] = static_cast<int>(static_cast<std::int64_t>(i) * height / 4);
    x_edges[static_cast<std::size_t>(i)] = static_cast<int>(static_cast<std::int64_t>(i) * width / 4);
  }
  const float pi = static_cast<float>(std::numbers::pi);
  const float bin_factor = static_cast<float>(4.0 / std::numbers::pi);

  std::array<double, 64> sums{};
  double energy_sum = 0.0;
  std::int64_t valid_count = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      std::array<double, 4> cell{};
      for (int y = y_edges[static_cast<std::size_t>(r)]; y < y_edges[static_cast<std::size_t>(r + 1)]; ++y) {
        const float* mag = magnitude.ptr<float>(y);
        const float* ang = angle.ptr<float>(y);
        const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
        for (int x = x_edges[static_cast<std::size_t>(c)]; x < x_edges[static_cast<std::size_t>(c + 1)]; ++x) {
          if (!v[x]) continue;
          // Taking the angle modulo pi puts opposite directions in one bin, so dark-to-light and
          // light-to-dark edges count alike. An angle of 2.0 gives 2.55 and bin 2; 3.5 folds to
          // 0.36 and lands in bin 0.
          int bin = static_cast<int>(std::floor(std::fmod(ang[x], pi) * bin_factor));
          // Float rounding just below pi can yield 4, which would be outside the cell.
          bin = std::clamp(bin, 0, 3);
          cell[static_cast<std::size_t>(bin)] += mag[x];
          energy_sum += mag[x];
          ++valid_count;
        }
      }
      // Layout is row, column, orientation: row 1, column 2, bin 3 is entry 27. Descriptors are
      // comparable only while this order stays the same.
      for (int k = 0; k < 4; ++k)
        sums[static_cast<std::size_t>((4 * r + c) * 4 + k)] = cell[static_cast<std::size_t>(k)];
    }
  }

  cv::Mat edges;
  cv::Canny(gray, edges, 60, 160);
  GradientSummary summary;
  // Edge density is relative to the valid pixels, not to the image area; the image area serves
  // only when nothing is valid.
  if (valid_count > 0) {
    cv::Mat on_valid = (edges != 0) & (valid != 0);
    summary.edge_density = static_cast<double>(cv::countNonZero(on_valid)) / static_cast<double>(valid_count);
  } else {
    summary.edge_density =
        edges.total() == 0 ? 0.0 : static_cast<double>(cv::countNonZero(edges)) / static_cast<double>(edges.total());
  }
  // Every valid pixel lies in exactly one cell, so the cell walk counted them all.
  const double energy = valid_count > 0 ? energy_sum / static_cast<double>(valid_count) : 0.0;

  double squares = 0.0;
  for (std::size_t i = 0; i < 64; ++i) {
    summary.vector[i] = static_cast<float>(sums[i]);
    squares += static_cast<double>(summary.vector[i]) * static_cast<double>(summary.vector[i]);
  }
  const float norm = static_cast<float>(std::sqrt(squares));
  // A flat image has a zero norm and keeps its all-zero vector; dividing would fill it with NaN.
  if (norm != 0.0f)
    for (float& value : summary.vector) value /= norm;
  // Strength grows linearly with the mean magnitude and saturates at 20: a mean of 5 gives 0.25.
  summary.structure_strength = std::min(1.0, energy / 20.0);
  return summary;
}

// Scale 1 returns the size untouched, even below 8 pixels. Otherwise each side is held at 8 or
// more on its own, so the aspect ratio can change: 100 x 10 at 0.5 becomes 50 x 8.
cv::Size _resampled_size(cv::Size size, double scale) {
  if (scale == 1.0) return size;
  return {std::max(8, rounded(static_cast<double>(size.width) * scale)),
          std::max(8, rounded(static_cast<double>(size.height) * scale))};
}

// Image and mask are resampled to one size first, and all measures are then taken at that size.
// Without a source_coverage from the caller, the valid share of the resampled mask stands in for
// it.
ScaleDescriptor _describe_scale(const cv::Mat& rgb_in, const cv::Mat& valid_in, double scale,
                                std::optional<double> source_coverage) {
  cv::Mat rgb = rgb_in;
  cv::Mat valid = as_bits(valid_in);
  if (scale != 1.0) {
    const cv::Size size = _resampled_size(rgb_in.size(), scale);
    cv::resize(rgb_in, rgb, size, 0, 0, cv::INTER_AREA);
    cv::Mat resized;
    // Nearest neighbour keeps mask pixels either in or out, while the image itself is averaged by
    // area.
    cv::resize(valid, resized, size, 0, 0, cv::INTER_NEAREST);
    valid = as_bits(resized);
  }
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const cv::Mat masked = _masked_gray(gray, valid);

  ScaleDescriptor d;
  d.scale = scale;
  std::tie(d.phash, d.dhash) = features::hashes_for_gray(masked);
  const GradientSummary summary = _gradient_summary(masked, valid);
  d.gradient_histogram = summary.vector;
  d.edge_density = summary.edge_density;
  d.structure_strength = summary.structure_strength;

  // Chroma here is the brightest minus the dimmest channel, a whole number from 0 to 255, so the
  // histogram loses nothing: (200, 50, 120) counts as 150, any grey as 0.
  std::array<std::int64_t, 256> chroma{};
  std::int64_t count = 0;
  double total = 0.0;
  for (int y = 0; y < rgb.rows; ++y) {
    const cv::Vec3b* px = rgb.ptr<cv::Vec3b>(y);
    const std::uint8_t* v = valid.ptr<std::uint8_t>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      if (!v[x]) continue;
      const int hi = std::max({px[x][0], px[x][1], px[x][2]});
      const int lo = std::min({px[x][0], px[x][1], px[x][2]});
      ++chroma[static_cast<std::size_t>(hi - lo)];
      total += hi - lo;
      ++count;
    }
  }
  // With no valid pixel the chroma statistics keep their initial values, as a mean would divide by
  // zero.
  if (count > 0) {
    const double mean = total / static_cast<double>(count);
    double spread = 0.0;
    for (int value = 0; value < 256; ++value)
      spread += static_cast<double>(chroma[static_cast<std::size_t>(value)]) * (value - mean) * (value - mean);
    const double deviation = std::sqrt(spread / static_cast<double>(count));
    const double p85 = histogram_percentile(chroma, count, 85.0);
    d.chroma_statistics = {static_cast<float>(mean) / 255.0f, static_cast<float>(deviation) / 255.0f,
                           static_cast<float>(p85) / 255.0f};
  }
  d.information_ratio = valid_fraction(valid);
  d.source_coverage = source_coverage ? *source_coverage : d.information_ratio;
  return d;
}

// Describes one window at full resolution. The box is cut to the image, and the upper clamps start
// at x0 and y0 so that width and height cannot turn negative. source_coverage is that of the whole
// mask, while information_ratio comes from the window alone.
ScaleDescriptor _window_descriptor(const cv::Mat& rgb, const cv::Mat& valid, const Box& box, double source_coverage) {
  const int x0 = std::clamp(box.x1, 0, rgb.cols);
  const int x1 = std::clamp(box.x2, x0, rgb.cols);
  const int y0 = std::clamp(box.y1, 0, rgb.rows);
  const int y1 = std::clamp(box.y2, y0, rgb.rows);
  const cv::Rect crop(x0, y0, x1 - x0, y1 - y0);
  ScaleDescriptor d = _describe_scale(rgb(crop), valid(crop), 1.0, source_coverage);
  // A label set afterwards: the pixels were described at scale 1 without resampling.
  d.scale = 0.5;
  return d;
}

// The first descriptor covers the bounding box of the mask; up to nine windows on a 3 x 3 grid
// over the whole image follow, row by row. An empty mask gives an empty list.
std::vector<ScaleDescriptor> _local_descriptors(const cv::Mat& rgb, const cv::Mat& valid_in) {
  const cv::Mat valid = as_bits(valid_in);
  std::vector<ScaleDescriptor> out;
  if (cv::countNonZero(valid) == 0) return out;
  const int height = valid.rows;
  const int width = valid.cols;
  const cv::Rect bounds = cv::boundingRect(valid);
  const Box bbox{bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
  const double coverage = valid_fraction(valid);
  out.push_back(_window_descriptor(rgb, valid, bbox, coverage));

  const double aspect = static_cast<double>(bbox.width()) / static_cast<double>(std::max(1, bbox.height()));
  // A sparse mask, under 12 % of the image, gets smaller windows.
  const double base_scale = coverage < 0.12 ? 0.35 : 0.5;
  int window_width, window_height;
  // The shape of the bounding box picks the window's form, but the image's sides set its size. In
  // a 400 x 300 image with 20 % coverage, a 200 x 100 box has aspect 2 and gives windows of 200 x
  // 75.
  if (aspect >= 1.5) {
    window_width = std::max(8, rounded(width * base_scale));
    window_height = std::max(8, rounded(height * base_scale * 0.5));
  } else if (aspect <= 0.6666666666666666) {
    window_width = std::max(8, rounded(width * base_scale * 0.5));
    window_height = std::max(8, rounded(height * base_scale));
  } else {
    window_width = std::max(8, rounded(width * base_scale));
    window_height = std::max(8, rounded(height * base_scale));
  }
  // Start, middle and end positions along one side: side 400 with window 200 gives 0, 100, 200. A
  // window as long as the side or longer leaves only 0, so no window is described twice.
  auto origins = [](int side, int window) {
    const int span = std::max(0, side - window);
    std::vector<int> values = {0, rounded(span / 2.0), span};
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  };
  const std::vector<int> xs = origins(width, window_width);
  const std::vector<int> ys = origins(height, window_height);
  for (int y0 : ys)
    for (int x0 : xs)
      out.push_back(_window_descriptor(rgb, valid, Box{x0, y0, x0 + window_width, y0 + window_height}, coverage));
  return out;
}

// Describes the outline of a small mask as if it were a picture, giving one descriptor or none.
std::vector<ScaleDescriptor> _mask_geometry_descriptors(const cv::Mat& valid_in) {
  const cv::Mat valid = as_bits(valid_in);
  const double coverage = valid_fraction(valid);
  // Only coverage from 0.2 % to just under 8 % qualifies: 2000 to 79999 pixels of a 1000 x 1000
  // image.
  if (cv::countNonZero(valid) == 0 || !(coverage >= 0.002 && coverage < 0.08)) return {};
  const cv::Rect bounds = cv::boundingRect(valid);
  if (std::min(bounds.width, bounds.height) < 4) return {};
  // The mask becomes white on black. All pixels of the crop are then passed as valid, since the
  // black ground is part of the shape; the real coverage is handed over separately.
  const cv::Mat geometry = valid(bounds) * 255;
  cv::Mat rgb_geometry;
  cv::merge(std::vector<cv::Mat>{geometry, geometry, geometry}, rgb_geometry);
  ScaleDescriptor d = _describe_scale(rgb_geometry, cv::Mat::ones(geometry.size(), CV_8UC1), 1.0, coverage);
  d.scale = 0.45;
  return {d};
}

}  // namespace korvel::matching::candidates
