// Pair signals: the compact descriptor search, the keypoint score with its
// colour-layout check, the mask-risk adjustment and the acceptance rule.
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <tuple>

#include "korvel/matching/candidates_internal.hpp"
#include "korvel/matching/descriptor_search.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::candidates {

namespace {
// The smaller of a value and its cap; a value that is not a number stays so.
float capped(float value, float cap) { return value > cap ? cap : value; }
}  // namespace

bool _better(const PairSignal& candidate, const PairSignal& current) {
  // The negated score lets one ascending tuple comparison put higher scores first. Two fully equal
  // signals compare false both ways, so a signal already held survives a complete tie.
  return std::tuple(-candidate.score, candidate.scale_a, candidate.scale_b, std::string_view(candidate.reason)) <
         std::tuple(-current.score, current.scale_a, current.scale_b, std::string_view(current.reason));
}

void order_records(std::vector<ImageRecord>& records) {
  // The stable sort leaves records that share a key in the order they arrived.
  std::stable_sort(records.begin(), records.end(),
                   [](const ImageRecord& x, const ImageRecord& y) { return x.key < y.key; });
}

bool ranked_before(const RankedPair& x, const RankedPair& y) {
  const CandidatePair& p = x.candidate;
  const CandidatePair& q = y.candidate;
  // Scores are compared exactly, but candidate_from_signal has already rounded them to 8 decimals.
  // Signals of 0.912345671 and 0.912345674 therefore both arrive as 0.91234567, and the keys
  // decide, then the scales and the reason. This keeps noise in the last digits from changing the
  // ranking.
  if (p.coarse_score != q.coarse_score) return p.coarse_score > q.coarse_score;
  return std::tie(x.key_a, x.key_b, p.scale_a, p.scale_b, p.reason) <
         std::tie(y.key_a, y.key_b, q.scale_a, q.scale_b, q.reason);
}

void rank_pairs(std::vector<RankedPair>& pairs) { std::stable_sort(pairs.begin(), pairs.end(), ranked_before); }

std::optional<CandidatePair> candidate_from_signal(const ItemPtr& a, const ItemPtr& b, const PairSignal& signal) {
  // Written as a negated test so that a score that is not a number is dropped along with zero and
  // negative ones.
  if (!(signal.score > 0.0)) return std::nullopt;
  return CandidatePair{a, b, util::round_decimals(signal.score, 8), signal.scale_a, signal.scale_b, signal.reason};
}

// ---- compact signals -------------------------------------------------------

PairSignal _strongest_compact_signal(std::span<const ScaleDescriptor> descriptors_a,
                                     std::span<const ScaleDescriptor> descriptors_b, Mode mode) {
  // Each descriptor of one side is scored against each of the other on four cues. The best cell of
  // each cue becomes a candidate signal, and _better picks among those. An empty side, or no pair
  // that passes the coverage and structure floors, gives NO_SIGNAL.
  const std::size_t m = descriptors_a.size();
  const std::size_t n = descriptors_b.size();
  if (m == 0 || n == 0) return NO_SIGNAL;
  const bool accuracy = mode == Mode::kAccuracy;

  // The length of a gradient histogram, summed in double and then narrowed to float. It is
  // computed once per descriptor, so the pair loop below only multiplies two stored norms.
  auto norm_of = [](const ScaleDescriptor& d) {
    double squares = 0.0;
    for (float v : d.gradient_histogram) squares += static_cast<double>(v) * static_cast<double>(v);
    return static_cast<float>(std::sqrt(squares));
  };
  std::vector<float> norms_a(m), norms_b(n);
  for (std::size_t i = 0; i < m; ++i) norms_a[i] = norm_of(descriptors_a[i]);
  for (std::size_t j = 0; j < n; ++j) norms_b[j] = norm_of(descriptors_b[j]);

  // Four m x n score matrices, row-major; -1.0 marks a cell that does not count.
  std::array<std::vector<double>, 4> scores;
  for (auto& matrix : scores) matrix.assign(m * n, -1.0);
  bool any_eligible = false;
  for (std::size_t i = 0; i < m; ++i) {
    const ScaleDescriptor& a = descriptors_a[i];
    for (std::size_t j = 0; j < n; ++j) {
      const ScaleDescriptor& b = descriptors_b[j];
      // The weaker descriptor of the pair decides, so one nearly empty or flat side rules the cell
      // out for all four cues. Values are narrowed to float before the test, so a stored double of
      // 0.002 compares equal to 0.002f and passes.
      const bool eligible =
          std::min(static_cast<float>(a.source_coverage), static_cast<float>(b.source_coverage)) >= 0.002f &&
          std::min(static_cast<float>(a.structure_strength), static_cast<float>(b.structure_strength)) >= 0.003f;
      if (!eligible) continue;
      any_eligible = true;

      int phash_differ = 0, dhash_differ = 0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          phash_differ += a.phash[r][c] != b.phash[r][c];
          dhash_differ += b.dhash[r][c] != a.dhash[r][c];
        }
      // The more favourable of the two hashes counts. With 8 differing phash bits and 16 differing
      // dhash bits the result is max(0.875, 0.75) = 0.875.
      const double hashes = std::max(1.0 - phash_differ / 64.0, 1.0 - dhash_differ / 64.0);

      const float denominator = norms_a[i] * norms_b[j];
      float gradient = 0.0f;
      // Cosine similarity of the histograms. A histogram of zeros has no direction, so the pair
      // keeps a gradient of 0 instead of dividing by zero.
      if (denominator > 0.0f) {
        double dot = 0.0;
        for (std::size_t k = 0; k < 64; ++k)
          dot += static_cast<double>(a.gradient_histogram[k]) * static_cast<double>(b.gradient_histogram[k]);
        gradient = static_cast<float>(dot) / denominator;
      }
      const float information =
          std::min(static_cast<float>(a.information_ratio), static_cast<float>(b.information_ratio));
      // Agreement falls linearly and reaches zero at a density difference of 0.22: densities of
      // 0.10 and 0.21 differ by 0.11 and give 0.5.
      const float edge =
          1.0f -
          capped(std::abs(static_cast<float>(a.edge_density) - static_cast<float>(b.edge_density)) / 0.22f, 1.0f);
      float chroma_sum = 0.0f;
      for (std::size_t k = 0; k < 3; ++k) chroma_sum += std::abs(a.chroma_statistics[k] - b.chroma_statistics[k]);
      // The mean absolute difference of the three statistics, falling to zero agreement at 0.35.
      const float chroma = 1.0f - capped((chroma_sum / 3.0f) / 0.35f, 1.0f);

      // The less informative side discounts the hash agreement: full agreement is worth 1.0 at an
      // information ratio of 1 and only 0.65 at a ratio of 0.
      const double masked_phash = hashes * static_cast<double>(0.65f + 0.35f * information);
      // Accuracy mode adds a flat 0.025, which could lift a perfect layout to 1.025; that is why
      // only this mode needs the cap at 1.
      float layout = gradient * (0.66f + 0.34f * information) + (accuracy ? 0.025f : 0.0f);
      if (accuracy) layout = capped(layout, 1.0f);
      // The caps of 0.6 here and 0.58 for chroma lie below both acceptance thresholds in
      // _strongest_signal, and _adjust_for_mask_risk ignores these two reasons. Edge or chroma
      // agreement alone therefore cannot get a pair accepted; raising a cap past a threshold would
      // change that.
      const float edge_score = capped(edge * (0.44f + 0.2f * information + 0.16f * chroma), 0.6f);
      const float chroma_score = capped(chroma * (0.4f + 0.22f * information + 0.16f * edge), 0.58f);

      // A cell whose value is not a number cannot be ranked: it does not count.
      const std::array<double, 4> cell = {masked_phash, static_cast<double>(layout), static_cast<double>(edge_score),
                                          static_cast<double>(chroma_score)};
      for (std::size_t s = 0; s < 4; ++s)
        if (std::isfinite(cell[s])) scores[s][i * n + j] = cell[s];
    }
  }
  if (!any_eligible) return NO_SIGNAL;

  // Same order as the values in cell above: index s selects both the score matrix and its reason.
  static const std::array<const char*, 4> reasons = {"masked-phash", "gradient-layout", "edge-density",
                                                     "chroma-profile"};
  PairSignal best = NO_SIGNAL;
  for (std::size_t s = 0; s < 4; ++s) {
    const std::vector<double>& matrix = scores[s];
    const double highest = *std::max_element(matrix.begin(), matrix.end());
    // A matrix still filled with -1.0 had no usable cell for this cue, so the cue offers no
    // candidate.
    if (highest < 0.0) continue;
    std::size_t chosen = matrix.size();
    for (std::size_t cell = 0; cell < matrix.size(); ++cell) {
      // Cells within 1e-12 of the maximum count as tied, and the smaller scale pair wins, then the
      // earlier cell. The maximum itself passes this test, so chosen always ends on a real cell.
      // The index is row-major: with n = 3, cell 7 is descriptor 2 of a and descriptor 1 of b.
      if (std::abs(matrix[cell] - highest) > 1e-12) continue;
      if (chosen == matrix.size()) {
        chosen = cell;
        continue;
      }
      const auto key = std::pair(descriptors_a[cell / n].scale, descriptors_b[cell % n].scale);
      const auto best_key = std::pair(descriptors_a[chosen / n].scale, descriptors_b[chosen % n].scale);
      if (key < best_key) chosen = cell;
    }
    const PairSignal candidate{highest, descriptors_a[chosen / n].scale, descriptors_b[chosen % n].scale, reasons[s]};
    if (_better(candidate, best)) best = candidate;
  }
  return best;
}

// ---- colour layout of keypoint matches ------------------------------------

double _colour_geometry_similarity(const LocalFeatureBank& a, const LocalFeatureBank& b,
                                   const std::vector<cv::DMatch>& matches, const std::vector<std::uint8_t>& inliers) {
  // Colours are not compared across the images directly. The distances between matched colours
  // within one image are compared with the same distances in the other, each set divided by its
  // own 75th percentile. A constant colour offset cancels in the differences, and a uniform change
  // of contrast cancels in the division.
  if (matches.size() != inliers.size()) throw std::invalid_argument("matches and inliers must have the same length");
  if (!a.has_colours() || !b.has_colours()) return 0.0;
  std::vector<cv::Vec3d> colours_a, colours_b;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    if (!inliers[k]) continue;
    const cv::DMatch& match = matches[k];
    // Must come before the row pointers are taken: cv::Mat::ptr checks its row only in debug
    // builds.
    if (match.queryIdx < 0 || match.queryIdx >= a.colours().rows || match.trainIdx < 0 ||
        match.trainIdx >= b.colours().rows)
      throw std::invalid_argument("match index out of range");
    const float* ca = a.colours().ptr<float>(match.queryIdx);
    const float* cb = b.colours().ptr<float>(match.trainIdx);
    colours_a.emplace_back(ca[0], ca[1], ca[2]);
    colours_b.emplace_back(cb[0], cb[1], cb[2]);
  }
  const std::size_t n = colours_a.size();
  // Five matches give 10 pairwise distances, the smallest sample this comparison accepts.
  if (n < 5) return 0.0;

  std::vector<double> distances_a, distances_b;
  distances_a.reserve(n * (n - 1) / 2);
  distances_b.reserve(n * (n - 1) / 2);
  auto distance = [](const cv::Vec3d& p, const cv::Vec3d& q) {
    // Channel differences are single precision, as the colours are.
    double squares = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<float>(p[c]) - static_cast<float>(q[c]);
      squares += d * d;
    }
    return std::sqrt(squares);
  };
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = p + 1; q < n; ++q) {
      distances_a.push_back(distance(colours_a[p], colours_a[q]));
      distances_b.push_back(distance(colours_b[p], colours_b[q]));
    }
  const double scale_a = util::percentile(distances_a, 75.0);
  const double scale_b = util::percentile(distances_b, 75.0);
  // When the colours of either side barely differ, there is no layout to compare. Returning here
  // also keeps the divisions below away from a zero scale.
  if (std::min(scale_a, scale_b) < 1.0) return 0.0;

  std::vector<double> normal_a(distances_a.size()), normal_b(distances_b.size());
  for (std::size_t t = 0; t < distances_a.size(); ++t) {
    // Distances beyond twice the percentile all count as 2, so a few extreme colours cannot
    // dominate the correlation. With a scale of 40, a distance of 100 gives 2.5 and is cut to 2.
    normal_a[t] = std::clamp(distances_a[t] / scale_a, 0.0, 2.0);
    normal_b[t] = std::clamp(distances_b[t] / scale_b, 0.0, 2.0);
  }
  // Nearly constant distances carry no pattern and would leave the correlation dividing by a
  // variance close to zero.
  if (util::population_stddev(normal_a) < 0.0001 || util::population_stddev(normal_b) < 0.0001) return 0.0;

  const double count = static_cast<double>(normal_a.size());
  double mean_a = 0.0, mean_b = 0.0;
  for (std::size_t t = 0; t < normal_a.size(); ++t) {
    mean_a += normal_a[t];
    mean_b += normal_b[t];
  }
  mean_a /= count;
  mean_b /= count;
  double cross = 0.0, var_a = 0.0, var_b = 0.0, absolute = 0.0;
  for (std::size_t t = 0; t < normal_a.size(); ++t) {
    const double da = normal_a[t] - mean_a;
    const double db = normal_b[t] - mean_b;
    cross += da * db;
    var_a += da * da;
    var_b += db * db;
    absolute += std::abs(normal_a[t] - normal_b[t]);
  }
  const double correlation = cross / std::sqrt(var_a * var_b);
  if (!std::isfinite(correlation)) return 0.0;
  const double agreement = std::max(0.0, 1.0 - absolute / count);
  // A correlation of 0.9 with a mean difference of 0.2 gives 0.648 + 0.224 = 0.872. A negative
  // correlation counts as zero, which leaves at most 0.28, below the 0.58 that
  // _local_feature_similarity demands.
  return std::max(0.0, std::min(1.0, 0.72 * std::max(0.0, correlation) + 0.28 * agreement));
}

// ---- keypoint score -------------------------------------------------------

double _local_feature_similarity(const LocalFeatureBank* a, const LocalFeatureBank* b) {
  // Matches pass through a chain of filters: ratio test in both directions, one match per pixel, a
  // geometric fit, spread over the image, then colour layout. Failing one returns 0.0; the
  // survivors get a weighted score. Both banks must share a norm, since only that of a is used;
  // _strongest_signal pairs them that way.
  if (a == nullptr || b == nullptr) return 0.0;
  const int n_min = std::min(a->descriptors().rows, b->descriptors().rows);
  if (n_min < 4) return 0.0;

  const auto forward_pairs = knn_match(a->descriptors(), b->descriptors(), 2, a->norm());
  const auto reverse_pairs = knn_match(b->descriptors(), a->descriptors(), 2, a->norm());

  std::set<std::pair<int, int>> reverse;
  for (const auto& entry : reverse_pairs) {
    if (entry.size() != 2) continue;
    // The nearest neighbour must be clearly closer than the second: 60 against 100 passes, 75
    // against 100 does not, and two zero distances fail as well. The pair is stored flipped, as
    // (index in a, index in b), so the forward pass can look it up directly.
    if (static_cast<double>(entry[0].distance) < 0.7 * static_cast<double>(entry[1].distance))
      reverse.emplace(entry[0].trainIdx, entry[0].queryIdx);
  }
  std::vector<cv::DMatch> ratio_matches;
  for (const auto& entry : forward_pairs) {
    if (entry.size() != 2) continue;
    if (static_cast<double>(entry[0].distance) < 0.7 * static_cast<double>(entry[1].distance) &&
        reverse.count({entry[0].queryIdx, entry[0].trainIdx}) != 0)
      ratio_matches.push_back(entry[0]);
  }
  // Closest matches come first because the loop below is greedy: when several compete for a pixel,
  // the first one seen keeps it.
  std::stable_sort(ratio_matches.begin(), ratio_matches.end(),
                   [](const cv::DMatch& p, const cv::DMatch& q) { return p.distance < q.distance; });

  const cv::Mat& points_a = a->points();
  const cv::Mat& points_b = b->points();
  auto position = [](const cv::Mat& points, int row) {
    if (row < 0 || row >= points.rows) throw std::invalid_argument("match index out of range");
    return cv::Point2f(points.at<float>(row, 0), points.at<float>(row, 1));
  };
  // Keypoints that round to the same pixel count as one place. SIFT can return several keypoints
  // at one position with different orientations, and without this they would inflate the inlier
  // count.
  auto key_of = [](cv::Point2f p) { return std::pair(util::round_half_even(p.x), util::round_half_even(p.y)); };
  std::set<std::pair<std::int64_t, std::int64_t>> used_source, used_target;
  std::vector<cv::DMatch> good;
  std::vector<cv::Point2f> source_points, target_points;
  for (const cv::DMatch& match : ratio_matches) {
    const cv::Point2f source = position(points_a, match.queryIdx);
    const cv::Point2f target = position(points_b, match.trainIdx);
    const auto source_key = key_of(source);
    const auto target_key = key_of(target);
    if (used_source.count(source_key) != 0 || used_target.count(target_key) != 0) continue;
    used_source.insert(source_key);
    used_target.insert(target_key);
    good.push_back(match);
    source_points.push_back(source);
    target_points.push_back(target);
  }
  const std::size_t k = good.size();
  if (k < 4) return 0.0;

  cv::Mat inlier_mask;
  // The model from a to b allows rotation, one uniform scale and a shift. A match is an inlier
  // within 3.5 pixels of its predicted place.
  const cv::Mat transform =
      cv::estimateAffinePartial2D(source_points, target_points, inlier_mask, cv::RANSAC, 3.5, 400, 0.995, 10);
  // A failed fit still fills the mask: the empty matrix alone says "no model".
  if (transform.empty() || inlier_mask.empty() || inlier_mask.total() != k) return 0.0;
  std::vector<std::uint8_t> inliers(k);
  int inlier_count = 0;
  std::vector<cv::Point2f> source_inliers, target_inliers;
  for (std::size_t i = 0; i < k; ++i) {
    inliers[i] = inlier_mask.ptr<std::uint8_t>()[i] != 0 ? 1 : 0;
    if (!inliers[i]) continue;
    ++inlier_count;
    source_inliers.push_back(source_points[i]);
    target_inliers.push_back(target_points[i]);
  }
  if (inlier_count < 4) return 0.0;

  struct Span {
    double x, y;
  };
  auto span_of = [](const std::vector<cv::Point2f>& points) {
    float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (const cv::Point2f& p : points) {
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y);
      y1 = std::max(y1, p.y);
    }
    return Span{static_cast<double>(x1 - x0), static_cast<double>(y1 - y0)};
  };
  const Span source_span = span_of(source_inliers);
  const Span target_span = span_of(target_inliers);
  // Inliers squeezed into less than 4 pixels along either axis, in either image, pin the transform
  // down too weakly to count.
  if (std::min(source_span.x, source_span.y) < 4.0 || std::min(target_span.x, target_span.y) < 4.0) return 0.0;

  const cv::Mat model = [&] {
    cv::Mat m;
    transform.convertTo(m, CV_64F);
    return m;
  }();
  // The first column of the matrix is (s cos t, s sin t), so its length is the scale s: entries
  // 0.6 and 0.8 give 1.0. The negated range test below also rejects a scale that is not a number.
  const double scale = std::hypot(model.at<double>(0, 0), model.at<double>(1, 0));
  if (!(scale >= 0.42 && scale <= 1.75)) return 0.0;

  auto hull_area = [](const std::vector<cv::Point2f>& points) {
    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    // Fewer than three hull points enclose no area.
    return hull.size() >= 3 ? cv::contourArea(hull) : 0.0;
  };
  const ImageShape shape_a = a->image_shape();
  const ImageShape shape_b = b->image_shape();
  const double source_fraction =
      hull_area(source_inliers) / std::max(1.0, static_cast<double>(shape_a.height) * shape_a.width);
  const double target_fraction =
      hull_area(target_inliers) / std::max(1.0, static_cast<double>(shape_b.height) * shape_b.width);
  const double axis_fraction =
      std::min({source_span.x / std::max(1, shape_a.width), source_span.y / std::max(1, shape_a.height),
                target_span.x / std::max(1, shape_b.width), target_span.y / std::max(1, shape_b.height)});
  // The weakest measure decides. Support is full once the hull covers 0.3% of each image and the
  // inliers span 3% of each side. A smallest hull share of 0.0015 gives 0.5 and a smallest axis
  // share of 0.012 gives 0.4, so the result is 0.4.
  const double geometric_support =
      std::min({1.0, std::min(source_fraction, target_fraction) / 0.003, axis_fraction / 0.03});
  if (geometric_support < 0.12) return 0.0;

  // L2 and Hamming distances have different ranges, so each has its own zero point. An L2 distance
  // of 80 gives a closeness of 0.75.
  const double distance_scale = a->norm() == cv::NORM_L2 ? 320.0 : 96.0;
  double closeness = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    if (inliers[i]) closeness += std::max(0.0, 1.0 - static_cast<double>(good[i].distance) / distance_scale);
  const double distinctive = closeness / inlier_count;

  const double colour_geometry = _colour_geometry_similarity(*a, *b, good, inliers);
  // Colour layout is a requirement, not just a bonus: banks without colours, or fewer than five
  // inliers, score 0 there and end here.
  if (colour_geometry < 0.58) return 0.0;

  const double support = std::min(1.0, std::max(0, inlier_count - 4) / 14.0);
  const double consistency = static_cast<double>(inlier_count) / static_cast<double>(k);
  const double mutual_coverage = static_cast<double>(k) / std::max(1, n_min);
  // Full support needs matches for 12% of the smaller bank. The 0.18 floor below corresponds to
  // 2.16%: with 250 descriptors, five matches fail and six pass.
  const double mutual_support = std::min(1.0, mutual_coverage / 0.12);
  if (inlier_count < 5 || consistency < 0.35 || mutual_support < 0.18) return 0.0;
  // The base and the weights add up to 1.0, so the cap of 0.985 matters only for nearly perfect
  // matches. A pair that just clears the checks above can still land below the 0.62 that
  // _strongest_signal requires.
  const double score = 0.43 + 0.2 * support + 0.1 * consistency + 0.08 * distinctive + 0.08 * geometric_support +
                       0.05 * mutual_support + 0.06 * colour_geometry;
  return std::min(0.985, score);
}

// ---- strongest signal -----------------------------------------------------

std::pair<PairSignal, bool> _adjust_for_mask_risk(const PairSignal& visual, const DescriptorPyramid& a,
                                                  const DescriptorPyramid& b, Mode mode) {
  // The returned flag tells _strongest_signal to waive its score threshold. It is set only when
  // exactly one pyramid is marked as a mask risk and a hash or layout signal of at least 0.6
  // already links the two.
  if (mode != Mode::kAccuracy) return {visual, false};
  if (a.mask_risk == b.mask_risk) return {visual, false};
  if (visual.score < 0.6) return {visual, false};
  if (visual.reason != "masked-phash" && visual.reason != "gradient-layout") return {visual, false};
  const DescriptorPyramid& risky = a.mask_risk ? a : b;
  const DescriptorPyramid& retained = a.mask_risk ? b : a;
  const double risk_coverage = risky.valid_coverage;
  const double retained_coverage = retained.valid_coverage;
  const bool sparse_pair =
      0.002 <= risk_coverage && risk_coverage < 0.08 && 0.002 <= retained_coverage && retained_coverage < 0.08;
  const bool supported_field = 0.15 <= risk_coverage && risk_coverage < 0.3 && retained_coverage >= 0.18;
  if (!sparse_pair && !supported_field) return {visual, false};
  // With a retained coverage of 0.21 the support is 0.5, so a score of 0.80 becomes 0.83. In a
  // sparse pair the retained coverage is below 0.08, which clamps the support to 0: the score
  // stays as it was and only the flag has an effect.
  const double coverage_support = std::clamp((retained_coverage - 0.18) / 0.06, 0.0, 1.0);
  const double adjusted = std::min(1.0, visual.score + 0.06 * coverage_support);
  return {PairSignal{adjusted, visual.scale_a, visual.scale_b, visual.reason}, true};
}

PairSignal _strongest_signal(const DescriptorPyramid& a, const DescriptorPyramid& b, Mode mode,
                             const CompactSearch& compact, const KeypointScore& keypoints) {
  // Whole-image levels and local ones are joined into one contiguous list per side, so a window of
  // one image can match the whole of the other.
  std::vector<ScaleDescriptor> descriptors_a = a.levels;
  descriptors_a.insert(descriptors_a.end(), a.local_levels.begin(), a.local_levels.end());
  std::vector<ScaleDescriptor> descriptors_b = b.levels;
  descriptors_b.insert(descriptors_b.end(), b.local_levels.begin(), b.local_levels.end());
  PairSignal best = compact(descriptors_a, descriptors_b, mode);

  double raw_feature_score = 0.0;
  bool compared = false;
  for (const LocalFeatureBank& features_a : a.local_features)
    for (const LocalFeatureBank& features_b : b.local_features) {
      // Distances under different norms are not comparable, so only banks of the same kind are
      // scored; the best of them counts.
      if (features_a.norm() != features_b.norm()) continue;
      const double value = keypoints(&features_a, &features_b);
      raw_feature_score = compared ? std::max(raw_feature_score, value) : value;
      compared = true;
    }
  const double feature_score = raw_feature_score >= 0.62 ? raw_feature_score : 0.0;
  // Keypoint matches belong to no pyramid scale, so the signal reports a fixed 0.5 on both sides.
  // _better uses these values when scores tie.
  const PairSignal feature_candidate{feature_score, 0.5, 0.5, "local-keypoints"};
  if (feature_score > 0.0 && _better(feature_candidate, best)) best = feature_candidate;

  const auto [adjusted, risk_supported] = _adjust_for_mask_risk(best, a, b, mode);
  const double threshold = mode == Mode::kAccuracy ? 0.82 : 0.85;
  // Keypoint signals skip the threshold because they have already passed their own floor of 0.62.
  // Compact signals must reach it unless the mask-risk check vouched for them.
  if (adjusted.reason != "local-keypoints" && adjusted.score < threshold && !risk_supported) return NO_SIGNAL;
  return adjusted;
}

PairSignal _strongest_signal(const DescriptorPyramid& a, const DescriptorPyramid& b, Mode mode) {
  // Binds the module's own search and keypoint score; the overload above holds all the decision
  // logic, so both entry points accept pairs by the same rules.
  return _strongest_signal(a, b, mode, _strongest_compact_signal, _local_feature_similarity);
}

}  // namespace korvel::matching::candidates
