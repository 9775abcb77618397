#pragma once
// Copy-move candidates inside one image unit: SIFT self-matching with
// successive robust similarity fits, each accepted fit returned as two crops.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {

using wording::Mode;

// Two crops of one image, proposed as a possible copy of each other.
struct InternalCandidate {
  ItemPtr a;
  ItemPtr b;
  double coarse_score = 0.0;
  std::string reason;

  // Crops compare as image units do (their encoded pictures take no part).
  friend bool operator==(const InternalCandidate& x, const InternalCandidate& y);
};

std::size_t hash_value(const InternalCandidate& candidate);

// Candidates in the order the fitting passes accepted them; empty for an
// unknown mode or a max_candidates of 0 or less.
std::vector<InternalCandidate> propose_internal_candidates(const ImageItem& item, Mode mode = Mode::kAccuracy,
                                                           std::optional<int> max_candidates = std::nullopt);

// The same search with the options of a detector: "accuracy" with high
// precision, else "balanced". The threshold has no effect.
std::vector<InternalCandidate> detect_internal(const ImageItem& item, double threshold = 0.72,
                                               bool high_precision = true);

namespace internal {

// Intersection over union of two boxes, in exact integer arithmetic.
double _iou(const Box& first, const Box& second);
// The bounding box of the points, padded by max(10, a tenth of its larger side)
// and clipped to the picture.
Box _box(const std::vector<cv::Point2f>& points, int width, int height);
// A crop of the parent's picture as a new image unit ("-internal-<index>"),
// its region in the top-level picture (input::child_unit: the box is clipped
// to the picture, and one with nothing left throws std::invalid_argument).
ItemPtr _crop_item(const ImageItem& parent, const Box& box, int index);
// The same crop of the parent's picture `rgb`, already decoded.
ItemPtr _crop_item(const ImageItem& parent, const cv::Mat& rgb, const Box& box, int index);
// Population standard deviation of a gray image (the flatness gate).
double _gray_deviation(const cv::Mat& gray);

}  // namespace internal
}  // namespace korvel::matching

template <>
struct std::hash<korvel::matching::InternalCandidate> {
  std::size_t operator()(const korvel::matching::InternalCandidate& c) const { return korvel::matching::hash_value(c); }
};
