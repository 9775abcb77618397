// Dense confirmation of a walked model and the evidence record built from it.
#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "korvel/features/classical.hpp"
#include "korvel/matching/engine/verify.hpp"

namespace korvel::matching::engine {

GeometryResult dense_geometry(const GeometryResult& geometry) {
  const auto& m = geometry.matrix_ab;
  const cv::Matx33d matrix(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
  bool invertible = false;
  const cv::Matx33d inverse = matrix.inv(cv::DECOMP_LU, &invertible);
  if (!invertible) return geometry;
  // An unguarded division: a zero corner (a homography with a singular upper
  // block) gives non-finite elements, which dense confirmation's own re-check
  // of the model refuses.
  const double corner = inverse(2, 2);
  GeometryResult canonical = geometry;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) canonical.matrix_ba[r][c] = inverse(r, c) / corner;
  canonical.point_pairs.clear();
  return canonical;
}

bool strong_geometry(const GeometryResult& geometry, Mode mode) {
  const int minimum_inliers = mode == Mode::kAccuracy ? 24 : 18;
  return geometry.inlier_count >= minimum_inliers && geometry.inlier_ratio >= 0.75 && geometry.coverage >= 0.1 &&
         geometry.dispersion >= 4 && geometry.cycle_error <= 3.5;
}

DenseEvidence confirm_dense(EngineState& state, const PreparedItem& first, const PreparedItem& second,
                            const GeometryResult& geometry, Mode mode) {
  const EngineServices& services = state.services;
  const GeometryResult canonical = dense_geometry(geometry);
  const cv::Mat& valid_a = first.mask().valid;
  const cv::Mat& valid_b = second.mask().valid;
  DenseEvidence answer = services.confirm_dense(first.rgb(), second.rgb(), canonical, valid_a, valid_b, mode);
  if (answer.reason == "annotation-only" && strong_geometry(geometry, mode)) {
    // Smoothing removes the thin strokes of labels and arrows while a real
    // copy keeps its structure; new arrays, the cached pixels stay untouched.
    cv::Mat smooth_a, smooth_b;
    cv::GaussianBlur(first.rgb(), smooth_a, cv::Size(7, 7), 0);
    cv::GaussianBlur(second.rgb(), smooth_b, cv::Size(7, 7), 0);
    answer = services.confirm_dense(smooth_a, smooth_b, canonical, valid_a, valid_b, mode);
  }
  return answer;
}

double edge_similarity(const cv::Mat& first, const cv::Mat& second) {
  return _edge_map_similarity(_edge_map(first), _edge_map(second));
}

Evidence evidence(EngineState& state, const CandidatePair& candidate, const GeometryResult& geometry,
                  const DenseEvidence& dense) {
  const PreparedPtr first = prepare(state, candidate.a);
  const PreparedPtr second = prepare(state, candidate.b);
  const features::Features& features_a = first->features();
  const features::Features& features_b = second->features();
  const double phash = features::hash_similarity(features_a.phash, features_b.phash);
  const double dhash = features::hash_similarity(features_a.dhash, features_b.dhash);
  const cv::Mat hist_a(static_cast<int>(features_a.histogram.size()), 1, CV_32F,
                       const_cast<float*>(features_a.histogram.data()));
  const cv::Mat hist_b(static_cast<int>(features_b.histogram.size()), 1, CV_32F,
                       const_cast<float*>(features_b.histogram.data()));
  const double histogram = std::max(0.0, cv::compareHist(hist_a, hist_b, cv::HISTCMP_CORREL));
  // The prepared records keep their edge maps: a unit's edges are found once,
  // not again for every model of every pair it takes part in.
  const double edge = _edge_map_similarity(first->edge_map(), second->edge_map());

  const double n = geometry.inlier_count;
  const double d = geometry.dispersion;
  const double calibrated_ratio = n / std::max(1.0, n + 9.0 * d);
  const double inlier_confidence = std::max(geometry.inlier_ratio, calibrated_ratio);
  const double weakest = std::min({inlier_confidence, std::max(0.0, geometry.coverage),
                                   std::max(dense.gradient_correlation, dense.edge_overlap),
                                   std::max(dense.residual_similarity, dense.signal_overlap)});

  Evidence record(phash, dhash, histogram, candidate.coarse_score, inlier_confidence, geometry.coverage, edge, weakest);
  record.inlier_count = geometry.inlier_count;
  record.dispersion = d;
  record.cycle_error = geometry.cycle_error;
  record.gradient_correlation = dense.gradient_correlation;
  record.residual_similarity = dense.residual_similarity;
  record.effective_coverage = dense.effective_coverage;
  if (dense.code == wording::Reason::kOther) {
    record.set_rejection(dense.reason);
  } else {
    record.set_reason(dense.code);
  }
  return record;
}

}  // namespace korvel::matching::engine
