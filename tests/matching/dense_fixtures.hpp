#pragma once
// Small generated images and models for the dense-confirmation tests.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <ostream>

#include "korvel/matching/dense_internal.hpp"
#include "korvel/matching/geometry.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
inline void PrintTo(const DenseEvidence& e, std::ostream* os) {
  *os << "(" << e.gradient_correlation << ", " << e.edge_overlap << ", " << e.residual_similarity
      << ", " << e.signal_overlap << ", " << e.effective_coverage << ", " << e.passed << ", \""
      << e.reason << "\")";
}
}  // namespace korvel::matching

namespace dense_fixtures {

using korvel::testing::make_spotted_texture;

using korvel::Box;
using korvel::matching::GeometryResult;
using korvel::matching::Matrix3;

inline Matrix3 to_matrix3(const cv::Matx33d& m) {
  Matrix3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
  return out;
}

// A model that passes every statistic minimum, with matrix_ab `ab`, its exact
// inverse and the given boxes.
inline GeometryResult model(const cv::Matx33d& ab, Box box_a, Box box_b) {
  GeometryResult g;
  g.model = "affine";
  g.matrix_ab = to_matrix3(ab);
  g.matrix_ba = to_matrix3(ab.inv());
  g.box_a = box_a;
  g.box_b = box_b;
  g.inlier_count = 50;
  g.inlier_ratio = 0.9;
  g.coverage = 0.5;
  g.dispersion = 9;
  g.median_error = 0.5;
  g.cycle_error = 0.5;
  return g;
}

// A at (x, y) is B at (x + dx, y + dy), dx, dy >= 0; boxes cover the overlap.
inline GeometryResult shift_model(int dx, int dy, cv::Size size) {
  const cv::Matx33d ab(1, 0, dx, 0, 1, dy, 0, 0, 1);
  return model(ab, Box{0, 0, size.width - dx, size.height - dy},
               Box{dx, dy, size.width, size.height});
}

inline GeometryResult identity_model(cv::Size size) { return shift_model(0, 0, size); }

// A pair cut from one larger picture so that B is A shifted by (dx, dy).
struct Pair {
  cv::Mat a;
  cv::Mat b;
  GeometryResult geometry;
};
inline Pair shifted_pair(const cv::Mat& canvas, cv::Size size, int dx, int dy) {
  const int margin = 10;
  Pair pair;
  pair.a = canvas(cv::Rect(margin, margin, size.width, size.height)).clone();
  pair.b = canvas(cv::Rect(margin - dx, margin - dy, size.width, size.height)).clone();
  pair.geometry = shift_model(dx, dy, size);
  return pair;
}

// White annotation drawings on black, RGB.
inline cv::Mat glyph_rows(cv::Size size) {
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(0));
  const char* lines[] = {"ABC 123", "KLM 456", "XYZ 789"};
  for (int i = 0; i < 3; ++i)
    cv::putText(canvas, lines[i], cv::Point(40, 60 + 22 * i), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar::all(255), 1, cv::LINE_8);
  return canvas;
}
inline cv::Mat short_label(cv::Size size) {
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(0));
  cv::putText(canvas, "F", cv::Point(size.width / 2 - 5, size.height / 2 + 6),
              cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar::all(255), 2, cv::LINE_8);
  return canvas;
}
inline cv::Mat border_bars(cv::Size size) {
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(0));
  cv::rectangle(canvas, cv::Rect(30, 14, 60, 5), cv::Scalar::all(255), cv::FILLED);
  cv::rectangle(canvas, cv::Rect(size.width - 22, 40, 5, 60), cv::Scalar::all(255), cv::FILLED);
  return canvas;
}
// A 3 x 3 grid of round dots 8 pixels across with one corner missing (or
// complete); the radius is given in 1/16 pixel.
inline cv::Mat dot_grid(cv::Size size, bool complete) {
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(0));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      if (!complete && r == 2 && c == 2) continue;
      cv::circle(canvas, cv::Point((50 + 28 * c) * 16, (50 + 28 * r) * 16), 56,
                 cv::Scalar::all(255), cv::FILLED, cv::LINE_8, 4);
    }
  return canvas;
}

inline cv::Mat ones(cv::Size size) { return cv::Mat(size, CV_8UC1, cv::Scalar(1)); }

}  // namespace dense_fixtures
