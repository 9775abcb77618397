#pragma once
// Internals of candidate indexing: key material, the descriptors a pyramid is
// made of, keypoint banks and the parts of the pair signal, shared by the
// module's files and its tests. Not part of the contract.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/candidates.hpp"

namespace korvel::matching::candidates {

inline constexpr std::string_view ALGORITHM_VERSION = "candidate-pyramid-v5";
inline constexpr std::array<double, 3> SCALES = {1.0, 0.75, 0.5};
inline constexpr std::size_t DESCRIPTOR_CACHE_CAPACITY = 96;
// Pair signals one retrieval run keeps (least recently used out).
inline constexpr std::size_t SIGNAL_MEMO_CAPACITY = 4096;


// A plane of any depth as CV_8UC1 0/1 (nonzero is set).
cv::Mat as_bits(const cv::Mat& plane);

// Raw SHA-256 of the shapes and 0/1 elements of valid, text_like and border_like.
std::array<std::uint8_t, 32> _mask_digest(const ContentMask& mask);
// The key material of a pyramid (its SHA-256 is the cache key).
std::string _key_material(const ImageItem& item, const Bytes& image_bytes, const ContentMask& mask,
                          const std::optional<cv::Mat>& proposal_mask);

// ---- scale descriptors ---------------------------------------------------

struct GradientSummary {
  std::array<float, 64> vector{};
  double edge_density = 0.0;
  double structure_strength = 0.0;
};

ScaleDescriptor _describe_scale(const cv::Mat& rgb, const cv::Mat& valid, double scale,
                                std::optional<double> source_coverage = std::nullopt);
cv::Mat _masked_gray(const cv::Mat& gray, const cv::Mat& valid);
GradientSummary _gradient_summary(const cv::Mat& gray, const cv::Mat& valid);

// ---- window and mask-shape descriptors ------------------------------------

std::vector<ScaleDescriptor> _local_descriptors(const cv::Mat& rgb, const cv::Mat& valid);
ScaleDescriptor _window_descriptor(const cv::Mat& rgb, const cv::Mat& valid, const Box& box, double source_coverage);
std::vector<ScaleDescriptor> _mask_geometry_descriptors(const cv::Mat& valid);

// ---- keypoint banks -------------------------------------------------------

// The part of an image of `size` that Telea inpainting under `mask` (0/255) with
// `radius` can change or read: the mask's bounding box with a safe margin, clipped to
// the image; empty for an empty mask.
cv::Rect _inpaint_window(const cv::Mat& mask, cv::Size size, double radius);
// cv::inpaint(image, mask, radius, INPAINT_TELEA) computed on `window` only (from
// _inpaint_window), the rest copied; the same pixels as the whole-image fill.
cv::Mat _inpaint_telea(const cv::Mat& image, const cv::Mat& mask, const cv::Rect& window, double radius);
std::vector<LocalFeatureBank> _local_feature_descriptors(const cv::Mat& rgb, const cv::Mat& valid,
                                                         const cv::Mat& excluded);

// (width, height) of a picture of `size` resampled by `scale`: each side rounded
// half to even, at least 8 pixels; the size itself at scale 1.
cv::Size _resampled_size(cv::Size size, double scale);

// ---- pair signals ----------------------------------------------------------

// Whether `candidate` comes strictly before `current`: higher score, then smaller
// scale_a, smaller scale_b, and the reason first by code point.
bool _better(const PairSignal& candidate, const PairSignal& current);

PairSignal _strongest_compact_signal(std::span<const ScaleDescriptor> descriptors_a,
                                     std::span<const ScaleDescriptor> descriptors_b, Mode mode);

// Colour-layout agreement (0..1) of the flagged matches. Throws
// std::invalid_argument when `inliers` and `matches` differ in length or a
// flagged match indexes past a bank's colours.
double _colour_geometry_similarity(const LocalFeatureBank& a, const LocalFeatureBank& b,
                                   const std::vector<cv::DMatch>& matches, const std::vector<std::uint8_t>& inliers);

std::pair<PairSignal, bool> _adjust_for_mask_risk(const PairSignal& visual, const DescriptorPyramid& a,
                                                  const DescriptorPyramid& b, Mode mode);

// The same with the compact search and the keypoint score supplied by the caller.
using CompactSearch =
    std::function<PairSignal(std::span<const ScaleDescriptor>, std::span<const ScaleDescriptor>, Mode)>;
using KeypointScore = std::function<double(const LocalFeatureBank*, const LocalFeatureBank*)>;
PairSignal _strongest_signal(const DescriptorPyramid& a, const DescriptorPyramid& b, Mode mode,
                             const CompactSearch& compact, const KeypointScore& keypoints);

}  // namespace korvel::matching::candidates
