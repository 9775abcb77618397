#pragma once
// A detector of shifted 64 x 64 patch copies in achromatic content, with its two
// patch verifiers. No scan stage calls it; it serves single-image review.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::matching {

// What a verifier found: two scores and a count (see each verifier).
struct PatchProof {
  double first = 0.0;
  double second = 0.0;
  int count = 0;
  friend bool operator==(const PatchProof&, const PatchProof&) = default;
};

struct LocalTranslation {
  Box first;   // the patch read straight from the image
  Box second;  // where its shifted copy lies
  PatchProof proof;
};

// Shifted-patch findings in the order found. `rgb` is CV_8UC3; `valid` and the
// optional `annotation_mask` are CV_8UC1 0/1 planes of the same size.
std::vector<LocalTranslation> find_local_translations(const cv::Mat& rgb, const cv::Mat& valid,
                                                      const cv::Mat& annotation_mask = cv::Mat());

namespace local_translation {

// Pearson correlation of a and b over the true pixels of `valid` (0.0 when
// either set is constant or empty, or the shapes disagree).
double _corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid);

// Ordinary content: (raw correlation, fine-detail correlation, tiles scored).
std::optional<PatchProof> verify_patch(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid);
// Near-white patches with small dark objects: (median object correlation,
// dark-mask overlap, objects accepted).
std::optional<PatchProof> verify_sparse_patch(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid);

}  // namespace local_translation
}  // namespace korvel::matching
