#pragma once
// Geometric verification of one pair of gray images by local features and
// robust model fits.
#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"

namespace korvel::matching {

// "accuracy" or "balanced".
using Mode = std::string;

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

// Every independent accepted copy of a region of A in B, ranked, without
// overlapping results. Masks are CV_8UC1 planes of the images' sizes.
std::vector<GeometryResult> verify_geometry(const cv::Mat& gray_a, const cv::Mat& gray_b,
                                            const cv::Mat& mask_a, const cv::Mat& mask_b,
                                            const Mode& mode);

}  // namespace korvel::matching
