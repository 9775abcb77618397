/*
 * Decides whether two image planes share content under an affine or projective mapping and returns
 * the mappings found. geometry_plane checks and converts each side once and gives a usable plane a
 * key. verify_geometry then obtains feature banks through the caller's BankCache, matches three
 * pairs of banks and fits models repeatedly to the matches still unexplained. The candidates from
 * all fits are finally chosen, ranked and cleared of overlaps together. Where a mask is entirely
 * ones, text and lines near the picture's edge are taken out of the valid area before features are
 * sought.
 */
#include "korvel/matching/geometry_internal.hpp"

#include "korvel/features/byte_counts.hpp"
#include "korvel/features/pixels.hpp"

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

bool is_integer_depth(int depth) {
  return depth == CV_8U || depth == CV_8S || depth == CV_16U || depth == CV_16S || depth == CV_32S;
}

bool is_real_depth(int depth) { return depth == CV_16F || depth == CV_32F || depth == CV_64F; }

// Half-precision planes are widened (exactly) so that the usual routines apply.
cv::Mat widened(const cv::Mat& value) {
  if (value.depth() != CV_16F) return value;
  cv::Mat wide;
  value.convertTo(wide, CV_32F);
  return wide;
}

namespace {

bool all_finite(const cv::Mat& value) {
  const cv::Mat wide = widened(value);
  // The quiet flag makes checkRange return false for not-a-number or infinity instead of throwing.
  return cv::checkRange(wide, true);
}

bool plain_plane(const cv::Mat& value) { return !value.empty() && value.dims == 2 && value.channels() == 1; }

template <typename Point>
Box box_of(std::span<const Point> points, Shape shape) {
  if (points.empty()) throw std::invalid_argument("_box needs at least one point");
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    // The explicit double lets one template serve both float and double points.
    min_x = std::min<double>(min_x, p.x);
    max_x = std::max<double>(max_x, p.x);
    min_y = std::min<double>(min_y, p.y);
    max_y = std::max<double>(max_y, p.y);
  }
  // Clamped before the conversion so that far-off points cannot overflow it;
  // the clipping below gives the same box.
  auto whole = [](double v) { return static_cast<std::int64_t>(std::clamp(v, -4.0e9, 4.0e9)); };
  const auto x1 = whole(std::floor(min_x));
  const auto y1 = whole(std::floor(min_y));
  const auto x2 = whole(std::ceil(max_x));
  const auto y2 = whole(std::ceil(max_y));
  Box box;
  box.x1 = static_cast<int>(std::max<std::int64_t>(0, x1));
  box.y1 = static_cast<int>(std::max<std::int64_t>(0, y1));
  // The box is half-open, hence the extra one. Points with x from 2.3 to 7.2 give x1 2 and x2 9,
  // or 8 if the picture is only 8 wide.
  box.x2 = static_cast<int>(std::min<std::int64_t>(shape.width, x2 + 1));
  box.y2 = static_cast<int>(std::min<std::int64_t>(shape.height, y2 + 1));
  return box;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record packaging

Matrix3 _matrix_tuple(const cv::Matx33d& matrix) {
  cv::Matx33d m = matrix;
  const double corner = matrix(2, 2);
  if (std::abs(corner) > 1e-12) {  // false for not-a-number as well
    // Scaling a projective matrix does not change its mapping, so the corner is brought to 1 to
    // make equal mappings compare alike. A corner near zero is left as it is, since dividing would
    // blow up the other entries.
    for (int i = 0; i < 9; ++i) m.val[i] = matrix.val[i] / corner;
  }
  Matrix3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = util::round_decimals(m(r, c), 9);
  return out;
}

Box _box(std::span<const cv::Point2f> points, Shape shape) { return box_of(points, shape); }
Box _box(std::span<const cv::Point2d> points, Shape shape) { return box_of(points, shape); }

// ---------------------------------------------------------------------------
// Input gate

bool _real_finite(const cv::Mat& value) {
  if (value.empty()) return false;
  // Integer types cannot hold infinity or not-a-number, so no scan is needed.
  if (is_integer_depth(value.depth())) return true;
  if (is_real_depth(value.depth())) return all_finite(value);
  return false;
}

bool _mask_finite(const cv::Mat& value) {
  // An 8-bit 0/1 plane is this system's boolean mask; it counts as integer-like here.
  return _real_finite(value);
}

bool _is_exact_fallback_mask(const cv::Mat& value) {
  if (value.empty()) return false;
  const cv::Mat wide = widened(value);
  cv::Mat not_one;
  // Every non-one pixel is marked, and the mask qualifies when there is none. A mask filled with
  // 255 does not qualify, although to_validity would later make it all ones.
  cv::compare(wide, cv::Scalar(1.0), not_one, cv::CMP_NE);
  return cv::countNonZero(not_one.reshape(1)) == 0;
}

namespace {

cv::Mat to_validity(const cv::Mat& mask) {
  if (mask.depth() == CV_8U && mask.isContinuous()) {
    double max_value = 0.0;
    cv::minMaxLoc(mask, nullptr, &max_value);
    // The same memory is returned without a copy. own_bytes relies on this when it compares data
    // pointers.
    if (max_value <= 1.0) return mask;  // already a 0/1 plane: the same array
  }
  const cv::Mat wide = widened(mask);
  cv::Mat valid;
  cv::compare(wide, cv::Scalar(0.0), valid, cv::CMP_NE);
  // OpenCV comparisons write 255 for true; the mask reduces that to 1.
  valid &= 1;
  return valid;
}

cv::Mat to_gray8(const cv::Mat& gray) {
  // A continuous 8-bit plane is passed on without a copy, so the result may share the caller's
  // pixels and must not be written to.
  if (gray.depth() == CV_8U) return gray.isContinuous() ? gray : gray.clone();
  // Integers saturate; real planes are clamped to [0, 255] with the fraction dropped.
  return features::clip_to_8bit(gray);
}

}  // namespace

namespace {

// The input checks and conversions of one side of a pair; a pair is usable when
// both sides are.
void prepare_plane(GeometryPlane& plane) {
  const cv::Mat& gray = plane.gray;
  const cv::Mat& mask = plane.mask;
  // Each early return leaves usable as it was, and usable is set only at the end. Callers have to
  // test it before reading image or valid.
  if (!plain_plane(gray) || !plain_plane(mask)) return;
  if (gray.size() != mask.size()) return;
  if (std::min(gray.rows, gray.cols) < 24) return;
  if (!_real_finite(gray) || !_mask_finite(mask)) return;
  // Has to be asked of the original mask: after to_validity a mask of 255s looks the same as one
  // of ones.
  const bool fallback = _is_exact_fallback_mask(mask);
  cv::Mat valid = to_validity(mask);
  const double fraction = static_cast<double>(cv::countNonZero(valid)) / static_cast<double>(valid.total());
  // At least 0.2 % must be valid; in a 100 x 100 plane, 19 valid pixels are too few and 20 are
  // enough. The share is taken before ink is suppressed.
  if (fraction < 0.002) return;
  plane.image = to_gray8(gray);
  // Ink is suppressed only when the mask excludes nothing. A mask that already singles out an area
  // is used as given.
  plane.valid = fallback ? _suppress_annotation_ink(plane.image, valid) : valid;
  plane.usable = true;
}

}  // namespace

std::optional<Prepared> _prepare(const cv::Mat& gray_a, const cv::Mat& gray_b, const cv::Mat& mask_a,
                                 const cv::Mat& mask_b) {
  GeometryPlane a, b;
  a.gray = gray_a;
  a.mask = mask_a;
  b.gray = gray_b;
  b.mask = mask_b;
  prepare_plane(a);
  // The second side is not converted when the first has already failed.
  if (!a.usable) return std::nullopt;
  prepare_plane(b);
  if (!b.usable) return std::nullopt;
  return Prepared{a.image, b.image, a.valid, b.valid};
}

// ---------------------------------------------------------------------------
// Annotation-ink suppression

namespace {

double median_of_bytes(const cv::Mat& gray) {
  // The median comes from the counts of the 256 byte values, so the pixels need not be sorted.
  return util::histogram_median(features::byte_counts(gray), 0, static_cast<std::int64_t>(gray.total()));
}

int limit(int side, double factor, int floor_value) {
  // The limit grows with the picture but not below the floor: factor 0.14 and floor 18 give 18 for
  // a side of 100 and 70 for a side of 500.
  return static_cast<int>(std::max<std::int64_t>(floor_value, util::round_half_even(side * factor)));
}

}  // namespace

cv::Mat _suppress_annotation_ink(const cv::Mat& gray, const cv::Mat& valid) {
  const int height = gray.rows;
  const int width = gray.cols;
  cv::Mat result = valid.clone();
  if (gray.empty() || gray.size() != valid.size() || gray.type() != CV_8UC1) return result;

  // The median stands for the background, which holds as long as ink covers less than half of the
  // picture.
  const double background = median_of_bytes(gray);
  cv::Mat lut(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) {
    // Ink is dark on a light background and light on a dark one. A background of 200 makes values
    // below 130 ink; a background of 20 makes values above 90 ink.
    const bool ink = background >= 128.0 ? v < background - 70.0 : v > background + 70.0;
    lut.at<std::uint8_t>(v) = ink ? 1 : 0;
  }
  cv::Mat ink;
  cv::LUT(gray, lut, ink);

  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  // Label 0 is the background, so a count of 1 means there is no ink.
  if (count <= 1) return result;

  cv::Mat grouped;
  // The kernel reaches 6 pixels sideways but only 2 up and down. Letters of one line up to 12
  // pixels apart therefore merge into a group, while separate lines tend to stay apart.
  cv::dilate(ink, grouped, cv::Mat::ones(5, 13, CV_8U));
  cv::Mat groups, group_stats;
  const int group_count = cv::connectedComponentsWithStats(grouped, groups, group_stats, centroids, 8, CV_32S);

  const int edge_x = limit(width, 0.18, 8);
  const int edge_y = limit(height, 0.22, 8);
  const int tallest = limit(height, 0.14, 18);
  const int thin_width = limit(width, 0.1, 18);
  const int thin_height = limit(height, 0.1, 18);
  const int line_length = limit(width, 0.12, 36);
  const int line_thickness = limit(height, 0.04, 8);

  // Every ink component lies inside exactly one group (the dilation contains
  // the ink), so one scan assigns each component to its group.
  std::vector<int> group_of(count, 0);
  for (int r = 0; r < height; ++r) {
    const int* label_row = labels.ptr<int>(r);
    const int* group_row = groups.ptr<int>(r);
    for (int c = 0; c < width; ++c)
      if (label_row[c] > 0) group_of[label_row[c]] = group_row[c];
  }
  std::vector<std::vector<int>> members_of(group_count);
  for (int label = 1; label < count; ++label) members_of[group_of[label]].push_back(label);

  std::vector<std::uint8_t> removed(count, 0);
  bool any_removed = false;
  for (int g = 1; g < group_count; ++g) {
    const int x = group_stats.at<int>(g, cv::CC_STAT_LEFT);
    const int y = group_stats.at<int>(g, cv::CC_STAT_TOP);
    const int group_width = group_stats.at<int>(g, cv::CC_STAT_WIDTH);
    const int group_height = group_stats.at<int>(g, cv::CC_STAT_HEIGHT);
    // It is enough for the group's box to reach into the band along one edge. In a picture 500
    // wide the side bands are 90 pixels each.
    const bool edge_group =
        x <= edge_x || y <= edge_y || x + group_width >= width - edge_x || y + group_height >= height - edge_y;
    if (!edge_group) continue;
    // A group taller than a line of lettering is more likely picture content, so it stays valid
    // even at the edge.
    if (group_height > tallest) continue;
    const auto& members = members_of[g];
    int thin = 0;
    bool long_line = false;
    for (int label : members) {
      const int w = stats.at<int>(label, cv::CC_STAT_WIDTH);
      const int h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
      if (w <= thin_width && h <= thin_height) ++thin;
      if (w >= line_length && h <= line_thickness) long_line = true;
    }
    // Either two small components, as in lettering, or one wide flat component, as in a scale bar,
    // marks the group. A lone speck is kept, and so is a tall thin stroke, because only horizontal
    // length counts.
    const bool annotation = (members.size() >= 2 && thin >= 2) || long_line;
    if (!annotation) continue;
    for (int label : members) removed[label] = 1;
    any_removed = true;
  }
  if (!any_removed) return result;

  // Dilation distributes over union: growing all removed members at once
  // clears the same pixels as growing each group's members separately.
  cv::Mat removed_ink(height, width, CV_8U);
  for (int r = 0; r < height; ++r) {
    const int* label_row = labels.ptr<int>(r);
    std::uint8_t* out = removed_ink.ptr<std::uint8_t>(r);
    // Entry 0 of removed stays 0, so background pixels need no separate test.
    for (int c = 0; c < width; ++c) out[c] = removed[label_row[c]];
  }
  cv::Mat grown;
  // Growing by 4 pixels on each side also clears the soft rims of the strokes, which fall short of
  // the ink threshold but could still yield features.
  cv::dilate(removed_ink, grown, cv::Mat::ones(9, 9, CV_8U));
  // Pixels are only cleared here, so an area that was invalid before stays invalid.
  result.setTo(0, grown);
  return result;
}


}  // namespace geometry

// ---------------------------------------------------------------------------
// Pair verification driver

std::size_t GeometryPlane::own_bytes() const {
  // Counts only what the plane adds to the given arrays. Different data pointers mean that a
  // conversion made a new array.
  std::size_t total = key.digest.size();
  // The 8-bit plane and the validity are often the given arrays themselves.
  if (image.data != gray.data) total += image.total() * image.elemSize();
  if (valid.data != mask.data) total += valid.total() * valid.elemSize();
  return total;
}

GeometryPlanePtr geometry_plane(const cv::Mat& gray, const cv::Mat& mask) {
  auto plane = std::make_shared<GeometryPlane>();
  plane->gray = gray;
  plane->mask = mask;
  geometry::prepare_plane(*plane);
  // The key is taken from the converted image and validity, the arrays used for matching, so
  // inputs that differ only before conversion can share one key. An unusable plane has no such
  // arrays and gets none.
  if (plane->usable) plane->key = geometry::_bank_key(plane->image, plane->valid);
  return plane;
}

std::vector<GeometryResult> verify_geometry(const cv::Mat& gray_a, const cv::Mat& gray_b, const cv::Mat& mask_a,
                                            const cv::Mat& mask_b, Mode mode) {
  // Checked before the planes are built, so an unknown mode costs no conversion.
  if (!wording::known_mode(mode)) return {};
  // Banks live for this call only: equal planes still share one detection.
  geometry::BankCache banks;
  return verify_geometry(*geometry_plane(gray_a, mask_a), *geometry_plane(gray_b, mask_b), mode, banks);
}

std::vector<GeometryResult> verify_geometry(const GeometryPlane& plane_a, const GeometryPlane& plane_b,
                                            Mode mode, geometry::BankCache& banks) {
  using namespace geometry;
  if (!wording::known_mode(mode)) return {};
  if (!plane_a.usable || !plane_b.usable) return {};
  // Puts OpenCV's random generator into a fixed state, so sampling does not depend on what ran
  // earlier and equal inputs can give equal results.
  cv::setRNGSeed(184729);
  const Banks banks_a = cached_feature_banks_in(banks, plane_a);
  const Banks banks_b = cached_feature_banks_in(banks, plane_b);
  // The third pair sets the first picture's plain features against the mirrored ones of the
  // second, which is how flipped copies are found.
  const std::pair<BankPtr, BankPtr> bank_pairs[] = {
      {banks_a.sift, banks_b.sift},
      {banks_a.binary, banks_b.binary},
      {banks_a.sift, banks_b.mirrored},
  };
  const Shape shape_a{plane_a.image.rows, plane_a.image.cols};
  const Shape shape_b{plane_b.image.rows, plane_b.image.cols};
  const auto minimum = static_cast<std::size_t>(mode_gates(mode).min_inliers);

  std::vector<GeometryResult> candidates;
  for (const auto& [bank_a, bank_b] : bank_pairs) {
    const std::vector<cv::DMatch> matches = _mutual_ratio_matches(bank_a, bank_b, static_cast<int>(minimum));
    // A homography needs four point pairs, so fewer matches cannot support both models.
    if (matches.size() < 4) continue;
    std::vector<cv::Point2f> source, target;
    for (const auto& m : matches) {
      source.emplace_back(bank_a->points.at<float>(m.queryIdx, 0), bank_a->points.at<float>(m.queryIdx, 1));
      target.emplace_back(bank_b->points.at<float>(m.trainIdx, 0), bank_b->points.at<float>(m.trainIdx, 1));
    }
    for (const char* model : {"affine", "homography"}) {
      // Each model starts again from all matches; what the affine fits explained is not withheld
      // from the homography.
      std::vector<std::size_t> remaining(matches.size());
      for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
      // Each accepted fit takes its explained matches out and the rest are fitted again. This lets
      // one pair of pictures yield several regions, each with its own mapping.
      while (remaining.size() >= minimum) {
        std::vector<cv::Point2f> part_source, part_target;
        std::vector<cv::DMatch> current;
        for (std::size_t i : remaining) {
          part_source.push_back(source[i]);
          part_target.push_back(target[i]);
          // The three lists are filled together so that one position means the same match in all
          // of them.
          current.push_back(matches[i]);
        }
        auto result = _verify_model(part_source, part_target, current, *bank_a, *bank_b, shape_a, shape_b, model, mode);
        if (!result) break;
        // Copied out first, because the result is moved into candidates before the projection
        // needs its matrix.
        cv::Matx33d matrix_ab;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) matrix_ab(r, c) = result->matrix_ab[r][c];
        candidates.push_back(std::move(*result));
        const auto projected = _project(part_source, matrix_ab);
        if (!projected) break;
        std::vector<std::size_t> next_remaining = unexplained(remaining, *projected, part_target);
        // Without progress the same fit would come back forever, so the loop ends unless at least
        // one match was removed.
        if (next_remaining.size() >= remaining.size()) break;
        remaining = std::move(next_remaining);
      }
    }
  }
  if (candidates.empty()) return {};
  // Runs over the candidates of all bank pairs and both models at once, so the same region found
  // several ways competes with itself. Overlap removal comes last and works on the list as ranking
  // left it.
  candidates = choose_projective(std::move(candidates));
  rank_results(candidates);
  return remove_overlaps(candidates);
}

}  // namespace korvel::matching
