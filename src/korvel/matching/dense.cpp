// Dense confirmation: the entry, its input checks and decision, the re-check
// of the geometric model and the aligned pair with its joint support.
#include "korvel/features/byte_counts.hpp"
#include "korvel/features/pixels.hpp"
#include "korvel/matching/dense_internal.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/wording.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace korvel::matching {
namespace dense {

namespace {

bool is_accuracy(Mode mode) { return mode == Mode::kAccuracy; }

// Calls `visit(double)` for every element of a single- or multi-channel plane
// of any real depth until it returns false; answers whether all passed.
template <class Visit>
bool all_values(const cv::Mat& plane, Visit visit) {
  // This copies the matrix header and not the pixels. The half-float conversion allocates a new
  // buffer for the local header, so the caller's plane is never written.
  cv::Mat source = plane;
  if (source.depth() == CV_16F) source.convertTo(source, CV_32F);  // exact
  // Channels are interleaved, so a row is walked as cols x channels plain numbers. Each row is
  // fetched through ptr(y), which keeps the walk right for a region cut out of a larger matrix
  // whose rows are not adjacent.
  const int row_length = source.cols * source.channels();
  for (int y = 0; y < source.rows; ++y) {
    const uchar* row = source.ptr(y);
    for (int i = 0; i < row_length; ++i) {
      double v = 0.0;
      switch (source.depth()) {
        case CV_8U: v = reinterpret_cast<const std::uint8_t*>(row)[i]; break;
        case CV_8S: v = reinterpret_cast<const std::int8_t*>(row)[i]; break;
        case CV_16U: v = reinterpret_cast<const std::uint16_t*>(row)[i]; break;
        case CV_16S: v = reinterpret_cast<const std::int16_t*>(row)[i]; break;
        case CV_32S: v = reinterpret_cast<const std::int32_t*>(row)[i]; break;
        case CV_32F: v = reinterpret_cast<const float*>(row)[i]; break;
        case CV_64F: v = reinterpret_cast<const double*>(row)[i]; break;
        default: return false;
      }
      if (!visit(v)) return false;
    }
  }
  // A plane without elements also ends here and counts as passed; callers that need content must
  // check the size themselves.
  return true;
}

// The list must stay in step with the switch in all_values, where CV_16F needs no case because it
// has already become CV_32F.
bool real_depth(int depth) {
  switch (depth) {
    case CV_8U: case CV_8S: case CV_16U: case CV_16S: case CV_32S:
    case CV_16F: case CV_32F: case CV_64F:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returned whenever _prepare refuses its input, whichever check failed. The last field is left
// out, so the code keeps its default of kOther, as it does in _failure.
const DenseEvidence EMPTY{0.0, 0.0, 0.0, 0.0, 0.0, false, "invalid-input"};

DenseEvidence _failure(const std::string& reason, double coverage) {
  return DenseEvidence{0.0, 0.0, 0.0, 0.0, coverage, false, reason};
}

// Integer depths cannot hold NaN or infinity, so the scan over all values is spent on
// floating-point pictures alone.
bool _valid_rgb(const cv::Mat& value) {
  if (value.dims != 2 || value.channels() != 3 || !real_depth(value.depth())) return false;
  const int depth = value.depth();
  if (depth != CV_16F && depth != CV_32F && depth != CV_64F) return true;
  return all_values(value, [](double v) { return std::isfinite(v); });
}

// One value other than 0 or 1 refuses the whole mask: a 0/255 mask is rejected, not reinterpreted,
// and a NaN fails both comparisons.
bool _valid_mask(const cv::Mat& value, cv::Size shape) {
  if (value.dims != 2 || value.channels() != 1 || value.size() != shape) return false;
  if (!real_depth(value.depth())) return false;
  return all_values(value, [](double v) { return v == 0.0 || v == 1.0; });
}

// Comparing yields 255 or 0 and the final & 1 turns that into 1 or 0, the form in which the masks
// are later combined bit by bit. The result is a fresh matrix that the caller may modify.
cv::Mat _strict_mask_bool(const cv::Mat& mask) {
  cv::Mat source = mask;
  if (source.depth() == CV_16F) source.convertTo(source, CV_32F);  // exact
  cv::Mat out;
  cv::compare(source, cv::Scalar(1), out, cv::CMP_EQ);
  return out & 1;
}

// At least 1.8 percent of the eroded support must carry structure, but never fewer than 64 pixels:
// 20030 pixels give 360.54 and so 360, while 3000 give 54 and are raised to 64.
std::int64_t informative_minimum(std::int64_t eroded_pixels) {
  const double product = static_cast<double>(eroded_pixels) * 0.018;
  return std::max<std::int64_t>(64, static_cast<std::int64_t>(std::trunc(product)));
}

// A supported pixel counts as soon as one of the four planes exceeds its limit. Structure present
// in just one picture therefore enters the comparison too, instead of being left out where the two
// disagree.
cv::Mat informative_pixels(const cv::Mat& valid, const cv::Mat& norm_a, const cv::Mat& norm_b,
                           const cv::Mat& gradient_a, const cv::Mat& gradient_b) {
  cv::Mat out(valid.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < valid.rows; ++y) {
    const uchar* v = valid.ptr<uchar>(y);
    const float* na = norm_a.ptr<float>(y);
    const float* nb = norm_b.ptr<float>(y);
    const float* ga = gradient_a.ptr<float>(y);
    const float* gb = gradient_b.ptr<float>(y);
    uchar* o = out.ptr<uchar>(y);
    for (int x = 0; x < valid.cols; ++x) {
      // Float planes meet float constants: 0.075 as a double would let the
      // float nearest to it count.
      o[x] = (v[x] != 0 && (na[x] > 0.12f || nb[x] > 0.12f || ga[x] > 0.075f || gb[x] > 0.075f))
                 ? 1
                 : 0;
    }
  }
  return out;
}

// Counts how many of the four scores reach their limits. Scores of 0.75, 0.60, 0.50 and 0.60 give
// three, because 0.50 misses 0.65: accuracy mode then passes the pair, while balanced mode needs
// two and marks it for review with `passed` still false.
DenseEvidence decide(double gradient_correlation, double edge_overlap,
                     double residual_similarity, double signal_overlap, double coverage,
                     Mode mode) {
  // A NaN compares false and so never counts.
  const int strong = int(gradient_correlation >= 0.7) + int(edge_overlap >= 0.58) +
                     int(residual_similarity >= 0.65) + int(signal_overlap >= 0.55);
  // This is the answer when too few scores are strong; the branches below overwrite the reason and
  // the code together so that the two stay in agreement.
  DenseEvidence record{gradient_correlation, edge_overlap, residual_similarity, signal_overlap,
                       coverage, false, "structural-signals"};
  if (is_accuracy(mode)) {
    if (strong >= 3) {
      record.passed = true;
      record.code = wording::Reason::kAccuracyConfirmed;
      record.reason = wording::reason_code(record.code);
    }
  } else if (strong >= 2) {
    record.code = wording::Reason::kBalancedReview;
    record.reason = wording::reason_code(record.code);
  }
  return record;
}

// ---------------------------------------------------------------- re-check

std::optional<Box> _valid_box(const Box& value, cv::Size shape) {
  // Boxes are half-open, so x2 may equal the width and y2 the height. A box that gets through can
  // be used directly as a cv::Rect on its picture, which _prepare relies on when it fills the box
  // masks.
  const int width = shape.width;
  const int height = shape.height;
  if (!(0 <= value.x1 && value.x1 < value.x2 && value.x2 <= width)) return std::nullopt;
  if (!(0 <= value.y1 && value.y1 < value.y2 && value.y2 <= height)) return std::nullopt;
  if (value.area() < 64) return std::nullopt;
  return value;
}

// The result is the upright rectangle around the four mapped corners, ordered left, top, right,
// bottom, so a rotation makes it larger than the mapped shape itself. Corners are enough: w is
// linear, so once it is positive at all four it is positive across the box.
std::optional<MappedBox> _map_box(const Box& box, const cv::Matx33d& matrix) {
  const std::vector<cv::Point2d> points{{double(box.x1), double(box.y1)},
                                        {double(box.x2), double(box.y1)},
                                        {double(box.x2), double(box.y2)},
                                        {double(box.x1), double(box.y2)}};
  // A corner on or behind the horizon has no image: the mapping routine would
  // silently put it at (0, 0) or mirror it, so such a box is refused here.
  for (const auto& p : points) {
    const double w = matrix(2, 0) * p.x + matrix(2, 1) * p.y + matrix(2, 2);
    // Written as a negated comparison so that a NaN is refused as well.
    if (!(w > FLT_EPSILON)) return std::nullopt;
  }
  const auto mapped = refuse_on_opencv_error([&] {
    std::vector<cv::Point2d> out;
    cv::perspectiveTransform(points, out, cv::Mat(matrix));
    return out;
  });
  if (!mapped) return std::nullopt;
  MappedBox result{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
  for (const auto& p : *mapped) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    result[0] = std::min(result[0], p.x);
    result[1] = std::min(result[1], p.y);
    result[2] = std::max(result[2], p.x);
    result[3] = std::max(result[3], p.y);
  }
  return result;
}

// Divides the shared area by the smaller of the two areas, not by their union, so a small box
// lying wholly inside a large one scores 1. For a 100 x 100 box and an equal one shifted by 50
// pixels the result is 5000 / 10000 = 0.5. The floor of 1 avoids a division by zero when the
// mapped box has collapsed.
double _box_overlap(const Box& box_a, const MappedBox& box_b) {
  const double x1 = std::max(double(box_a.x1), box_b[0]);
  const double y1 = std::max(double(box_a.y1), box_b[1]);
  const double x2 = std::min(double(box_a.x2), box_b[2]);
  const double y2 = std::min(double(box_a.y2), box_b[3]);
  const double intersection = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
  const double area_a = static_cast<double>(box_a.area());
  const double area_b = std::max(0.0, box_b[2] - box_b[0]) * std::max(0.0, box_b[3] - box_b[1]);
  return intersection / std::max(1.0, std::min(area_a, area_b));
}

namespace {

std::optional<cv::Matx33d> checked_matrix(const Matrix3& value) {
  cv::Matx33d matrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(value[r][c])) return std::nullopt;
      matrix(r, c) = value[r][c];
    }
  }
  // The bottom right entry is the divisor in scaled(), so a value at or near zero must be refused
  // before that call.
  if (!(std::abs(matrix(2, 2)) >= 1e-12)) return std::nullopt;
  return matrix;
}

// A homography is defined up to a factor. Dividing by the corner entry brings both directions to
// the same scale, without which their products could not be compared with the identity.
cv::Matx33d scaled(const cv::Matx33d& matrix) {
  const double corner = matrix(2, 2);
  cv::Matx33d out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = matrix(r, c) / corner;
  return out;
}

// Rejects matrices that lose a dimension or magnify rounding errors too far. The rank test is
// relative to the largest singular value, and the ratio of largest to smallest may then reach 1e8.
// A pure shift by t pixels has a ratio of about t squared, so 1000 pixels give roughly 1e6 and
// pass.
bool well_conditioned(const cv::Matx33d& matrix) {
  cv::Mat singular;
  cv::SVD::compute(cv::Mat(matrix), singular, cv::SVD::NO_UV);
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < singular.rows; ++i) {
    largest = std::max(largest, singular.at<double>(i));
    smallest = std::min(smallest, singular.at<double>(i));
  }
  const double tolerance = largest * 3.0 * std::ldexp(1.0, -52);
  int rank = 0;
  for (int i = 0; i < singular.rows; ++i) rank += singular.at<double>(i) > tolerance ? 1 : 0;
  if (rank < 3) return false;
  const double condition =
      smallest == 0.0 ? std::numeric_limits<double>::infinity() : largest / smallest;
  return condition <= 1e8;
}

double identity_deviation(const cv::Matx33d& product) {
  double deviation = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      deviation = std::max(deviation, std::abs(product(r, c) - (r == c ? 1.0 : 0.0)));
  return deviation;
}

}  // namespace

// Nothing in the geometry record is taken on trust here: both matrices, their agreement, the
// statistics and the boxes are tested again, and the first failure ends the check. The matrix
// handed back is the scaled one from B to A, the direction in which _prepare warps.
std::optional<GeometrySupport> _verified_geometry_support(const GeometryResult& geometry,
                                                          cv::Size shape_a, cv::Size shape_b,
                                                          Mode mode) {
  const auto raw_ab = checked_matrix(geometry.matrix_ab);
  if (!raw_ab) return std::nullopt;
  const auto raw_ba = checked_matrix(geometry.matrix_ba);
  if (!raw_ba) return std::nullopt;
  const cv::Matx33d matrix_ab = scaled(*raw_ab);
  const cv::Matx33d matrix_ba = scaled(*raw_ba);
  if (!well_conditioned(matrix_ab) || !well_conditioned(matrix_ba)) return std::nullopt;

  // The products are compared as they are: exact inverses whose bottom rows are
  // not (0, 0, 1) give c * identity and pass only when c is close to 1.
  const double deviation = std::max(identity_deviation(matrix_ba * matrix_ab),
                                    identity_deviation(matrix_ab * matrix_ba));
  // The limit applies to each entry alike. In the last column the entries are shifts in pixels, so
  // a round trip that misses by more than 0.015 pixel there is already refused.
  if (deviation > 0.015) return std::nullopt;

  const ModeGates& gates = mode_gates(mode);

  // These four must be finite before the gates are applied, because a NaN compares false with each
  // limit and would otherwise slip through.
  for (double statistic : {geometry.coverage, geometry.inlier_ratio, geometry.median_error,
                           geometry.cycle_error}) {
    if (!std::isfinite(statistic)) return std::nullopt;
  }
  const bool below_minimum = geometry.inlier_count < gates.min_inliers ||
                             geometry.coverage < gates.min_coverage ||
                             geometry.dispersion < gates.min_dispersion ||
                             geometry.inlier_ratio < gates.min_inlier_ratio ||
                             geometry.median_error > gates.max_median_error ||
                             geometry.cycle_error > gates.max_cycle_error;
  if (below_minimum) return std::nullopt;

  const auto box_a = _valid_box(geometry.box_a, shape_a);
  const auto box_b = _valid_box(geometry.box_b, shape_b);
  if (!box_a || !box_b) return std::nullopt;
  // Box B is carried onto A's grid and must cover box A by at least 0.35 of the smaller area. This
  // catches a record whose boxes do not belong to its matrices.
  const auto mapped_b = _map_box(*box_b, matrix_ba);
  if (!mapped_b) return std::nullopt;
  if (_box_overlap(*box_a, *mapped_b) < 0.35) return std::nullopt;
  return GeometrySupport{matrix_ba, *box_a, *box_b};
}

// ---------------------------------------------------------------- aligned pair

cv::Mat to_8bit(const cv::Mat& rgb) { return rgb.depth() == CV_8U ? rgb.clone() : features::clip_to_8bit(rgb); }

// Produces A, the warped B and their joint support, all on A's pixel grid. A failed check or a
// failed warp gives nothing, which confirm_dense reports as EMPTY.
std::optional<Prepared> _prepare(const cv::Mat& rgb_a, const cv::Mat& rgb_b,
                                 const GeometryResult& geometry, const cv::Mat& mask_a,
                                 const cv::Mat& mask_b, Mode mode) {
  if (!_valid_rgb(rgb_a) || !_valid_rgb(rgb_b)) return std::nullopt;
  if (std::min(rgb_a.rows, rgb_a.cols) < 24) return std::nullopt;
  if (std::min(rgb_b.rows, rgb_b.cols) < 24) return std::nullopt;
  if (!_valid_mask(mask_a, rgb_a.size()) || !_valid_mask(mask_b, rgb_b.size()))
    return std::nullopt;
  const auto support = _verified_geometry_support(geometry, rgb_a.size(), rgb_b.size(), mode);
  if (!support) return std::nullopt;

  Prepared prepared;
  // 8-bit inputs are only read: they are used as they are, not copied.
  prepared.image_a = features::clip_to_8bit(rgb_a);
  const cv::Mat image_b = features::clip_to_8bit(rgb_b);
  const cv::Size grid = prepared.image_a.size();
  const cv::Mat matrix(support->matrix);
  const Box& box_a = support->box_a;
  const Box& box_b = support->box_b;

  cv::Mat aligned_mask_b;
  cv::Mat aligned_box_b;
  // The matrix is the forward map from B to A, and OpenCV inverts it for sampling. Colours are
  // interpolated, but both masks use nearest neighbour so that they stay 0 or 1. Pixels of A that
  // fall outside B become 0 in the warped masks and so drop out of the support.
  const auto warped = refuse_on_opencv_error([&] {
    cv::warpPerspective(image_b, prepared.aligned_b, matrix, grid, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar());
    cv::warpPerspective(_strict_mask_bool(mask_b), aligned_mask_b, matrix, grid,
                        cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
    cv::Mat box_b_mask(image_b.size(), CV_8UC1, cv::Scalar(0));
    box_b_mask(cv::Rect(box_b.x1, box_b.y1, box_b.width(), box_b.height())).setTo(1);
    cv::warpPerspective(box_b_mask, aligned_box_b, matrix, grid, cv::INTER_NEAREST,
                        cv::BORDER_CONSTANT, cv::Scalar());
    return true;
  });
  if (!warped) return std::nullopt;

  cv::Mat box_a_mask(grid, CV_8UC1, cv::Scalar(0));
  box_a_mask(cv::Rect(box_a.x1, box_a.y1, box_a.width(), box_a.height())).setTo(1);
  // A pixel is supported when all four agree: A's mask, B's warped mask, box A and B's warped box.
  // The in-place steps work on the copy made by _strict_mask_bool, not on the caller's mask.
  cv::Mat valid = _strict_mask_bool(mask_a);
  valid &= (aligned_mask_b != 0) & 1;
  valid &= box_a_mask;
  valid &= (aligned_box_b != 0) & 1;
  prepared.valid = valid;
  return prepared;
}

// Removes a one-pixel rim, where interpolation mixes colours from beyond the support and
// neighbourhoods reach outside it: a free-standing 10 x 10 block shrinks to 8 x 8. With OpenCV's
// default border the edge of the plane itself does not erode. Planes under 5 pixels on a side give
// an empty support.
cv::Mat _erode_support(const cv::Mat& valid) {
  if (std::min(valid.rows, valid.cols) < 5) return cv::Mat::zeros(valid.size(), CV_8UC1);
  cv::Mat eroded;
  cv::erode((valid != 0) & 1, eroded, cv::Mat::ones(3, 3, CV_8UC1));
  return (eroded != 0) & 1;
}

// ---------------------------------------------------------------- order statistics

Histogram support_histogram(const cv::Mat& plane, const cv::Mat& valid) { return features::byte_counts(plane, valid); }

double histogram_percentile(const Histogram& histogram, std::int64_t n, double p) {
  return util::histogram_percentile(histogram, 0, n, p);
}

double histogram_median(const Histogram& histogram, std::int64_t n) {
  return util::histogram_median(histogram, 0, n);
}

// Paints everything outside the support with the per-channel median of the inside. Content there
// would otherwise leak into the contrast and gradient steps, and a flat black fill could raise a
// strong false edge along the rim.
cv::Mat _isolate_to_support(const cv::Mat& rgb, const cv::Mat& valid) {
  const std::int64_t n = cv::countNonZero(valid);
  if (n == 0) return cv::Mat::zeros(rgb.size(), rgb.type());
  // The channel histograms are read from the interleaved pixels, so the image
  // is copied only once (into the result).
  const std::vector<Histogram> histograms = features::channel_byte_counts(rgb, valid);
  // The clone matters because the input may share its pixels with the caller's 8-bit picture,
  // which must not be painted over.
  cv::Mat result = rgb.clone();
  std::array<uchar, 3> fill{};
  for (int c = 0; c < 3; ++c) {
    const double middle = histogram_median(histograms[c], n);
    fill[c] = static_cast<uchar>(std::trunc(middle));
  }
  for (int y = 0; y < result.rows; ++y) {
    cv::Vec3b* row = result.ptr<cv::Vec3b>(y);
    const uchar* v = valid.ptr<uchar>(y);
    for (int x = 0; x < result.cols; ++x)
      if (!v[x]) row[x] = cv::Vec3b(fill[0], fill[1], fill[2]);
  }
  return result;
}

}  // namespace dense

// ---------------------------------------------------------------- entry

DenseEvidence confirm_dense(const cv::Mat& rgb_a, const cv::Mat& rgb_b,
                            const GeometryResult& geometry, const cv::Mat& mask_a,
                            const cv::Mat& mask_b, Mode mode) {
  using namespace dense;
  // The mode has to be checked first, since _prepare goes on to look up the gates for it.
  if (!wording::known_mode(mode)) return _failure("invalid-mode");
  const auto prepared = _prepare(rgb_a, rgb_b, geometry, mask_a, mask_b, mode);
  if (!prepared) return EMPTY;

  const cv::Mat& raw_valid = prepared->valid;
  const std::int64_t joint = cv::countNonZero(raw_valid);
  // Measured against the whole of A and before erosion. For a picture of 1000 x 1000 pixels,
  // accuracy mode needs 80000 joint pixels and balanced mode 35000.
  const double coverage = static_cast<double>(joint) / static_cast<double>(raw_valid.total());
  if (joint == 0) return _failure("empty-mask", 0.0);
  const double minimum_coverage = mode == Mode::kAccuracy ? 0.08 : 0.035;
  if (coverage < minimum_coverage) return _failure("low-coverage", coverage);

  const cv::Mat valid = _erode_support(raw_valid);
  const std::int64_t eroded = cv::countNonZero(valid);
  if (eroded == 0) return _failure("insufficient-structure", coverage);

  // Both pictures are filled using the same eroded support, so the outline of that support lies in
  // the same place in each.
  const cv::Mat image_a = _isolate_to_support(prepared->image_a, valid);
  const cv::Mat aligned_b = _isolate_to_support(prepared->aligned_b, valid);
  const cv::Mat gray_a = _clahe_gray(image_a);
  const cv::Mat gray_b = _clahe_gray(aligned_b);
  // Both pictures must look like annotation to be refused; one with real content is enough to go
  // on.
  if (_annotation_only(gray_a, valid) && _annotation_only(gray_b, valid))
    return _failure("annotation-only", coverage);

  const cv::Mat norm_a = _robust_unit(gray_a, valid);
  const cv::Mat norm_b = _robust_unit(gray_b, valid);
  const cv::Mat gradient_a = _gradient(norm_a);
  const cv::Mat gradient_b = _gradient(norm_b);
  const cv::Mat informative = informative_pixels(valid, norm_a, norm_b, gradient_a, gradient_b);
  if (cv::countNonZero(informative) < informative_minimum(eroded))
    return _failure("insufficient-structure", coverage);

  // The first three scores are taken on informative pixels, since flat background would dilute
  // them. The channel overlap works on the colour pictures and uses the whole eroded support.
  const double gradient_correlation = _correlation(gradient_a, gradient_b, informative);
  const double edge_overlap = _tolerant_edge_overlap(gradient_a, gradient_b, informative);
  const double residual_similarity = _robust_residual_similarity(norm_a, norm_b, informative);
  const double signal_overlap = _channel_signal_overlap(image_a, aligned_b, valid);
  return decide(gradient_correlation, edge_overlap, residual_similarity, signal_overlap, coverage,
                mode);
}

}  // namespace korvel::matching
