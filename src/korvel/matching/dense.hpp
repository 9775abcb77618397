#pragma once
// Dense confirmation of a verified geometric model: B is warped onto A's pixel
// grid and the copy is confirmed pixel by pixel where both images hold content.
// Every function here is pure: no state, no files, no threads; calls for
// different pairs may run at the same time.
#include <string>

#include <opencv2/core.hpp>

#include "korvel/matching/geometry.hpp"
#include "korvel/models.hpp"

namespace korvel::matching {

// The outcome of one dense confirmation. `reason` is one of "invalid-mode",
// "invalid-input", "empty-mask", "low-coverage", "insufficient-structure",
// "annotation-only", "accuracy-confirmed", "structural-signals",
// "balanced-review"; `passed` is true only with "accuracy-confirmed".
struct DenseEvidence {
  double gradient_correlation = 0.0;
  double edge_overlap = 0.0;
  double residual_similarity = 0.0;
  double signal_overlap = 0.0;
  double effective_coverage = 0.0;  // joint support (before erosion) over A's area
  bool passed = false;
  std::string reason;
  // The reason as the code that later stages read: accuracy-confirmed and
  // balanced-review have theirs, every other reason is kOther.
  wording::Reason code = wording::Reason::kOther;
  friend bool operator==(const DenseEvidence&, const DenseEvidence&) = default;
};

// Confirms `geometry` between two RGB images (height x width x 3, any real
// element type; values are clipped to 0..255 and truncated to 8 bits) with the
// content masks of both (single channel, own image's size, values 0 or 1).
// `mode` is "accuracy" (can pass) or "balanced" (at best marks for review).
// A rejected pair is a record, never an exception.
DenseEvidence confirm_dense(const cv::Mat& rgb_a, const cv::Mat& rgb_b,
                            const GeometryResult& geometry, const cv::Mat& mask_a,
                            const cv::Mat& mask_b, Mode mode);

}  // namespace korvel::matching
