#pragma once
// Internals of geometric verification, shared by the module's files, its tests
// and its benchmarks: record packaging, the input gate, feature banks and their
// cache, matching, model gates and result selection. Not part of the contract.
// geometry.cpp holds the packaging, the input gate and the pair driver,
// geometry_features.cpp the banks, their cache and the matching, and
// geometry_models.cpp the measures, gates, model estimation and selection.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/geometry.hpp"
#include "korvel/util/lru_cache.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::matching {

namespace geometry {

// (height, width) of an image.
struct Shape {
  int height = 0;
  int width = 0;
};

// The keypoints one detector found in one prepared image. Row i of every
// array belongs to keypoint i. Never changed after construction.
struct FeatureBank {
  cv::Mat points;       // N x 2 CV_32F, (x, y)
  cv::Mat descriptors;  // N x D; SIFT's whole-number floats kept as CV_8U bytes
  int norm = 0;         // cv::NORM_L2 (SIFT) or cv::NORM_HAMMING (binary)
  cv::Mat scales;       // N x 1 CV_32F, keypoint sizes
  cv::Mat angles;       // N x 1 CV_32F, keypoint angles in degrees
};
using BankPtr = std::shared_ptr<const FeatureBank>;

// (SIFT bank, binary bank) of one image; either may be null. `mirrored` is
// the SIFT bank with the descriptors of the mirror image (made with the banks,
// once per image, for every pair that compares against a reflection).
struct Banks {
  BankPtr sift;
  BankPtr binary;
  BankPtr mirrored;
};

enum class BinaryDetector { Akaze, Orb };

struct Prepared {
  cv::Mat image_a;  // CV_8UC1, continuous
  cv::Mat image_b;
  cv::Mat valid_a;  // CV_8UC1 holding 0/1, continuous
  cv::Mat valid_b;
};

// Record packaging.
Matrix3 _matrix_tuple(const cv::Matx33d& matrix);
Box _box(std::span<const cv::Point2f> points, Shape shape);
Box _box(std::span<const cv::Point2d> points, Shape shape);

// Sample types of a plane, as the input gate and the homography checks read them.
bool is_integer_depth(int depth);
bool is_real_depth(int depth);
// Half-precision planes are widened (exactly) so that the usual routines apply.
cv::Mat widened(const cv::Mat& value);

// Input gate.
std::optional<Prepared> _prepare(const cv::Mat& gray_a, const cv::Mat& gray_b, const cv::Mat& mask_a,
                                 const cv::Mat& mask_b);
bool _real_finite(const cv::Mat& value);
bool _mask_finite(const cv::Mat& value);
bool _is_exact_fallback_mask(const cv::Mat& value);
cv::Mat _suppress_annotation_ink(const cv::Mat& gray, const cv::Mat& valid);

// Feature banks.
Banks _feature_banks(const cv::Mat& gray, const cv::Mat& valid, BinaryDetector binary = BinaryDetector::Akaze);
BankPtr _bank_from(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors, int norm);
BankPtr _reflected_sift_bank(const BankPtr& bank);

// Feature-bank cache: one per scan session (see session_caches.hpp).
struct BankKeyHash {
  std::size_t operator()(const BankKey& key) const;
};
inline constexpr std::size_t BANK_CACHE_BYTES = 536870912;
inline constexpr std::size_t BANK_CACHE_ENTRIES = 4096;
class BankCache : public util::LruCache<BankKey, Banks, BankKeyHash> {
 public:
  using util::LruCache<BankKey, Banks, BankKeyHash>::LruCache;
  BankCache() : LruCache(BANK_CACHE_BYTES, BANK_CACHE_ENTRIES) {}
  // The working memory a detection on a miss is charged to (as leaf work:
  // util::StageBytesPerPixel::detection per pixel of the plane); none: uncharged.
  util::WorkingMemory* memory = nullptr;
};

BankKey _bank_key(const cv::Mat& gray, const cv::Mat& valid);
std::size_t _bank_bytes(const Banks& banks);
// The banks of (gray, valid) from the cache, detected on a miss.
Banks cached_feature_banks_in(BankCache& cache, const cv::Mat& gray, const cv::Mat& valid);
// The same for a prepared plane, by its key.
Banks cached_feature_banks_in(BankCache& cache, const GeometryPlane& plane);
// Number of detections run by this process (what the cache tests count).
long detection_count();

// Matching and spatial measures.
std::vector<cv::DMatch> _mutual_ratio_matches(const BankPtr& left, const BankPtr& right, int minimum);
double _coverage(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target, Shape shape_a,
                 Shape shape_b);
int _grid_dispersion(std::span<const cv::Point2f> points, double height, double width);
int _independent_cluster_count(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                               Shape shape_a, Shape shape_b);

// Feature diversity.
bool _feature_diversity(const FeatureBank& bank_a, const FeatureBank& bank_b, const std::vector<cv::DMatch>& matches,
                        const std::vector<bool>& inliers, Mode mode);
double _circular_concentration(std::span<const float> angles);
double _descriptor_spread(const cv::Mat& descriptors, int norm);

// Homography sanity.
bool _safe_homography(const cv::Mat& matrix, const cv::Mat& support, Shape shape);
cv::Matx33d _coordinate_normalizer(std::span<const cv::Point2d> points);
double _simple_quadrilateral_area(const cv::Mat& points);
bool _segments_intersect(cv::Point2d first_a, cv::Point2d first_b, cv::Point2d second_a, cv::Point2d second_b);

// Model estimation and gates.
struct Fit {
  cv::Matx33d matrix;
  std::vector<bool> inliers;
};
std::optional<Fit> _estimate(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                             const std::string& model);
std::optional<std::vector<cv::Point2f>> _project(std::span<const cv::Point2f> points, const cv::Matx33d& matrix);
std::vector<std::size_t> point_pair_indices(std::size_t count);
std::optional<GeometryResult> _verify_model(std::span<const cv::Point2f> source, std::span<const cv::Point2f> target,
                                            const std::vector<cv::DMatch>& matches, const FeatureBank& bank_a,
                                            const FeatureBank& bank_b, Shape shape_a, Shape shape_b,
                                            const std::string& model, Mode mode);

// The indices of `remaining` whose projected point lies more than 4 pixels
// from its target (entry k of `projected` and `target` belongs to remaining[k]).
std::vector<std::size_t> unexplained(std::span<const std::size_t> remaining, std::span<const cv::Point2f> projected,
                                     std::span<const cv::Point2f> target);

// Result selection.
double overlap(const Box& a, const Box& b);
std::vector<GeometryResult> choose_projective(std::vector<GeometryResult> candidates);
void rank_results(std::vector<GeometryResult>& candidates);
std::vector<GeometryResult> remove_overlaps(const std::vector<GeometryResult>& ranked);

}  // namespace geometry

}  // namespace korvel::matching
