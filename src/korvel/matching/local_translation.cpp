/*
 * Finds 64 x 64 patches of an image that recur elsewhere in it under a pure shift. Self-matched
 * keypoints vote for displacements, and each group with enough votes yields one sub-pixel shift
 * and a set of centres to test. At each centre the two patches are compared pixel by pixel, first
 * by a check for textured content and, failing that, by one for sparse dark marks on a bright
 * ground. The eroded mask governs detection and the textured check, while the uneroded neutral
 * mask governs the sparse one.
 */
#include "korvel/matching/local_translation.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/descriptor_search.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/opencv_loops.hpp"
#include "korvel/util/ordered_map.hpp"

namespace korvel::matching {
namespace local_translation {

namespace {

// The depths may differ, since value_at reads each plane by its own type. Checking only `a` for
// emptiness is enough because the sizes must agree.
bool same_plane_shape(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.dims == 2 && a.size() == b.size() && a.channels() == 1 && b.channels() == 1;
}

double value_at(const cv::Mat& m, int r, int c) {
  switch (m.depth()) {
    case CV_8U: return m.at<uchar>(r, c);
    case CV_32F: return m.at<float>(r, c);
    case CV_64F: return m.at<double>(r, c);
    case CV_16U: return m.at<ushort>(r, c);
    case CV_16S: return m.at<short>(r, c);
    case CV_32S: return m.at<int>(r, c);
    default: return m.at<uchar>(r, c);
  }
}

// The fixed row-by-row scan means that two planes read under one mask give lists that line up
// index by index, which _corr depends on. The mask must be 8-bit, as as_mask makes it.
std::vector<double> masked_values(const cv::Mat& m, const cv::Mat& valid) {
  std::vector<double> values;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c)
      if (valid.at<uchar>(r, c)) values.push_back(value_at(m, r, c));
  return values;
}

double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / double(v.size());
}

// Ascending eigenvalues of the symmetric matrix [[xx, xy], [xy, yy]].
std::pair<double, double> eigen2(double xx, double yy, double xy) {
  const double trace = xx + yy;
  // The clamp keeps the root's argument from going negative. For xx = 5, yy = 2, xy = 2 the trace
  // is 7 and delta is 5, giving 1 and 6.
  const double delta = std::sqrt(std::max(0.0, (xx - yy) * (xx - yy) + 4.0 * xy * xy));
  return {(trace - delta) / 2.0, (trace + delta) / 2.0};
}

// Bands of n indices split into 3 as equally as possible, the first n mod 3 one longer.
std::vector<std::pair<int, int>> bands(int n) {
  std::vector<std::pair<int, int>> out;
  int start = 0;
  for (int k = 0; k < 3; ++k) {
    // For n = 64 the lengths are 22, 21 and 21, so the bands are 0-22, 22-43 and 43-64, ends
    // exclusive.
    const int length = n / 3 + (k < n % 3 ? 1 : 0);
    out.emplace_back(start, start + length);
    start += length;
  }
  return out;
}

// The comparison yields 0 or 255, and the & 1 brings that to 0 or 1, so masks in either convention
// are accepted. The result is a new matrix; the caller's mask stays as it was.
cv::Mat as_mask(const cv::Mat& m) {
  cv::Mat out;
  cv::compare(m, 0, out, cv::CMP_NE);
  return out & 1;
}

}  // namespace

// Pearson correlation over the masked pixels, so a constant offset or positive gain between the
// patches does not lower it. An empty mask or a flat patch gives 0 through the floor on the
// divisor, as do mismatched shapes.
double _corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid) {
  if (!same_plane_shape(a, b) || valid.size() != a.size()) return 0.0;
  const cv::Mat v = as_mask(valid);
  std::vector<double> x = masked_values(a, v);
  std::vector<double> y = masked_values(b, v);
  const double mx = mean_of(x), my = mean_of(y);
  double dot = 0, nx = 0, ny = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double dx = x[k] - mx, dy = y[k] - my;
    dot += dx * dy;
    nx += dx * dx;
    ny += dy * dy;
  }
  return dot / std::max(1e-09, std::sqrt(nx) * std::sqrt(ny));
}

// Proves a textured match through gates that must all pass: enough valid pixels, agreement across
// a 3 x 3 grid of tiles, gradients in more than one direction, and correlation of the whole patch
// both raw and with the blur removed.
std::optional<PatchProof> verify_patch(const cv::Mat& a_in, const cv::Mat& b_in, const cv::Mat& valid_in) {
  if (!same_plane_shape(a_in, b_in) || valid_in.size() != a_in.size() || a_in.rows < 3 || a_in.cols < 3)
    return std::nullopt;
  const cv::Mat valid = as_mask(valid_in);
  const int H = a_in.rows, W = a_in.cols;
  const int true_count = cv::countNonZero(valid);
  // For a 64 x 64 patch the share demands 2458 valid pixels; the floor of 500 matters only for
  // patches under about 833 pixels.
  if (double(true_count) / double(H * W) < 0.6 || true_count < 500) return std::nullopt;

  cv::Mat a, b;
  a_in.convertTo(a, CV_32F);
  b_in.convertTo(b, CV_32F);
  cv::Mat blur_a, blur_b;
  cv::GaussianBlur(a, blur_a, cv::Size(0, 0), 2.0, 2.0);
  cv::GaussianBlur(b, blur_b, cv::Size(0, 0), 2.0, 2.0);
  // Removing the blurred version leaves fine detail, so a shared brightness gradient alone cannot
  // make two patches agree.
  const cv::Mat ra = a - blur_a;
  const cv::Mat rb = b - blur_b;

  std::vector<double> scores;
  for (const auto& [r0, r1] : bands(H)) {
    for (const auto& [c0, c1] : bands(W)) {
      const cv::Rect tile(c0, r0, c1 - c0, r1 - r0);
      const cv::Mat v = valid(tile);
      // Tiles with little support or little detail are left out rather than counted as failures;
      // the limit of six scores below bounds how many may drop out.
      if (double(cv::countNonZero(v)) / double(tile.area()) < 0.55) continue;
      const auto va = masked_values(ra(tile), v);
      const auto vb = masked_values(rb(tile), v);
      if (std::min(util::population_stddev(va), util::population_stddev(vb)) < 1.2) continue;
      scores.push_back(_corr(ra(tile), rb(tile), v));
    }
  }
  if (scores.size() < 6) return std::nullopt;
  if (std::count_if(scores.begin(), scores.end(), [](double s) { return s > 0.7; }) < 6) return std::nullopt;
  // Six tiles at 0.9 and three at 0.1 pass with a median of 0.9, whereas nine tiles at 0.75 pass
  // the count but fail here.
  if (util::median(scores) < 0.8) return std::nullopt;

  // Sums the gradient products of patch `a` over valid pixels. The smaller eigenvalue measures the
  // change along the weakest direction.
  cv::Mat gx, gy;
  cv::Sobel(a, gx, CV_32F, 1, 0, 3);
  cv::Sobel(a, gy, CV_32F, 0, 1, 3);
  double xx = 0, yy = 0, xy = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (valid.at<uchar>(r, c)) {
        const double dx = gx.at<float>(r, c), dy = gy.at<float>(r, c);
        xx += dx * dx;
        yy += dy * dy;
        xy += dx * dy;
      }
  const auto [lambda1, lambda2] = eigen2(xx, yy, xy);
  // Parallel edges leave lambda1 near 0 and are refused, because such a pattern still matches when
  // slid along itself. Eigenvalues 1 and 6 pass, as 1 is above 0.72.
  if (lambda1 < 0.12 * std::max(1.0, lambda2)) return std::nullopt;

  const double raw = _corr(a, b, valid);
  const double res = _corr(ra, rb, valid);
  if (raw < 0.84 || res < 0.8) return std::nullopt;
  return PatchProof{raw, res, static_cast<int>(scores.size())};
}

// Proves a match between bright patches with few dark marks by comparing the marks one by one. The
// proof holds the median mark correlation, the overlap of the dark pixels and the number of marks,
// so its numbers are not comparable with those of verify_patch.
std::optional<PatchProof> verify_sparse_patch(const cv::Mat& a_in, const cv::Mat& b_in, const cv::Mat& valid_in) {
  // Shapes are checked so that mismatched inputs are refused, not read past.
  if (!same_plane_shape(a_in, b_in) || valid_in.size() != a_in.size()) return std::nullopt;
  cv::Mat a, b;
  a_in.convertTo(a, CV_64F);
  b_in.convertTo(b, CV_64F);
  const cv::Mat valid = as_mask(valid_in);
  const int H = a.rows, W = a.cols;
  const double total = double(H) * double(W);
  const int valid_count = cv::countNonZero(valid);
  if (double(valid_count) / total < 0.65 || valid_count == 0) return std::nullopt;
  // The darker of the two medians must reach 230, so both patches need a bright ground.
  if (std::min(util::median(masked_values(a, valid)), util::median(masked_values(b, valid))) < 230.0)
    return std::nullopt;

  cv::Mat sa = ((a < 210.0) & 1) & valid;
  cv::Mat sb = ((b < 210.0) & 1) & valid;
  cv::Mat uni = sa | sb;
  const int union_count = cv::countNonZero(uni);
  const double share = double(union_count) / total;
  // In a 64 x 64 patch this admits 13 to 737 dark pixels, counted over both patches together.
  if (!(0.003 < share && share < 0.18)) return std::nullopt;
  const double iou = double(cv::countNonZero(sa & sb)) / double(std::max(1, union_count));
  if (iou < 0.65) return std::nullopt;

  cv::Mat labels, stats, centroids;
  // Components come from the union, so a mark present in only one patch is also examined. Label 0
  // is the background, hence the loop from 1.
  const int n = cv::connectedComponentsWithStats(uni, labels, stats, centroids, 8, CV_32S);
  std::vector<int> good, areas;
  std::vector<double> scores;
  const cv::Mat kernel = cv::Mat::ones(5, 5, CV_8U);
  for (int i = 1; i < n; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    if (area < 3 || area > 120) continue;
    // Drops long strokes as well as lines one pixel thick.
    if (std::max(w, h) > 12 || std::min(w, h) < 2) continue;
    cv::Mat roi = (labels == i) & 1;
    // Growing the mark by two pixels brings in its bright surroundings; without them the
    // correlation would see little contrast.
    cv::dilate(roi, roi, kernel);
    roi &= valid;
    const double corr = _corr(a, b, roi);
    if (corr > 0.8) {
      good.push_back(i);
      scores.push_back(corr);
      areas.push_back(area);
    }
  }
  if (good.size() < 4) return std::nullopt;
  const double median_score = util::median(scores);
  if (median_score < 0.88) return std::nullopt;
  const std::set<int> good_set(good.begin(), good.end());
  int covered = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (good_set.count(labels.at<int>(r, c))) ++covered;
  // The agreeing marks must hold three quarters of all dark pixels, so a few good ones cannot
  // carry a patch that is otherwise different.
  if (double(covered) < 0.75 * double(union_count)) return std::nullopt;
  std::vector<double> area_values(areas.begin(), areas.end());
  // Marks of nearly equal size are refused: areas 10, 10, 10, 10 give 0, while 8, 12, 8, 12 give 2
  // / 10 = 0.2 and pass.
  if (util::population_stddev(area_values) / std::max(1.0, mean_of(area_values)) < 0.15) return std::nullopt;
  std::vector<cv::Point2f> centres;
  for (int i : good) centres.emplace_back(float(centroids.at<double>(i, 0)), float(centroids.at<double>(i, 1)));
  std::vector<cv::Point2f> hull;
  cv::convexHull(centres, hull);
  // The centres must spread over 8 % of the patch, about 328 px in a 64 x 64 one; centres in a
  // line enclose no area and fail.
  if (cv::contourArea(hull) < total * 0.08) return std::nullopt;
  return PatchProof{median_score, iou, static_cast<int>(good.size())};
}

}  // namespace local_translation

// Returns box pairs in the order they were accepted, with the keypoint-side box first and the
// shifted one second. An empty annotation mask means that there is none; any other mask must have
// the image's size.
std::vector<LocalTranslation> find_local_translations(const cv::Mat& rgb, const cv::Mat& valid,
                                                      const cv::Mat& annotation_mask) {
  using namespace local_translation;
  std::vector<LocalTranslation> found;
  if (rgb.empty() || rgb.type() != CV_8UC3) throw std::invalid_argument("rgb must have shape (height, width, 3)");
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const int H = gray.rows, W = gray.cols;
  // An image too small to hold two patches is answered before the masks are read.
  if (std::min(H, W) < 100) return found;
  if (valid.size() != rgb.size() || (!annotation_mask.empty() && annotation_mask.size() != rgb.size()))
    throw std::invalid_argument("masks must have the image's height and width");

  cv::Mat neutral(H, W, CV_8U);
  for (int r = 0; r < H; ++r) {
    const cv::Vec3b* p = rgb.ptr<cv::Vec3b>(r);
    uchar* out = neutral.ptr<uchar>(r);
    for (int c = 0; c < W; ++c) {
      const int hi = std::max({int(p[c][0]), int(p[c][1]), int(p[c][2])});
      const int lo = std::min({int(p[c][0]), int(p[c][1]), int(p[c][2])});
      // (200, 190, 180) has a spread of 20 and counts as neutral; (200, 190, 170) has 30 and does
      // not.
      out[c] = hi - lo < 25 ? 1 : 0;
    }
  }
  cv::Mat turned;
  cv::rotate(gray, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  const auto ink = masks::_annotation_components(turned, cv::Mat::ones(turned.size(), CV_8U));
  cv::Mat vertical_text;
  // The components were found in the turned picture, so their mask is turned back to line up with
  // `neutral` before it clears pixels there.
  cv::rotate(ink.first, vertical_text, cv::ROTATE_90_CLOCKWISE);
  neutral.setTo(0, vertical_text != 0);
  if (!annotation_mask.empty()) neutral.setTo(0, annotation_mask != 0);

  cv::Mat eroded;
  // Erosion keeps detection two pixels away from coloured or annotated areas. It goes to a
  // separate matrix because the sparse check still needs `neutral` unshrunk.
  cv::erode(neutral, eroded, cv::Mat::ones(5, 5, CV_8U));
  const cv::Mat mask = (eroded & 1) & ((valid != 0) & 1);

  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(5000, 3, 0.008, 16, 1.6);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  {
    const util::SharedLoops shared(util::shares_loops(gray.total()));
    sift->detectAndCompute(gray, mask * 255, keypoints, descriptors);
  }
  if (descriptors.empty() || keypoints.size() < 8) return found;

  const auto lists = knn_match(descriptors, descriptors, std::min(7, descriptors.rows), cv::NORM_L2);

  struct PointPair {
    cv::Point2f a, b;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const {
      return std::hash<std::int64_t>{}(k.first) * 31 + std::hash<std::int64_t>{}(k.second);
    }
  };
  util::InsertionOrderedMap<std::pair<std::int64_t, std::int64_t>, std::vector<PointPair>, KeyHash> groups;
  for (const auto& list : lists) {
    std::vector<const cv::DMatch*> good;
    for (const auto& m : list) {
      const cv::Point2f& q = keypoints[static_cast<std::size_t>(m.queryIdx)].pt;
      const cv::Point2f& t = keypoints[static_cast<std::size_t>(m.trainIdx)].pt;
      // Also drops each keypoint's match with itself.
      if (std::hypot(double(q.x) - t.x, double(q.y) - t.y) > 24.0) good.push_back(&m);
    }
    // Two distant alternatives are required, and equally good ones are dropped as ambiguous, even
    // at distance zero.
    if (good.size() < 2 || double(good[0]->distance) >= 0.72 * double(good[1]->distance)) continue;
    cv::Point2f a = keypoints[static_cast<std::size_t>(good[0]->queryIdx)].pt;
    cv::Point2f b = keypoints[static_cast<std::size_t>(good[0]->trainIdx)].pt;
    // Left point first, so matches found from either end vote for the same displacement.
    if (a.x > b.x || (a.x == b.x && a.y > b.y)) std::swap(a, b);
    // A shift of (100.4, -50) falls in cell (33, -17).
    groups[{util::round_half_even((double(b.x) - a.x) / 3.0), util::round_half_even((double(b.y) - a.y) / 3.0)}]
        .push_back({a, b});
  }

  for (const auto& [key, pairs] : groups) {
    if (pairs.size() < 4) continue;
    std::vector<double> ddx, ddy;
    for (const auto& p : pairs) {
      ddx.push_back(double(p.b.x) - p.a.x);
      ddy.push_back(double(p.b.y) - p.a.y);
    }
    // The unrounded medians place the sub-pixel sample; the rounded ones place the integer boxes
    // and masks.
    const double delta_x = util::median(ddx), delta_y = util::median(ddy);
    const int dx = static_cast<int>(util::round_half_even(delta_x));
    const int dy = static_cast<int>(util::round_half_even(delta_y));
    if (std::hypot(double(dx), double(dy)) < 40.0) continue;

    std::set<std::pair<int, int>> centers;
    // Snaps to a 24 px grid, (130.7, 55) to (120, 48), and the set merges repeats.
    for (const auto& p : pairs) centers.insert({int(p.a.x) / 24 * 24, int(p.a.y) / 24 * 24});
    // A well-supported shift is tested across the whole extent of its left points, not just at the
    // keypoints. This lattice starts at the smallest coordinates, not at multiples of 24.
    if (pairs.size() >= 20) {
      int x0 = int(pairs[0].a.x), x1 = x0, y0 = int(pairs[0].a.y), y1 = y0;
      for (const auto& p : pairs) {
        x0 = std::min(x0, int(p.a.x));
        x1 = std::max(x1, int(p.a.x));
        y0 = std::min(y0, int(p.a.y));
        y1 = std::max(y1, int(p.a.y));
      }
      for (int cx = x0; cx <= x1; cx += 24)
        for (int cy = y0; cy <= y1; cy += 24) centers.insert({cx, cy});
    }
    for (const auto& [cx, cy] : centers) {
      const int x = cx - 32, y = cy - 32, u = x + dx, v = y + dy;
      if (std::min({x, y, u, v}) < 0 || std::max(x, u) + 64 > W || std::max(y, v) + 64 > H) continue;
      // Shifts under 64 on both axes would make the two patches overlap; (50, 30) is skipped, (50,
      // 70) is tested.
      if (std::abs(dx) < 64 && std::abs(dy) < 64) continue;
      const cv::Mat patch_a = gray(cv::Rect(x, y, 64, 64)).clone();
      cv::Mat patch_b;
      // 31.5 is the middle of pixels 0 to 63, so a whole-number shift samples the box at (u, v)
      // exactly and a fraction is interpolated.
      cv::getRectSubPix(gray, cv::Size(64, 64),
                        cv::Point2f(float(double(x) + 31.5 + delta_x), float(double(y) + 31.5 + delta_y)), patch_b);
      const cv::Mat support = mask(cv::Rect(x, y, 64, 64)) & mask(cv::Rect(u, v, 64, 64));
      std::optional<PatchProof> proof;
      std::vector<double> va(patch_a.begin<uchar>(), patch_a.end<uchar>());
      std::vector<double> vb(patch_b.begin<uchar>(), patch_b.end<uchar>());
      // Tried only if both medians are below 230; brighter patches go straight to the sparse
      // check.
      if (std::max(util::median(va), util::median(vb)) < 230.0) proof = verify_patch(patch_a, patch_b, support);
      if (!proof && double(cv::countNonZero(support)) / 4096.0 > 0.08) {
        const cv::Mat neutral_support = neutral(cv::Rect(x, y, 64, 64)) & neutral(cv::Rect(u, v, 64, 64));
        proof = verify_sparse_patch(patch_a, patch_b, neutral_support);
      }
      if (!proof) continue;
      // All four offsets must be under 40 to count as a repeat, so one region may still pair with
      // two distant places. The first accepted patch stays, whatever the later scores.
      const bool near_earlier = std::any_of(found.begin(), found.end(), [&](const LocalTranslation& f) {
        return std::abs(x - f.first.x1) < 40 && std::abs(y - f.first.y1) < 40 && std::abs(u - f.second.x1) < 40 &&
               std::abs(v - f.second.y1) < 40;
      });
      if (near_earlier) continue;
      found.push_back({Box{x, y, x + 64, y + 64}, Box{u, v, u + 64, v + 64}, *proof});
    }
  }
  return found;
}

}  // namespace korvel::matching
