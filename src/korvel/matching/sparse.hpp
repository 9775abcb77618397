#pragma once
// Sparse-object channel registration: proves that two dark, sparse pictures
// (a few bright objects on a dark background, as in fluorescence panels) show
// the same scene by registering them one colour channel at a time (phase
// correlation refined by ECC) and requiring several separate bright objects to
// agree one by one. Also the colour-phase recall that ranks pairs of such
// pictures by channel phase correlation.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/preparation_cache.hpp"
#include "korvel/models.hpp"

namespace korvel::matching {

// One accepted channel registration.
struct SparseRegistration {
  int channel = 0;             // colour channel whose planes registered
  double correlation = 0.0;    // median correlation of the validated objects
  double signal_iou = 0.0;     // IoU of the two signal masks over the work image
  int objects = 0;             // number of validated objects
  double coverage = 0.0;       // convex hull of the object centres / work area
  Box box_a;                   // around the validated objects, in the first picture
  Box box_b;                   // the same moved by the registered shift, in the second
  double minimum_correlation = 0.0;
  friend bool operator==(const SparseRegistration&, const SparseRegistration&) = default;
};

// Zero or one registration of the 8-bit RGB pictures `a` and `b`; box_a is
// always in `a` and box_b in `b`.
struct ChannelMemos;
std::vector<SparseRegistration> verify_sparse_channels(const cv::Mat& a, const cv::Mat& b,
                                                       ChannelMemos* memos = nullptr);

// Colour-excess planes of a picture: channel (0 red, 1 green, 2 blue) to a
// 96 x 96 CV_32FC1 plane, only for channels with signal.
using RecallPlanes = std::map<int, cv::Mat>;

RecallPlanes recall_planes(const cv::Mat& rgb, ChannelMemos* memos = nullptr);
// The strongest phase-correlation response (0..1) between the planes of two
// maps whose peak lies less than 34 pixels from the origin.
double recall_score(const RecallPlanes& first, const RecallPlanes& second);
// Index pairs (i, j), i < j, ascending: every pair up to 40 maps, else each
// picture with its `neighbors` most similar by log-magnitude spectra.
std::vector<std::pair<int, int>> phase_neighbor_pairs(std::span<const RecallPlanes> planes, int neighbors = 12);

namespace sparse {

// Background-free plane of one channel and the mask of comparable pixels.
struct SparsePlanes {
  cv::Mat plane;  // CV_32FC1 in 0..1, exactly 0 where `valid` is 0
  cv::Mat valid;  // CV_8UC1 0/1
};
using SparsePlanesPtr = std::shared_ptr<const std::optional<SparsePlanes>>;

// The planes of channel `channel` of an 8-bit RGB crop, or nothing when the
// channel has no usable signal; memoised by content and channel in the
// session's memos when given. Shared and read-only.
SparsePlanesPtr _prepare(const cv::Mat& rgb, int channel, ChannelMemos* memos = nullptr);
inline constexpr std::size_t PLANES_MEMO_BYTES = 33554432;
std::size_t planes_cost(const std::optional<SparsePlanes>& value);

// Signal pixels of a 0..1 plane inside `valid` (Otsu threshold, at least 0.08).
// An empty `valid` gives an empty mask.
cv::Mat _signal(const cv::Mat& plane, const cv::Mat& valid);

// Guarded Pearson correlation: 0.0 below 20 samples, when either population
// standard deviation is below 0.015, or when the lengths differ; else clamped
// to [-1, 1].
double _correlation(std::span<const double> a, std::span<const double> b);

// The first of the registrations ranked by (objects, correlation), largest
// first, stable (equal keys keep their order); empty for no registrations.
std::vector<SparseRegistration> _best_registration(std::vector<SparseRegistration> found);

// One direction of verify_sparse_channels: `a` sets the work size and gives
// the registration template.
std::vector<SparseRegistration> _verify_one_direction(const cv::Mat& a, const cv::Mat& b,
                                                      ChannelMemos* memos = nullptr);

}  // namespace sparse

}  // namespace korvel::matching
