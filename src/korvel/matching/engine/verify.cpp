// Geometric verification of one candidate pair and the candidate entry point.
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/engine/crops.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matching/engine/crop_numbers.hpp"
#include "korvel/matching/engine/texts.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/stop.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching::engine {

namespace {

// Turns a candidate pair into matches. Geometric models come from the gray planes and, if either
// image is dark, from the fluorescence planes; each model must then pass dense confirmation, the
// mode's acceptance rule and a score floor. A model that fails leaves an audit record, while one
// that passes is cropped to its verified boxes, stored as a relation model and given its risk,
// transformation and explanation. The channel fall-backs see the list after that walk, and the
// inset matches are appended last.
constexpr double kDarkMedian = 45.0;

// One decimal after scaling: 0.256 becomes "25.6%".
std::string percent_text(double fraction) { return util::fixed_text(fraction * 100.0, 1) + "%"; }

// Balanced mode goes by the reason code alone and ignores `dense.passed`; any other mode needs
// both the flag and the confirming code.
bool accepted_by_mode(Mode mode, const DenseEvidence& dense) {
  if (mode == Mode::kBalanced) return dense.code == wording::Reason::kBalancedReview;
  return dense.passed && dense.code == wording::Reason::kAccuracyConfirmed;
}

// The model in the pixels of the two top-level images: a unit with a region
// sits at that region's origin.
RelationMatrix top_level_model(const GeometryResult& model, const ImageItem& a, const ImageItem& b) {
  const auto origin = [](const ImageItem& item) {
    const auto& region = item.region();
    return region ? std::pair<double, double>(region->x1, region->y1) : std::pair<double, double>(0.0, 0.0);
  };
  const auto [ax, ay] = origin(a);
  const auto [bx, by] = origin(b);
  const auto& m = model.matrix_ab;
  RelationMatrix shifted{};
  // T(b) * M * T(-a)
  for (int r = 0; r < 3; ++r) {
    shifted[r][0] = m[r][0];
    shifted[r][1] = m[r][1];
    // Moving a's origin changes just the last column. With an identity model and a at (10, 20),
    // the offsets become -10 and -20.
    shifted[r][2] = m[r][2] - m[r][0] * ax - m[r][1] * ay;
  }
  // Adding multiples of the bottom row, which this loop leaves unchanged, keeps the shift right
  // for projective models too. Continuing the example with b at (100, 50), the offsets become 90
  // and 30, so a's origin (10, 20) lands on (100, 50).
  for (int c = 0; c < 3; ++c) {
    shifted[0][c] += bx * shifted[2][c];
    shifted[1][c] += by * shifted[2][c];
  }
  return shifted;
}

}  // namespace

void audit_geometry_rejection(EngineState& state, std::string_view reason) {
  Evidence record(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  record.set_rejection(std::string(reason));
  audit_rejection(state, std::move(record));
}

// Dividing by s removes uniform scale, so a plain doubling gives a norm of 0. A pure rotation by t
// gives 2.83 * sin(t / 2): 10 degrees yields about 0.25 and passes as unchanged, 12 degrees about
// 0.30 and counts as changed.
bool orientation_changed(const GeometryResult& geometry) {
  const auto& m = geometry.matrix_ab;
  const double a = m[0][0], b = m[0][1], c = m[1][0], d = m[1][1];
  const double s = std::sqrt(std::abs(a * d - b * c));
  // A collapsed or non-finite linear part counts as changed, which also avoids dividing by almost
  // zero below.
  if (!std::isfinite(s) || s < 1e-9) return true;
  const double e00 = a / s - 1.0, e01 = b / s, e10 = c / s, e11 = d / s - 1.0;
  const double norm = std::sqrt(e00 * e00 + e01 * e01 + e10 * e10 + e11 * e11);
  return norm > 0.28;
}

bool is_reflected(const GeometryResult& geometry) {
  const auto& m = geometry.matrix_ab;
  const cv::Matx33d matrix(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
  const double cx = (geometry.box_a.x1 + geometry.box_a.x2) / 2.0;
  const double cy = (geometry.box_a.y1 + geometry.box_a.y2) / 2.0;
  // The sign of w matters because a homography is defined only up to a factor: negating the matrix
  // flips both its determinant and w, so their product keeps its sign.
  const double w = m[2][0] * cx + m[2][1] * cy + m[2][2] * 1.0;
  return cv::determinant(matrix) * w < 0.0;
}

// Coverage earns full credit from 0.2 and dispersion from 6. With a coarse score of 0.8, inlier
// ratio 0.7, coverage 0.1, dispersion 3 and dense signals averaging 0.6, the geometry part is
// 0.385 + 0.125 + 0.1 = 0.61 and the score 0.12 + 0.244 + 0.27 = 0.634.
double geometry_score(double coarse_score, const GeometryResult& geometry, const DenseEvidence& dense) {
  const double dense_strength = (dense.gradient_correlation + dense.edge_overlap + dense.residual_similarity +
                                 dense.signal_overlap) /
                                4.0;
  const double geometry_strength = 0.55 * geometry.inlier_ratio + 0.25 * std::min(1.0, geometry.coverage / 0.2) +
                                   0.2 * std::min(1.0, geometry.dispersion / 6.0);
  return 0.15 * coarse_score + 0.4 * geometry_strength + 0.45 * dense_strength;
}

// A threshold of 0.8 gives 0.68; below 0.67 the fixed 0.55 takes over.
double score_floor(double threshold) { return std::max(0.55, threshold - 0.12); }

wording::RiskGrade geometry_risk(Mode mode, const GeometryResult& geometry, const DenseEvidence& dense) {
  using wording::RiskGrade;
  if (mode == Mode::kBalanced) return RiskGrade::kReview;
  // Both limits must be met: an inlier ratio of 0.9 with an effective coverage of 0.2 stays
  // medium.
  if (geometry.inlier_ratio >= 0.7 && dense.effective_coverage >= 0.25) return RiskGrade::kHigh;
  return RiskGrade::kMedium;
}

wording::Transformation geometry_transformation(bool same_image, const GeometryResult& geometry) {
  return wording::Transformation::geometry(geometry.model, same_image, is_reflected(geometry));
}

std::string geometry_explanation(bool same_image, const GeometryResult& geometry, const DenseEvidence& dense,
                                 Mode mode, GeometryUse use) {
  std::string text;
  text += same_image ? texts::kSameImage : texts::kCrossImage;
  text += texts::kGeometryLead;
  text += geometry.model;
  text += texts::kGeometryChecks;
  text += std::to_string(geometry.inlier_count);
  text += texts::kInliers;
  text += std::to_string(geometry.dispersion);
  text += texts::kCycleError;
  text += util::fixed_text(geometry.cycle_error, 2);
  text += texts::kEffectiveCoverage;
  text += percent_text(dense.effective_coverage);
  text += texts::kFullStop;
  const bool inset = use == GeometryUse::kInset;
  // The mode is tested before the use, so a balanced inset gets the balanced closing and then the
  // caution.
  if (mode == Mode::kBalanced) {
    text += texts::kBalancedClosing;
  } else {
    text += inset ? texts::kInsetClosing : texts::kAccuracyClosing;
  }
  if (inset) text += texts::kInsetCaution;
  return text;
}

std::vector<Match> verify_geometry_candidate(EngineState& state, const CandidatePair& candidate, GeometryUse use) {
  const EngineServices& services = state.services;
  const Mode mode = state.mode;
  // A stop is honoured before each verifier call: what was left undone then
  // is the pair's result, which a stopped scan does not give anyway.
  util::throw_if_stopped(state.stop);
  // Shared records: later preparations may evict these entries from the cache.
  const PreparedPtr first = prepare(state, candidate.a);
  const PreparedPtr second = prepare(state, candidate.b);
  util::throw_if_stopped(state.stop);
  // Each plane's input checks, bank key and banks are made once per scan and
  // shared by all of its pairs.
  std::vector<GeometryResult> geometries =
      services.verify_geometry(first->geometry_plane(), second->geometry_plane(), mode);
  // The smaller median decides, so one dark image is enough here, and a median of exactly 45
  // counts as dark.
  if (std::min(first->gray_median(), second->gray_median()) <= kDarkMedian) {
    const auto& planes_a = first->fluorescence_geometry_planes();
    const auto& planes_b = second->fluorescence_geometry_planes();
    for (std::size_t channel = 0; channel < 3; ++channel) {
      // Channels are compared like with like, and one that lacks a plane on either side is
      // skipped.
      if (!planes_a[channel] || !planes_b[channel]) continue;
      util::throw_if_stopped(state.stop);
      std::vector<GeometryResult> found = services.verify_geometry(*planes_a[channel], *planes_b[channel], mode);
      // Appending keeps the gray models first, and the walk below numbers them in this order.
      for (GeometryResult& model : found) geometries.push_back(std::move(model));
    }
  }
  // One record stands for the whole pair when no plane gave a model; the walk is then empty, but
  // the fall-backs are still called.
  if (geometries.empty()) audit_geometry_rejection(state, "geometry-rejected");

  std::vector<Match> accepted;
  const double floor = score_floor(state.threshold);
  std::size_t model_index = 0;
  for (const GeometryResult& model : geometries) {
    // The index advances before any rejection, so crop numbers follow a model's place in the list:
    // the second model gets index 1 even if the first was refused.
    const crop_numbers::CropPair crops = crop_numbers::verified(model_index++);
    util::throw_if_stopped(state.stop);
    const DenseEvidence dense = confirm_dense(state, *first, *second, model, mode);
    // Built before the acceptance test so that a refused model's audit record carries its
    // measurements.
    Evidence record = evidence(state, candidate, model, dense);
    if (!accepted_by_mode(mode, dense)) {
      audit_rejection(state, std::move(record));
      continue;
    }
    const double score = geometry_score(candidate.coarse_score, model, dense);
    // A score that is not a number cannot be compared with the floor; it is no
    // confirmed copy and must not be reported or sorted.
    if (!std::isfinite(score) || score < floor) {
      // Dense confirmation had accepted this model, so the record's reason has to be replaced to
      // show that the score refused it.
      record.set_reason(wording::Reason::kScoreBelowThreshold);
      audit_rejection(state, std::move(record));
      continue;
    }
    // The verified regions, turned or not: a whole unit would box far more
    // than was copied and could not merge with the same copy found elsewhere.
    ItemPtr result_a = refine(candidate.a, first->rgb(), model.box_a, crops.a);
    ItemPtr result_b = refine(candidate.b, second->rgb(), model.box_b, crops.b);
    {
      const RelationMatrix carried = top_level_model(model, *candidate.a, *candidate.b);
      // The matrix is worked out before the lock is taken, so other verifying threads wait only
      // for the insertion. The stored units are the same objects the match will hold.
      std::lock_guard lock(state.models_mutex);
      state.relation_models.add(result_a, result_b, carried);
    }
    // This and the explanation must come before the push below, which moves the result units and
    // the record away.
    record.detail_pairs = services.normalize_pairs(model.point_pairs, *candidate.a, *candidate.b, *result_a, *result_b);
    const bool same_image = same_internal_group(state, *candidate.a, *candidate.b);
    std::string explanation = geometry_explanation(same_image, model, dense, mode, use);
    accepted.push_back(Match{std::move(result_a), std::move(result_b), score, geometry_risk(mode, model, dense),
                             geometry_transformation(same_image, model), std::move(record), std::move(explanation)});
  }

  util::throw_if_stopped(state.stop);
  // Called without a test here because the function checks its own conditions; a pair whose models
  // were all refused can still gain a match.
  channel_fallbacks(state, candidate, *first, *second, accepted);
  return accepted;
}

std::vector<Match> verify_candidate(EngineState& state, const CandidatePair& candidate) {
  std::vector<Match> accepted = verify_geometry_candidate(state, candidate);
  util::throw_if_stopped(state.stop);
  // The inset search runs whether or not the pair itself matched, and its results follow the
  // pair's own.
  std::vector<Match> insets = inset_matches(state, candidate);
  for (Match& match : insets) accepted.push_back(std::move(match));
  return accepted;
}

}  // namespace korvel::matching::engine
