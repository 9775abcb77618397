#pragma once
// Internals of dense confirmation: the stages confirm_dense runs, shared by the
// module's files and its tests. Not part of the contract.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/dense.hpp"

namespace korvel::matching {

// The stages of the confirmation, in the order the entry runs them. Planes are
// on A's grid; boolean planes are CV_8UC1 holding 0 or 1.
namespace dense {

// (0, 0, 0, 0, 0, false, "invalid-input"): the answer to unusable inputs.
extern const DenseEvidence EMPTY;
DenseEvidence _failure(const std::string& reason, double coverage = 0.0);

// Input checks. `shape` is the mask's own image size.
bool _valid_rgb(const cv::Mat& value);
bool _valid_mask(const cv::Mat& value, cv::Size shape);
cv::Mat _strict_mask_bool(const cv::Mat& mask);

// Smallest informative-pixel count for an eroded support of n pixels.
std::int64_t informative_minimum(std::int64_t eroded_pixels);
// valid AND (any unit plane > 0.12 OR any gradient plane > 0.075), in float.
cv::Mat informative_pixels(const cv::Mat& valid, const cv::Mat& norm_a, const cv::Mat& norm_b,
                           const cv::Mat& gradient_a, const cv::Mat& gradient_b);
// The record of the four measured signals under the mode's rule.
DenseEvidence decide(double gradient_correlation, double edge_overlap,
                     double residual_similarity, double signal_overlap, double coverage,
                     Mode mode);

// Geometry re-check. Mapped boxes are (min x, min y, max x, max y).
using MappedBox = std::array<double, 4>;
struct GeometrySupport {
  cv::Matx33d matrix;  // B onto A, bottom-right element 1
  Box box_a;
  Box box_b;
};
std::optional<GeometrySupport> _verified_geometry_support(const GeometryResult& geometry,
                                                          cv::Size shape_a, cv::Size shape_b,
                                                          Mode mode);
std::optional<Box> _valid_box(const Box& value, cv::Size shape);
std::optional<MappedBox> _map_box(const Box& box, const cv::Matx33d& matrix);
double _box_overlap(const Box& box_a, const MappedBox& box_b);

// Aligned pair and joint support.
struct Prepared {
  cv::Mat image_a;    // CV_8UC3; shares the caller's pixels when rgb_a was 8-bit (read only)
  cv::Mat aligned_b;  // CV_8UC3, B warped onto A's grid
  cv::Mat valid;      // joint support
};
std::optional<Prepared> _prepare(const cv::Mat& rgb_a, const cv::Mat& rgb_b,
                                 const GeometryResult& geometry, const cv::Mat& mask_a,
                                 const cv::Mat& mask_b, Mode mode);
// A real-valued image as 8 bits: clipped to 0..255, fractions truncated.
cv::Mat to_8bit(const cv::Mat& rgb);
cv::Mat _erode_support(const cv::Mat& valid);
cv::Mat _isolate_to_support(const cv::Mat& rgb, const cv::Mat& valid);

// Runs `step`; an OpenCV error becomes nothing, except running out of memory,
// which is passed on like every other exception.
template <class Step>
auto refuse_on_opencv_error(Step&& step) -> std::optional<decltype(step())> {
  try {
    return step();
  } catch (const cv::Exception& error) {
    if (error.code == cv::Error::StsNoMem) throw;
    return std::nullopt;
  }
}

// Gray (CV_8UC1), unit (CV_32FC1, 0..1) and gradient (CV_32FC1, 0..1) planes.
cv::Mat _clahe_gray(const cv::Mat& rgb);
cv::Mat _robust_unit(const cv::Mat& gray, const cv::Mat& valid);
cv::Mat _gradient(const cv::Mat& unit);

// The four signals.
double _correlation(const cv::Mat& first, const cv::Mat& second, const cv::Mat& support);
double _tolerant_edge_overlap(const cv::Mat& first, const cv::Mat& second,
                              const cv::Mat& support);
double _robust_residual_similarity(const cv::Mat& first, const cv::Mat& second,
                                   const cv::Mat& support);
cv::Mat _channel_signal(const cv::Mat& channel, const cv::Mat& valid);
double _channel_signal_overlap(const cv::Mat& first, const cv::Mat& second,
                               const cv::Mat& valid);

// Annotation-only test: true when the bright ink of `gray` on `valid` is only
// glyph rows, short labels, edge bars or an incomplete dot layout.
bool _annotation_only(const cv::Mat& gray, const cv::Mat& valid);

// Outline measures of one ink component.
struct ComponentEvidence {
  bool is_bar = false;
  double solidity = 0.0;
  int hole_count = 0;
  double orientation = 0.0;  // degrees in [0, 90)
  double circularity = 0.0;
  int deep_concavities = 0;
  double axis_ratio = 0.0;
  double annularity = 0.0;
  friend bool operator==(const ComponentEvidence&, const ComponentEvidence&) = default;
};
// `component` is a 0/1 plane of the component; `offset` is the position of
// that plane inside the plane the component was found in (a crop to the
// component's box measures exactly what the whole plane would).
ComponentEvidence _component_shape(const cv::Mat& component, int reference,
                                   cv::Point offset = {0, 0});

// (complete lattice, regular but incomplete layout) of the candidates.
std::pair<bool, bool> _repeated_population_grid_evidence(const std::vector<bool>& candidates,
                                                         std::span<const double> centres_x,
                                                         std::span<const double> centres_y,
                                                         std::span<const double> widths,
                                                         std::span<const double> heights);
// Greedy grouping of coordinates in increasing order: (label per value, group means).
std::pair<std::vector<int>, std::vector<double>> _cluster_axis_positions(
    std::span<const double> values, double tolerance);
bool _regular_axis_spacing(std::span<const double> centres);

// Order statistics of 8-bit values given as a 256-bin histogram of n values.
using Histogram = std::array<std::int64_t, 256>;
Histogram support_histogram(const cv::Mat& plane, const cv::Mat& valid);
double histogram_percentile(const Histogram& histogram, std::int64_t n, double p);
double histogram_median(const Histogram& histogram, std::int64_t n);

}  // namespace dense

}  // namespace korvel::matching
