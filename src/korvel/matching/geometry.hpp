#pragma once
// Geometric verification of one pair of gray images by local features and
// robust model fits.
//
// verify_geometry never throws for unusable input: it returns no result. It is
// safe to call from several threads at once. Detected feature banks are kept in
// the cache the caller passes (keyed by image content, single-flight per key;
// a scan session owns one), else only for the call. For a prepared pair it reseeds the calling thread's OpenCV
// generator with a fixed seed before the fits, so results do not depend on the
// caller's random state or on OpenCV's thread count.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/wording.hpp"

namespace korvel::matching {

using wording::Mode;

using Matrix3 = std::array<std::array<double, 3>, 3>;

// One verified geometric model between image A and image B.
struct GeometryResult {
  std::string model;   // "affine" or "homography"
  Matrix3 matrix_ab{};  // maps A to B (column (x, y, 1), divided by the third component)
  Matrix3 matrix_ba{};  // maps B to A, fitted on its own
  Box box_a;
  Box box_b;
  int inlier_count = 0;
  double inlier_ratio = 0.0;
  double coverage = 0.0;
  int dispersion = 0;
  double median_error = 0.0;
  double cycle_error = 0.0;
  std::vector<std::array<double, 4>> point_pairs;  // (xa, ya, xb, yb), at most 48
};

// The statistics every accepted model meets, per mode. Geometric verification
// accepts by them and dense confirmation re-checks a model against them.
struct ModeGates {
  int min_inliers = 0;
  double min_coverage = 0.0;
  int min_dispersion = 0;  // also the least number of independent clusters
  double min_inlier_ratio = 0.0;
  double max_median_error = 0.0;
  double max_cycle_error = 0.0;
};
inline constexpr ModeGates ACCURACY_GATES{12, 0.06, 4, 0.16, 2.8, 3.5};
inline constexpr ModeGates BALANCED_GATES{9, 0.035, 3, 0.12, 2.8, 3.5};
// ACCURACY_GATES for accuracy, BALANCED_GATES for any other mode.
inline const ModeGates& mode_gates(Mode mode) { return mode == Mode::kAccuracy ? ACCURACY_GATES : BALANCED_GATES; }

// Every independent accepted copy of a region of A in B, ranked, without
// overlapping results; empty for an unknown mode or unusable planes (not
// single-channel 2-D, under 24 pixels on a side, non-finite values, masks of
// another shape or covering under 0.2 %). Gray planes of any integer or real
// type are clamped to 0..255 and truncated. Masks are normally 0/1 CV_8UC1
// planes of the images' sizes; any numeric mask counts non-zero as valid. A
// mask equal to 1 everywhere (of any type) is a fallback mask: annotation ink
// near the image edges is cut from it first. An all-255 mask is not.
std::vector<GeometryResult> verify_geometry(const cv::Mat& gray_a, const cv::Mat& gray_b,
                                            const cv::Mat& mask_a, const cv::Mat& mask_b,
                                            Mode mode);

namespace geometry {
class BankCache;

// The content key of one plane's feature banks.
struct BankKey {
  int height = 0;
  int width = 0;
  std::string digest;  // SHA-256 of the gray bytes followed by the 0/1 validity bytes
  friend bool operator==(const BankKey&, const BankKey&) = default;
};
}  // namespace geometry

// One plane's share of pair verification, made once and used by every pair the
// plane takes part in: the plane and mask as given, whether they pass the input
// checks above, the 8-bit plane and 0/1 validity that detection sees
// (annotation ink cut from a fallback mask) and the key of its feature banks.
struct GeometryPlane {
  cv::Mat gray;   // as given
  cv::Mat mask;   // as given
  bool usable = false;
  cv::Mat image;  // CV_8UC1, continuous (when usable)
  cv::Mat valid;  // CV_8UC1 0/1, continuous (when usable)
  geometry::BankKey key;
  // Bytes held besides the given planes.
  std::size_t own_bytes() const;
};
using GeometryPlanePtr = std::shared_ptr<const GeometryPlane>;
GeometryPlanePtr geometry_plane(const cv::Mat& gray, const cv::Mat& mask);

// verify_geometry of two prepared planes, their banks looked up in `banks`.
std::vector<GeometryResult> verify_geometry(const GeometryPlane& a, const GeometryPlane& b, Mode mode,
                                            geometry::BankCache& banks);


}  // namespace korvel::matching
