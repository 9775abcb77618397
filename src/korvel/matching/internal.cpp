/*
 * Finds regions of one picture that repeat elsewhere in it. The picture's descriptors are matched
 * against themselves, the surviving pairs are ordered and deduplicated into two parallel point
 * lists, and a loop then peels one geometric fit after another off the pairs still unused. The
 * inliers of a fit become two padded boxes, which are cropped into items only after the overlap,
 * size and residual gates pass. The picture is decoded once, and that matrix serves the gates, the
 * detector and the crops.
 */
#include "korvel/matching/internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/child_units.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/descriptor_search.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/opencv_loops.hpp"
#include "korvel/util/ordered_map.hpp"

namespace korvel::matching {

// Items match by pointer first and by value second, so separately made but equal crops compare
// equal; two nulls are equal, a null and an item are not. Swapping a and b gives an unequal
// candidate. hash_value must hash only what is compared here, or equal candidates could hash
// apart.
bool operator==(const InternalCandidate& x, const InternalCandidate& y) {
  const auto same = [](const ItemPtr& p, const ItemPtr& q) { return p == q || (p && q && *p == *q); };
  return same(x.a, y.a) && same(x.b, y.b) && x.coarse_score == y.coarse_score && x.reason == y.reason;
}

// Hashes the items pointed to, not the pointers, to agree with operator==; a null counts as 0.
// Mixing the shifted seed into each step makes the order of the fields matter.
std::size_t hash_value(const InternalCandidate& c) {
  std::size_t seed = c.a ? hash_value(*c.a) : 0;
  const auto combine = [&](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  combine(c.b ? hash_value(*c.b) : 0);
  combine(std::hash<double>{}(c.coarse_score));
  combine(std::hash<std::string>{}(c.reason));
  return seed;
}

namespace internal {

double _iou(const Box& first, const Box& second) { return box_iou(first, second); }

// Coordinates are floored to pixels and the far edges are exclusive, hence the + 1. For x from
// 50.2 to 249.7 the width is 249 - 50 + 1 = 200; if that is the larger side, the padding is 20 and
// the box runs from 30 to 270 before clipping.
Box _box(const std::vector<cv::Point2f>& points, int width, int height) {
  // The first point seeds all four extremes, so an empty list has no answer.
  if (points.empty()) throw std::invalid_argument("points must not be empty");
  float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const int left = static_cast<int>(std::floor(min_x));
  const int top = static_cast<int>(std::floor(min_y));
  const int box_width = static_cast<int>(std::floor(max_x)) - left + 1;
  const int box_height = static_cast<int>(std::floor(max_y)) - top + 1;
  const int padding = std::max(10, static_cast<int>(std::max(box_width, box_height) * 0.1));
  return Box{std::max(0, left - padding), std::max(0, top - padding), std::min(width, left + box_width + padding),
             std::min(height, top + box_height + padding)};
}

// Decodes the parent on every call; code that cuts several crops should decode once and use the
// other overload, as the fitting loop does.
ItemPtr _crop_item(const ImageItem& parent, const Box& box, int index) {
  return _crop_item(parent, input::open_image(parent), box, index);
}

ItemPtr _crop_item(const ImageItem& parent, const cv::Mat& rgb, const Box& box, int index) {
  return input::child_unit(parent, rgb, box, input::ChildName{"internal", "内部候选区域", index});
}

}  // namespace internal

namespace {

using PairKey = std::array<std::int64_t, 4>;
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const {
    std::size_t h = 0;
    for (auto v : k) h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
    return h;
  }
};

}  // namespace

namespace internal {

double _gray_deviation(const cv::Mat& gray) {
  // Two passes: the one-pass form (mean of squares minus squared mean) can put an
  // exact limit value a hair below it.
  cv::Mat values;
  // Converting into a new matrix gives continuous storage, which the span over all values from the
  // first row relies on, even when gray is a view into a larger image.
  gray.convertTo(values, CV_64F);
  return util::population_stddev(std::span<const double>(values.ptr<double>(), values.total()));
}

}  // namespace internal

std::vector<InternalCandidate> propose_internal_candidates(const ImageItem& item, Mode mode,
                                                           std::optional<int> max_candidates) {
  using namespace internal;
  std::vector<InternalCandidate> proposals;
  if (!wording::known_mode(mode)) return proposals;
  if (max_candidates && *max_candidates <= 0) return proposals;

  const cv::Mat rgb = input::open_image(item);
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const int height = gray.rows, width = gray.cols;
  if (std::min(width, height) < 180) return proposals;
  if (_gray_deviation(gray) < 6.0) return proposals;

  const ContentMask scientific = build_scientific_mask(rgb);
  const cv::Mat detection_mask = scientific.valid * 255;

  // All positional arguments written out: nfeatures, octave layers, contrast, edge, sigma.
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(7000, 3, 0.014, 16, 1.6);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  {
    const util::SharedLoops shared(util::shares_loops(gray.total()));
    sift->detectAndCompute(gray, detection_mask, keypoints, descriptors);
  }
  if (descriptors.empty() || keypoints.size() < 20) return proposals;

  // For 1000 x 800 the diagonal is about 1281 and the separation about 96 px; the floor of 40
  // takes over below a diagonal of about 533.
  const double minimum_separation = std::max(40.0, 0.075 * std::hypot(double(width), double(height)));
  const auto rows = knn_match(descriptors, descriptors, std::min(7, descriptors.rows), cv::NORM_L2);
  const double ratio = mode == Mode::kAccuracy ? 0.72 : 0.78;

  util::InsertionOrderedMap<PairKey, std::pair<cv::Point2f, cv::Point2f>, PairKeyHash> unique;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    const int query = row[0].queryIdx;
    const cv::Point2f& origin = keypoints[static_cast<std::size_t>(query)].pt;
    std::vector<const cv::DMatch*> alternatives;
    for (const auto& m : row) {
      // Query and train indices refer to the same keypoints, so each one may find itself at
      // distance zero.
      if (m.trainIdx == query) continue;
      const cv::Point2f& p = keypoints[static_cast<std::size_t>(m.trainIdx)].pt;
      if (std::hypot(double(p.x) - origin.x, double(p.y) - origin.y) >= minimum_separation) alternatives.push_back(&m);
    }
    if (alternatives.empty()) continue;
    const cv::DMatch& best = *alternatives[0];
    // With a single distant alternative, 250 stands in for the runner-up, so accuracy mode needs a
    // distance below 180. The floor of 1.0 lets a zero distance pass even when the runner-up is
    // zero too.
    const double reference = alternatives.size() >= 2 ? double(alternatives[1]->distance) : 250.0;
    if (double(best.distance) >= ratio * std::max(reference, 1.0)) continue;
    cv::Point2f first = origin;
    cv::Point2f second = keypoints[static_cast<std::size_t>(best.trainIdx)].pt;
    // Left point first, so a match found from both ends becomes one pair and the fits see one
    // direction.
    if (second.x < first.x || (second.x == first.x && second.y < first.y)) std::swap(first, second);
    // Points are binned in 3 px cells: x = 99 and x = 100 both give 33, while 101 gives 34. A
    // later pair with an equal key overwrites the points.
    const PairKey key{util::round_half_even(double(first.x) / 3.0), util::round_half_even(double(first.y) / 3.0),
                      util::round_half_even(double(second.x) / 3.0), util::round_half_even(double(second.y) / 3.0)};
    unique[key] = {first, second};
  }

  const std::size_t minimum = mode == Mode::kAccuracy ? 12 : 9;
  if (unique.size() < minimum) return proposals;
  std::vector<cv::Point2f> source, target;
  for (const auto& [key, pair] : unique) {
    source.push_back(pair.first);
    target.push_back(pair.second);
  }
  std::vector<std::size_t> remaining(source.size());
  for (std::size_t k = 0; k < remaining.size(); ++k) remaining[k] = k;

  // Each pass either breaks or removes at least `minimum` pairs, so the loop ends.
  while (remaining.size() >= minimum && (!max_candidates || proposals.size() < std::size_t(*max_candidates))) {
    std::vector<cv::Point2f> first_points, second_points;
    for (std::size_t k : remaining) {
      first_points.push_back(source[k]);
      second_points.push_back(target[k]);
    }
    cv::Mat inliers;
    // Fits rotation, uniform scale and shift from first to second points, with a 3.5 px inlier
    // threshold.
    const cv::Mat matrix =
        cv::estimateAffinePartial2D(first_points, second_points, inliers, cv::RANSAC, 3.5, 6000, 0.997, 15);
    if (matrix.empty() || inliers.empty()) break;
    std::vector<cv::Point2f> selected_a, selected_b;
    std::vector<std::size_t> kept;
    for (std::size_t r = 0; r < remaining.size(); ++r) {
      // The inlier rows follow positions in `remaining`, so the original index is looked up before
      // it is kept.
      if (inliers.at<uchar>(static_cast<int>(r)) != 0) {
        selected_a.push_back(first_points[r]);
        selected_b.push_back(second_points[r]);
      } else {
        kept.push_back(remaining[r]);
      }
    }
    if (selected_a.size() < minimum) break;
    remaining = std::move(kept);  // a pass consumes its inliers whether accepted or not

    const Box box_a = _box(selected_a, width, height);
    const Box box_b = _box(selected_b, width, height);
    // Two 100 x 100 boxes shifted sideways by 70 px score 3000 / 17000 = 0.176 and pass; at 69 px
    // they score 0.183 and fail.
    if (_iou(box_a, box_b) > 0.18) continue;
    // The padding counts: away from the borders, points spanning 52 px reach 72.
    if (std::min({box_a.width(), box_a.height(), box_b.width(), box_b.height()}) < 72) continue;

    std::vector<cv::Point2f> projected;
    cv::transform(selected_a, projected, matrix);
    std::vector<double> errors;
    for (std::size_t k = 0; k < selected_a.size(); ++k) {
      errors.push_back(std::hypot(double(projected[k].x) - selected_b[k].x, double(projected[k].y) - selected_b[k].y));
    }
    // Single inliers may be up to 3.5 px off, but the median error must be tighter.
    if (util::median(errors) > 3.0) continue;

    // Numbers follow accepted proposals (1 and 2, then 3 and 4), so rejected fits leave no gaps.
    const int index = 2 * static_cast<int>(proposals.size());
    ItemPtr crop_a = _crop_item(item, rgb, box_a, index + 1);
    ItemPtr crop_b = _crop_item(item, rgb, box_b, index + 2);
    // Twelve inliers score 0.4; thirty or more score 1.0.
    proposals.push_back(InternalCandidate{crop_a, crop_b, std::min(1.0, double(selected_a.size()) / 30.0),
                                          "same-image-self-geometry"});
  }
  return proposals;
}

std::vector<InternalCandidate> detect_internal(const ImageItem& item, double /*threshold*/, bool high_precision) {
  return propose_internal_candidates(item, high_precision ? Mode::kAccuracy : Mode::kBalanced, std::nullopt);
}

}  // namespace korvel::matching
