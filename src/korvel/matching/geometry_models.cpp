// Model verification: the spatial and diversity measures of the inliers, the
// homography sanity checks, model estimation and its gates, and the selection
// of non-overlapping results.
#include "korvel/matching/geometry_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/descriptor_search.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/sha256.hpp"

namespace korvel::matching {
namespace geometry {

namespace {

// The model travels as a string: _estimate picks its estimator by it, _verify_model stores it in
// the result, and the selection steps at the end compare against these same two constants.
constexpr const char* kAffine = "affine";
constexpr const char* kHomography = "homography";

// r = value mod 360, in [0, 360), single precision.
float mod360(float value) {
  float r = std::fmod(value, 360.0f);
  // std::fmod keeps the sign of its first argument, so -30 stays -30 and has to be lifted to 330.
  if (r < 0.0f) r += 360.0f;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inlier spatial measures

namespace {

// The share of the image that the convex hull of the points takes up. Fewer than three points
// enclose no area and give 0, as do points on one line. The lower limit of 1 on the image area
// keeps an empty shape from dividing by zero.
double hull_fraction(std::span<const cv::Point2f> points, Shape shape) {
  if (points.size() < 3) return 0.0;
  std::vector<cv::Point2f> input(points.begin(), points.end());
  std::vector<cv::Point2f> hull;
  cv::convexHull(input, hull);
  const double area = cv::contourArea(hull);
  const double image_area = static_cast<double>(shape.height) * static_cast<double>(shape.width);
  return area / std::max(1.0, image_area);
}

// Splits a side into thirds and gives 0, 1 or 2: with side 300, coordinate 150 gives 150 * 3 / 300
// = 1.5 and so cell 1. Coordinates outside the image fall into the nearest outer cell.
int grid_cell(float coordinate, double side) {
  const float divisor = static_cast<float>(std::max(1.0, side));
  const float quotient = (coordinate * 3.0f) / divisor;
  // Written as a negated comparison so that NaN also lands in cell 0 and never reaches the integer
  // cast.
  if (!(quotient > 0.0f)) return 0;
  if (quotient >= 2.0f) return 2;
  return static_cast<int>(quotient);
}

// Point i of one span belongs to point i of the other. Callers index both with one counter, so a
// length mismatch must stop them before they read past the shorter span.
void require_parallel(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target) {
  if (source.size() != target.size()) throw std::invalid_argument("source and target differ in length");
}

}  // namespace

// Takes the weaker side, so that points spread widely over one image cannot make up for a tight
// clump in the other.
double _coverage(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target, Shape shape_a,
                 Shape shape_b) {
  require_parallel(source, target);
  return std::min(hull_fraction(source, shape_a), hull_fraction(target, shape_b));
}

// Counts the occupied cells of a 3 by 3 grid: 0 for no points, at most 9. Points that share a cell
// add nothing, so the count shows spread rather than quantity.
int _grid_dispersion(std::span<const cv::Point2f> points, double height, double width) {
  std::set<std::pair<int, int>> cells;
  for (const auto& p : points) cells.emplace(grid_cell(p.x, width), grid_cell(p.y, height));
  return static_cast<int>(cells.size());
}

// Greedy clustering in input order: a pair joins an earlier representative only when it is near it
// in both images, otherwise it becomes a representative itself. The count can therefore depend on
// the order of the pairs.
int _independent_cluster_count(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                               Shape shape_a, Shape shape_b) {
  require_parallel(source, target);
  // The radius follows the shorter side: 800 by 1000 gives 800 * 0.045 = 36 pixels. Below a
  // shorter side of about 311 pixels the minimum of 14 takes over.
  const float radius_a = static_cast<float>(std::max(14.0, std::min(shape_a.height, shape_a.width) * 0.045));
  const float radius_b = static_cast<float>(std::max(14.0, std::min(shape_b.height, shape_b.width) * 0.045));
  std::vector<std::pair<cv::Point2f, cv::Point2f>> representatives;
  auto distance = [](cv::Point2f p, cv::Point2f q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
  };
  for (std::size_t i = 0; i < source.size(); ++i) {
    bool covered = false;
    for (const auto& [old_a, old_b] : representatives) {
      if (distance(source[i], old_a) < radius_a && distance(target[i], old_b) < radius_b) {
        covered = true;
        break;
      }
    }
    if (!covered) representatives.emplace_back(source[i], target[i]);
  }
  return static_cast<int>(representatives.size());
}

// ---------------------------------------------------------------------------
// Feature diversity

double _circular_concentration(std::span<const float> angles) {
  // Treats each angle as a unit vector and returns the length of their mean: 1 when all agree, 0
  // for 0 and 180 degrees, about 0.71 for 0 and 90. Working on vectors means that 359 and 1
  // degrees count as close, which a plain average would miss.
  if (angles.empty()) return 0.0;
  const float to_radians = static_cast<float>(CV_PI / 180.0);
  std::complex<float> sum(0.0f, 0.0f);
  for (float angle : angles) sum += std::polar(1.0f, angle * to_radians);
  const std::complex<float> mean = sum / static_cast<float>(angles.size());
  return static_cast<double>(std::abs(mean));
}

// The median distance between all pairs of the first 48 rows at most, which limits the work to 48
// * 47 / 2 = 1128 pairs. Distances are scaled so that descriptor length (Hamming) or magnitude
// (other norms) does not matter, which lets the caller use one threshold for both.
double _descriptor_spread(const cv::Mat& descriptors, int norm) {
  if (descriptors.rows < 3) return 0.0;
  const int rows = std::min(48, descriptors.rows);
  const cv::Mat limited = descriptors.rowRange(0, rows);
  std::vector<double> distances;
  distances.reserve(static_cast<std::size_t>(rows) * (rows - 1) / 2);
  if (norm == cv::NORM_HAMMING) {
    // Dividing by the descriptor's bit count turns the Hamming distance into a share from 0 to 1:
    // a row of 32 bytes has 256 bits.
    const double bits = std::max(1.0, 8.0 * static_cast<double>(limited.cols * limited.elemSize()));
    for (int i = 0; i < rows; ++i)
      for (int j = i + 1; j < rows; ++j)
        distances.push_back(cv::norm(limited.row(i), limited.row(j), cv::NORM_HAMMING) / bits);
  } else {
    cv::Mat values;
    limited.convertTo(values, CV_32F);
    // One channel and one row per descriptor, so that the loops below can walk plain floats. The
    // rows are normalised in place, which is done on a copy to leave the caller's matrix as it
    // was.
    values = values.reshape(1, rows).clone();
    for (int i = 0; i < rows; ++i) {
      float* row = values.ptr<float>(i);
      float length_sq = 0.0f;
      for (int k = 0; k < values.cols; ++k) length_sq += row[k] * row[k];
      // The lower limit lets an all-zero descriptor stay zero instead of becoming NaN.
      const float length = std::max(std::sqrt(length_sq), 1e-06f);
      for (int k = 0; k < values.cols; ++k) row[k] /= length;
    }
    for (int i = 0; i < rows; ++i) {
      const float* a = values.ptr<float>(i);
      for (int j = i + 1; j < rows; ++j) {
        const float* b = values.ptr<float>(j);
        float sum = 0.0f;
        for (int k = 0; k < values.cols; ++k) {
          const float d = a[k] - b[k];
          sum += d * d;
        }
        distances.push_back(static_cast<double>(std::sqrt(sum)));
      }
    }
  }
  return util::median(std::span<const double>(distances));
}

// Asks two opposite things of the inliers: the features must vary in angle, scale and descriptor
// within each image, yet the change from A to B must be consistent across the pairs. Repeated
// texture tends to fail the first, chance matches the second. Too few inliers or an index outside
// its bank count as a failure, not an error.
bool _feature_diversity(const FeatureBank& bank_a, const FeatureBank& bank_b, const std::vector<cv::DMatch>& matches,
                        const std::vector<bool>& inliers, Mode mode) {
  if (inliers.size() != matches.size()) throw std::invalid_argument("inlier mask and matches differ in length");
  std::vector<cv::DMatch> selected;
  for (std::size_t i = 0; i < matches.size(); ++i)
    if (inliers[i]) selected.push_back(matches[i]);
  if (selected.size() < 4) return false;
  // A match that names no row of its bank cannot be measured.
  for (const auto& m : selected) {
    if (m.queryIdx < 0 || m.queryIdx >= bank_a.descriptors.rows || m.queryIdx >= bank_a.scales.rows ||
        m.queryIdx >= bank_a.angles.rows)
      return false;
    if (m.trainIdx < 0 || m.trainIdx >= bank_b.descriptors.rows || m.trainIdx >= bank_b.scales.rows ||
        m.trainIdx >= bank_b.angles.rows)
      return false;
  }
  const int n = static_cast<int>(selected.size());
  cv::Mat descriptors_a(n, bank_a.descriptors.cols, bank_a.descriptors.type());
  cv::Mat descriptors_b(n, bank_b.descriptors.cols, bank_b.descriptors.type());
  std::vector<float> scales_a(n), scales_b(n), angles_a(n), angles_b(n);
  for (int i = 0; i < n; ++i) {
    const auto& m = selected[i];
    // Row i of the gathered matrices belongs to selected match i. copyTo writes through the
    // temporary row header because its size and type already match, so the matrices must be
    // allocated with the bank's own column count and type.
    bank_a.descriptors.row(m.queryIdx).copyTo(descriptors_a.row(i));
    bank_b.descriptors.row(m.trainIdx).copyTo(descriptors_b.row(i));
    scales_a[i] = bank_a.scales.at<float>(m.queryIdx);
    scales_b[i] = bank_b.scales.at<float>(m.trainIdx);
    angles_a[i] = bank_a.angles.at<float>(m.queryIdx);
    angles_b[i] = bank_b.angles.at<float>(m.trainIdx);
  }
  // Counted in bins of 45 degrees; accuracy mode asks for one more distinct direction than the
  // other modes.
  const std::size_t minimum_angle_bins = mode == Mode::kAccuracy ? 3 : 2;
  auto angle_bins = [](const std::vector<float>& angles) {
    std::set<int> bins;
    // The cap at 7 matters for a tiny negative angle: adding 360 in single precision can round to
    // exactly 360, which would otherwise open a ninth bin.
    for (float a : angles) bins.insert(std::min(7, static_cast<int>(mod360(a) / 45.0f)));
    return bins;
  };
  auto scale_bins = [](const std::vector<float>& scales) {
    std::set<std::int64_t> bins;
    // Two bins per doubling of scale: 4 falls into bin 4 and 8 into bin 6. The minimum of 0.25
    // keeps the logarithm finite for a zero scale.
    for (float s : scales) bins.insert(util::round_half_even(2.0f * std::log2(std::max(s, 0.25f))));
    return bins;
  };
  if (std::min(angle_bins(angles_a).size(), angle_bins(angles_b).size()) < minimum_angle_bins) return false;
  if (std::min(scale_bins(scales_a).size(), scale_bins(scales_b).size()) < 2) return false;

  std::vector<float> differences(n), sums(n), log_ratio(n);
  for (int i = 0; i < n; ++i) {
    // Under a pure rotation, angle_b - angle_a is the same for each pair; under a mirroring,
    // angle_b + angle_a is. Both are collected because it is not known beforehand which one
    // applies. For example 10 to 40 and 100 to 130 share the difference 30, while their sums, 50
    // and 230, point in opposite directions.
    differences[i] = mod360(angles_b[i] - angles_a[i]);
    sums[i] = mod360(angles_b[i] + angles_a[i]);
    log_ratio[i] = std::log(std::max(scales_b[i], 0.25f) / std::max(scales_a[i], 0.25f));
  }
  const double rotation_concentration = _circular_concentration(differences);
  const double reflection_concentration = _circular_concentration(sums);
  const float centre = util::median(std::span<const float>(log_ratio));
  std::vector<float> deviations(n);
  // The median absolute deviation from the median log ratio: a common zoom shifts all ratios alike
  // and cancels out, and a few bad pairs do not move the median much.
  for (int i = 0; i < n; ++i) deviations[i] = std::abs(log_ratio[i] - centre);
  const double scale_residual = static_cast<double>(util::median(std::span<const float>(deviations)));
  // One of the two hypotheses is enough, hence the larger value.
  if (std::max(rotation_concentration, reflection_concentration) < 0.22) return false;
  // A natural logarithm of 0.3 is a factor of about 1.35 around the common zoom.
  if (scale_residual > 0.3) return false;
  // For 256-bit descriptors the median pair has to differ in about 15 bits, since 14 / 256 =
  // 0.0547 is still below the limit.
  if (_descriptor_spread(descriptors_a, bank_a.norm) < 0.055) return false;
  return _descriptor_spread(descriptors_b, bank_b.norm) >= 0.055;
}

// ---------------------------------------------------------------------------
// Homography sanity

namespace {

// Counts the singular values that stand out from rounding noise. They come sorted from largest to
// smallest, so the first one sets the tolerance. An all-zero matrix gets tolerance 0 and, through
// the strict comparison, rank 0.
int numerical_rank(const cv::Matx33d& m) {
  cv::Mat w;
  cv::SVD::compute(cv::Mat(m), w, cv::SVD::NO_UV);
  const double tolerance = w.at<double>(0) * 3.0 * std::numeric_limits<double>::epsilon();
  int rank = 0;
  for (int i = 0; i < w.rows; ++i)
    if (w.at<double>(i) > tolerance) ++rank;
  return rank;
}

// Largest over smallest singular value. The smallest must not be zero; _safe_homography makes sure
// of that by testing the rank first.
double condition_number(const cv::Matx33d& m) {
  cv::Mat w;
  cv::SVD::compute(cv::Mat(m), w, cv::SVD::NO_UV);
  return w.at<double>(0) / w.at<double>(w.rows - 1);
}

bool matrix_finite(const cv::Matx33d& m) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(m.val[i])) return false;
  return true;
}

cv::Matx33d to_matx(const cv::Mat& m) {
  cv::Mat wide;
  m.convertTo(wide, CV_64F);
  cv::Matx33d out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = wide.at<double>(r, c);
  return out;
}

// NaN entries are passed over, because the comparison inside std::max is false for them. A finite
// result therefore does not prove that the matrix is finite.
double max_abs(const cv::Matx33d& m) {
  double largest = 0.0;
  for (int i = 0; i < 9; ++i) largest = std::max(largest, std::abs(m.val[i]));
  return largest;
}

}  // namespace

// Two segments cross when the ends of each lie on opposite sides of the other. The sign of each
// cross product gives the side.
bool _segments_intersect(cv::Point2d first_a, cv::Point2d first_b, cv::Point2d second_a, cv::Point2d second_b) {
  auto orientation = [](cv::Point2d a, cv::Point2d b, cv::Point2d c) {
    const cv::Point2d first = b - a;
    const cv::Point2d second = c - a;
    return first.x * second.y - first.y * second.x;
  };
  const double values[4] = {orientation(first_a, first_b, second_a), orientation(first_a, first_b, second_b),
                            orientation(second_a, second_b, first_a), orientation(second_a, second_b, first_b)};
  // Strict signs: segments that only touch, or that lie on one line, give a zero product and do
  // not count as crossing.
  return values[0] * values[1] < 0 && values[2] * values[3] < 0;
}

// The area of four corners given in order around the outline. Zero stands for both a degenerate
// shape and unusable input, so a caller that asks for a minimum area refuses both with one test.
double _simple_quadrilateral_area(const cv::Mat& points) {
  if (points.empty() || points.dims != 2 || points.channels() != 1 || points.rows != 4 || points.cols != 2) return 0.0;
  cv::Mat quad;
  widened(points).convertTo(quad, CV_64F);
  if (!cv::checkRange(quad, true)) return 0.0;
  cv::Point2d local[4];
  // Measured from the first corner, so that a small shape far from the origin does not lose its
  // area to cancellation between large products.
  for (int i = 0; i < 4; ++i)
    local[i] = cv::Point2d(quad.at<double>(i, 0) - quad.at<double>(0, 0), quad.at<double>(i, 1) - quad.at<double>(0, 1));
  // Only opposite edges need testing, since neighbouring edges always share a corner. A crossing
  // means a bow tie, whose two halves would cancel in the sum below.
  if (_segments_intersect(local[0], local[1], local[2], local[3]) ||
      _segments_intersect(local[1], local[2], local[3], local[0]))
    return 0.0;
  // The shoelace formula: a 2 by 3 rectangle starting at the origin gives forward 12 and backward
  // 0, so an area of 6. The absolute value at the end makes the direction of travel irrelevant.
  double forward = 0.0, backward = 0.0;
  for (int i = 0; i < 4; ++i) {
    forward += local[i].x * local[(i + 1) % 4].y;
    backward += local[i].y * local[(i + 1) % 4].x;
  }
  const double twice_area = forward - backward;
  if (!std::isfinite(twice_area)) return 0.0;
  return std::abs(twice_area) * 0.5;
}

// Builds the scaling and shift that move the centroid to the origin and make the mean distance
// from it the square root of 2. Corners (0,0), (2,0), (2,2), (0,2) already have that mean
// distance, so they get scale 1 and a shift of -1. Coincident points are kept from dividing by
// zero by the 1e-06 limit.
cv::Matx33d _coordinate_normalizer(std::span<const cv::Point2d> points) {
  double cx = 0.0, cy = 0.0;
  for (const auto& p : points) {
    cx += p.x;
    cy += p.y;
  }
  const double n = static_cast<double>(std::max<std::size_t>(1, points.size()));
  cx /= n;
  cy /= n;
  double mean_distance = 0.0;
  for (const auto& p : points) mean_distance += std::hypot(p.x - cx, p.y - cy);
  mean_distance /= n;
  const double scale = std::sqrt(2.0) / std::max(mean_distance, 1e-06);
  return cv::Matx33d(scale, 0.0, -scale * cx, 0.0, scale, -scale * cy, 0.0, 0.0, 1.0);
}

// Judges a homography by what it does to the box around its support points, not by its entries
// alone. The checks build on each other: finiteness comes before the decompositions, rank before
// the condition number, and finite projected corners before they are normalised. Bad input gives
// false rather than an exception.
bool _safe_homography(const cv::Mat& matrix, const cv::Mat& support, Shape shape) {
  // 1-3: form, finiteness and a normal-sized largest entry.
  if (matrix.empty() || matrix.dims != 2 || matrix.rows != 3 || matrix.cols != 3 || matrix.channels() != 1)
    return false;
  if (matrix.depth() != CV_32F && matrix.depth() != CV_64F) return false;
  if (!cv::checkRange(matrix, true)) return false;
  const cv::Matx33d raw = to_matx(matrix);  // exact for single precision
  double native_magnitude = 0.0;
  // The limit is taken in the matrix's own precision, because the smallest normal float is far
  // larger than the smallest normal double. A float matrix of subnormal entries would pass the
  // double test although its digits are mostly lost.
  if (matrix.depth() == CV_32F) {
    float largest = 0.0f;
    for (int i = 0; i < 9; ++i) largest = std::max(largest, std::abs(matrix.at<float>(i / 3, i % 3)));
    if (largest < std::numeric_limits<float>::min()) return false;
    native_magnitude = largest;
  } else {
    native_magnitude = max_abs(raw);
    if (native_magnitude < std::numeric_limits<double>::min()) return false;
  }
  cv::Matx33d scaled;  // "stable": the largest entry becomes exactly 1
  // A homography is defined up to a factor, which cancels in h[0] / h[2], so the rescaling leaves
  // the mapping unchanged.
  for (int i = 0; i < 9; ++i) scaled.val[i] = raw.val[i] / native_magnitude;
  // With a lower rank the whole plane collapses onto a line or a point.
  if (numerical_rank(scaled) < 3) return false;

  // 6-7: the support points.
  if (support.empty() || support.dims != 2 || support.channels() != 1) return false;
  if (support.cols != 2 || support.rows < 4) return false;
  if (!is_integer_depth(support.depth()) && !is_real_depth(support.depth())) return false;
  cv::Mat support64;
  widened(support).convertTo(support64, CV_64F);
  if (!cv::checkRange(support64, true)) return false;
  std::vector<cv::Point2d> points(support64.rows);
  for (int i = 0; i < support64.rows; ++i) points[i] = {support64.at<double>(i, 0), support64.at<double>(i, 1)};

  // 8-10: the box corners and where they land.
  const Box box = _box(std::span<const cv::Point2d>(points), shape);
  const cv::Point2d corners[4] = {{double(box.x1), double(box.y1)},
                                  {double(box.x2), double(box.y1)},
                                  {double(box.x2), double(box.y2)},
                                  {double(box.x1), double(box.y2)}};
  cv::Point2d projected[4];
  for (int i = 0; i < 4; ++i) {
    // A corner on the horizon has h[2] = 0 and divides to infinity or NaN, which the loop below
    // turns into a refusal.
    const cv::Vec3d h = scaled * cv::Vec3d(corners[i].x, corners[i].y, 1.0);
    projected[i] = {h[0] / h[2], h[1] / h[2]};
  }
  double min_x = projected[0].x, max_x = projected[0].x, min_y = projected[0].y, max_y = projected[0].y;
  for (const auto& p : projected) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // For a 640 by 480 image the projected box may span up to 640000 pixels: generous, but enough to
  // stop corners that run off towards the horizon.
  const double bound = 1000.0 * static_cast<double>(std::max(shape.height, shape.width));
  if (std::max(max_x - min_x, max_y - min_y) > bound) return false;

  // 11-14: conditioning after normalising both corner sets.
  const cv::Matx33d source_normalizer = _coordinate_normalizer(std::span<const cv::Point2d>(corners, 4));
  const cv::Matx33d target_normalizer = _coordinate_normalizer(std::span<const cv::Point2d>(projected, 4));
  const double s = source_normalizer(0, 0);
  // The inverse in closed form: the normaliser is x * s + t, so its inverse is x / s - t / s. The
  // scale s is always above zero.
  const cv::Matx33d source_inverse(1.0 / s, 0.0, -source_normalizer(0, 2) / s, 0.0, 1.0 / s,
                                   -source_normalizer(1, 2) / s, 0.0, 0.0, 1.0);
  cv::Matx33d conditioned = target_normalizer * scaled * source_inverse;
  const double conditioned_scale = max_abs(conditioned);
  if (!(conditioned_scale > 0.0) || !std::isfinite(conditioned_scale)) return false;
  for (int i = 0; i < 9; ++i) conditioned.val[i] /= conditioned_scale;
  // Still needed after the scale test, because max_abs does not report NaN entries.
  if (!matrix_finite(conditioned)) return false;
  if (numerical_rank(conditioned) < 3) return false;
  if (condition_number(conditioned) > 50000.0) return false;

  // 15-16: the corners' denominators after conditioning.
  double w[4];
  double largest = 0.0;
  for (int i = 0; i < 4; ++i) {
    // conditioned expects normalised coordinates, so the corners go through the source normaliser
    // before their denominators are read.
    const cv::Vec3d normal_corner = source_normalizer * cv::Vec3d(corners[i].x, corners[i].y, 1.0);
    const cv::Vec3d h = conditioned * cv::Vec3d(normal_corner[0], normal_corner[1], 1.0);
    w[i] = h[2];
    largest = std::max(largest, std::abs(w[i]));
  }
  // A denominator tiny beside the largest one puts that corner almost on the horizon. If all of
  // them are zero, the ratio is 0 and the matrix is refused as well.
  for (double wi : w)
    if (std::abs(wi) / std::max(1e-12, largest) < 2e-05) return false;
  // A change of sign means that the horizon runs through the box, so part of it would be mapped by
  // way of infinity. Near-zero values are already gone, so the signs are meaningful here.
  for (double wi : w)
    if (std::signbit(wi) != std::signbit(w[0])) return false;

  // 17: a simple quadrilateral of at least one square pixel.
  cv::Mat quad(4, 2, CV_64F);
  for (int i = 0; i < 4; ++i) {
    quad.at<double>(i, 0) = projected[i].x;
    quad.at<double>(i, 1) = projected[i].y;
  }
  return _simple_quadrilateral_area(quad) >= 1.0;
}

// ---------------------------------------------------------------------------
// Model estimation and gates

namespace {

// A header over the caller's points, without a copy. The span must outlive the matrix, and the
// const_cast requires that the matrix serve as input only.
cv::Mat as_point_mat(std::span<const cv::Point2f> points) {
  return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, const_cast<cv::Point2f*>(points.data()));
}

std::vector<bool> mask_to_bools(const cv::Mat& mask) {
  std::vector<bool> out(mask.total());
  // Flattened to one row so that a mask laid out as a column or as a row is read the same way.
  const cv::Mat flat = mask.reshape(1, 1);
  for (int i = 0; i < flat.cols; ++i) out[i] = flat.at<std::uint8_t>(i) != 0;
  return out;
}

float distance32(cv::Point2f p, cv::Point2f q) {
  const float dx = p.x - q.x;
  const float dy = p.y - q.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Like _grid_dispersion, but with the grid laid over the points' own bounding box. Points from x =
// 100 to 199 in an image 900 wide all share the first column, yet spread over all three here.
// Needs at least one point. The added 1 keeps the sides above zero and the highest point inside
// the grid.
int local_spread(std::span<const cv::Point2f> points) {
  float low_x = points[0].x, low_y = points[0].y, high_x = points[0].x, high_y = points[0].y;
  for (const auto& p : points) {
    low_x = std::min(low_x, p.x);
    low_y = std::min(low_y, p.y);
    high_x = std::max(high_x, p.x);
    high_y = std::max(high_y, p.y);
  }
  std::vector<cv::Point2f> shifted;
  shifted.reserve(points.size());
  for (const auto& p : points) shifted.emplace_back(p.x - low_x, p.y - low_y);
  const double height = static_cast<double>(high_y - low_y) + 1.0;
  const double width = static_cast<double>(high_x - low_x) + 1.0;
  return _grid_dispersion(shifted, height, width);
}

}  // namespace

std::optional<Fit> _estimate(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                             const std::string& model) {
  const cv::Mat from = as_point_mat(source);
  const cv::Mat to = as_point_mat(target);
  cv::Mat mask;
  if (model == kAffine) {
    const cv::Mat fit = cv::estimateAffine2D(from, to, mask, cv::RANSAC, 2.8, 4000, 0.995, 10);
    if (fit.empty() || mask.empty()) return std::nullopt;
    // The 2 by 3 affine result goes on top of the identity, whose last row 0 0 1 lets _project
    // treat both models alike.
    cv::Matx33d matrix = cv::Matx33d::eye();
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) matrix(r, c) = fit.at<double>(r, c);
    return Fit{matrix, mask_to_bools(mask)};
  }
  const cv::Mat fit = cv::findHomography(from, to, cv::RANSAC, 2.8, mask, 4000, 0.995);
  if (fit.empty() || mask.empty()) return std::nullopt;
  return Fit{to_matx(fit), mask_to_bools(mask)};
}

// Empty input gives an empty list, while nullopt means that a point landed on a non-finite
// coordinate. The output keeps the input's order, which the error measures rely on.
std::optional<std::vector<cv::Point2f>> _project(std::span<const cv::Point2f> points, const cv::Matx33d& matrix) {
  if (points.empty()) return std::vector<cv::Point2f>{};
  cv::Mat mapped;
  cv::perspectiveTransform(as_point_mat(points), mapped, cv::Mat(matrix));
  std::vector<cv::Point2f> out(mapped.begin<cv::Point2f>(), mapped.end<cv::Point2f>());
  for (const auto& p : out)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  return out;
}

// Picks at most 48 evenly spaced indices, first and last included. For 100 points the step is 99 /
// 47, about 2.1, giving 0, 2, 4 and so on up to 99. Up to 48 points the step is 1 and each index
// appears once. A count of 1 returns early because m - 1 would be zero.
std::vector<std::size_t> point_pair_indices(std::size_t count) {
  const std::size_t m = std::min<std::size_t>(count, 48);
  std::vector<std::size_t> indices;
  if (m == 0) return indices;
  if (m == 1) return {0};
  const double step = static_cast<double>(count - 1) / static_cast<double>(m - 1);
  for (std::size_t k = 0; k < m; ++k) indices.push_back(static_cast<std::size_t>(std::floor(double(k) * step)));
  indices.back() = count - 1;  // the product can fall just short of the last index
  return indices;
}

// Runs one model through all gates and returns a result only if each is passed; nullopt is the
// normal answer for a refusal. matches must be as long as the points and in the same order,
// otherwise _feature_diversity throws.
std::optional<GeometryResult> _verify_model(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                                            const std::vector<cv::DMatch>& matches, const FeatureBank& bank_a,
                                            const FeatureBank& bank_b, Shape shape_a, Shape shape_b,
                                            const std::string& model, Mode mode) {
  require_parallel(source, target);
  const std::size_t n = source.size();
  // The fewest pairs that determine the model: three for the six unknowns of an affine map, four
  // for the eight of a homography.
  const std::size_t min_points = model == kAffine ? 3 : 4;
  if (n < min_points) return std::nullopt;
  const auto forward = _estimate(source, target, model);
  // Estimated anew from the swapped points rather than by inverting forward, so that the two fits
  // can disagree and the cycle error below has something to measure.
  const auto backward = _estimate(target, source, model);
  if (!forward || !backward) return std::nullopt;
  if (forward->inliers.size() != n || backward->inliers.size() != n) return std::nullopt;

  std::vector<bool> inliers(n);
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A pair counts only if both directions accept it, so one lenient fit cannot carry it.
    inliers[i] = forward->inliers[i] && backward->inliers[i];
    count += inliers[i] ? 1 : 0;
  }
  const ModeGates& gates = mode_gates(mode);
  const int min_inliers = gates.min_inliers;
  const double min_coverage = gates.min_coverage;
  const int min_dispersion = gates.min_dispersion;
  const double min_ratio = gates.min_inlier_ratio;
  if (count < min_inliers) return std::nullopt;
  const double ratio = static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(1, matches.size()));
  if (ratio < min_ratio) return std::nullopt;

  // Compact copies in the original order: index i names the same pair in both lists, and so also
  // in the projections made from them.
  std::vector<cv::Point2f> source_inliers, target_inliers;
  for (std::size_t i = 0; i < n; ++i) {
    if (!inliers[i]) continue;
    source_inliers.push_back(source[i]);
    target_inliers.push_back(target[i]);
  }
  const double coverage = _coverage(source_inliers, target_inliers, shape_a, shape_b);
  int dispersion = std::min(_grid_dispersion(source_inliers, shape_a.height, shape_a.width),
                            _grid_dispersion(target_inliers, shape_b.height, shape_b.width));
  const int clusters = _independent_cluster_count(source_inliers, target_inliers, shape_a, shape_b);
  // A small matching region can sit in a few cells of the image grid however well it is filled.
  // With plenty of inliers, coverage and clusters, the spread is measured within the region
  // instead, and this local value is also what the result reports.
  if (dispersion < min_dispersion && count >= 24 && coverage >= 0.08 && clusters >= 8)
    dispersion = std::min(local_spread(source_inliers), local_spread(target_inliers));
  // The cluster count has to reach the same minimum as the grid dispersion.
  if (coverage < min_coverage || dispersion < min_dispersion || clusters < min_dispersion) return std::nullopt;

  if (!_feature_diversity(bank_a, bank_b, matches, inliers, mode)) return std::nullopt;
  if (model == kHomography) {
    // Views the inliers as an N by 2 float matrix without copying, as a Point2f is two adjacent
    // floats. Each matrix is checked against the points and image it maps from.
    const cv::Mat support_a(static_cast<int>(source_inliers.size()), 2, CV_32F, source_inliers.data());
    const cv::Mat support_b(static_cast<int>(target_inliers.size()), 2, CV_32F, target_inliers.data());
    if (!_safe_homography(cv::Mat(forward->matrix), support_a, shape_a)) return std::nullopt;
    if (!_safe_homography(cv::Mat(backward->matrix), support_b, shape_b)) return std::nullopt;
  }

  const auto predicted = _project(source_inliers, forward->matrix);
  const auto reverse_projected = _project(target_inliers, backward->matrix);
  if (!predicted || !reverse_projected) return std::nullopt;
  // Both directions go into one list of 2 * count distances, so the median speaks for A to B and B
  // to A together.
  std::vector<float> errors;
  errors.reserve(2 * count);
  for (int i = 0; i < count; ++i) errors.push_back(distance32((*predicted)[i], target_inliers[i]));
  for (int i = 0; i < count; ++i) errors.push_back(distance32((*reverse_projected)[i], source_inliers[i]));
  const double median_error = static_cast<double>(util::median(std::span<const float>(errors)));

  // Sends the points there and back, A to B to A and B to A to B. As the two matrices are separate
  // fits, the remaining distance shows how far they are from being each other's inverse.
  const auto roundtrip = _project(*predicted, backward->matrix);
  const auto reverse_roundtrip = _project(*reverse_projected, forward->matrix);
  if (!roundtrip || !reverse_roundtrip) return std::nullopt;
  errors.clear();
  for (int i = 0; i < count; ++i) errors.push_back(distance32((*roundtrip)[i], source_inliers[i]));
  for (int i = 0; i < count; ++i) errors.push_back(distance32((*reverse_roundtrip)[i], target_inliers[i]));
  const double cycle_error = static_cast<double>(util::median(std::span<const float>(errors)));
  if (median_error > gates.max_median_error || cycle_error > gates.max_cycle_error) return std::nullopt;

  GeometryResult result;
  result.model = model;
  result.matrix_ab = _matrix_tuple(forward->matrix);
  result.matrix_ba = _matrix_tuple(backward->matrix);
  result.box_a = _box(std::span<const cv::Point2f>(source_inliers), shape_a);
  result.box_b = _box(std::span<const cv::Point2f>(target_inliers), shape_b);
  result.inlier_count = count;
  result.inlier_ratio = ratio;
  result.coverage = coverage;
  result.dispersion = dispersion;
  result.median_error = median_error;
  result.cycle_error = cycle_error;
  for (std::size_t j : point_pair_indices(static_cast<std::size_t>(count))) {
    result.point_pairs.push_back({static_cast<double>(source_inliers[j].x), static_cast<double>(source_inliers[j].y),
                                  static_cast<double>(target_inliers[j].x), static_cast<double>(target_inliers[j].y)});
  }
  return result;
}

// ---------------------------------------------------------------------------
// Result selection

double overlap(const Box& a, const Box& b) { return box_intersection_over_smaller(a, b); }

// Makes a homography earn its extra freedom: where an affine result exists, it stays only with
// clearly more inliers or a clearly smaller error than the best affine one. Results of other
// models always stay, and the order is kept.
std::vector<GeometryResult> choose_projective(std::vector<GeometryResult> candidates) {
  const GeometryResult* best_affine = nullptr;
  bool any_projective = false;
  for (const auto& c : candidates) {
    if (c.model == kHomography) {
      any_projective = true;
      continue;
    }
    if (c.model != kAffine) continue;
    // More inliers win, then the smaller median error, then the smaller cycle error; on a full tie
    // the earlier candidate stays. The pointer refers into candidates, which must not change while
    // it is in use.
    if (!best_affine || c.inlier_count > best_affine->inlier_count ||
        (c.inlier_count == best_affine->inlier_count &&
         (c.median_error < best_affine->median_error ||
          (c.median_error == best_affine->median_error && c.cycle_error < best_affine->cycle_error))))
      best_affine = &c;
  }
  if (!best_affine || !any_projective) return candidates;
  const int n = best_affine->inlier_count;
  // With 40 affine inliers the margin is 0.12 * 40 = 4.8, rounded up to 5, so a homography needs
  // 45. Failing that, an affine median error of 2.0 lets it in at 1.3 or less.
  const int margin = std::max(3, static_cast<int>(std::ceil(0.12 * static_cast<double>(n))));
  const double error_limit = 0.65 * best_affine->median_error;
  std::vector<GeometryResult> kept;
  for (const auto& c : candidates) {
    if (c.model != kHomography || c.inlier_count >= n + margin || c.median_error <= error_limit) kept.push_back(c);
  }
  return kept;
}

// Best first: negated fields put larger values in front, and an affine result goes before another
// model when the measures tie. The boxes come last, so that results with equal measures do not
// depend on the order in which they were found.
void rank_results(std::vector<GeometryResult>& candidates) {
  auto key = [](const GeometryResult& r) {
    return std::make_tuple(-r.inlier_count, -r.inlier_ratio, -r.coverage, r.median_error, r.cycle_error,
                           r.model == kAffine ? 0 : 1, std::make_tuple(r.box_a.x1, r.box_a.y1, r.box_a.x2, r.box_a.y2),
                           std::make_tuple(r.box_b.x1, r.box_b.y1, r.box_b.x2, r.box_b.y2));
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const GeometryResult& a, const GeometryResult& b) { return key(a) < key(b); });
}

// Expects the order made by rank_results: each candidate is compared only with those already kept,
// so the better of two overlapping results survives.
std::vector<GeometryResult> remove_overlaps(const std::vector<GeometryResult>& ranked) {
  std::vector<GeometryResult> independent;
  for (const auto& candidate : ranked) {
    const bool duplicate = std::any_of(independent.begin(), independent.end(), [&](const GeometryResult& kept) {
      // Both sides must overlap by more than half. One region copied to two different places
      // overlaps on one side only, so both results stay.
      return overlap(kept.box_a, candidate.box_a) > 0.5 && overlap(kept.box_b, candidate.box_b) > 0.5;
    });
    if (!duplicate) independent.push_back(candidate);
  }
  return independent;
}

// Returns the entries of remaining that the model leaves more than 4 pixels off target; exactly 4
// counts as explained. The three spans run in parallel by position k, while the values returned
// are the caller's own indices.
std::vector<std::size_t> unexplained(std::span<const std::size_t> remaining, std::span<const cv::Point2f> projected,
                                     std::span<const cv::Point2f> target) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < remaining.size(); ++k)
    if (distance32(projected[k], target[k]) > 4.0f) out.push_back(remaining[k]);
  return out;
}

}  // namespace geometry

}  // namespace korvel::matching
