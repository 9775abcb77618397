#pragma once
// The detail comparison of one relation: both sides scaled down to fit 780 x 780
// (never enlarged) next to each other on one canvas, framed, joined by up to 48
// red lines between the verified point pairs, or, for a same-field-of-view
// review, marked with numbered boxes around the fields that passed; and the
// caption that says what the picture shows.
//
// Both sides are opened afresh with open_image, whose errors reach the caller
// (the pixel-limit InputError, reading and decoding errors). Malformed pairs and
// field regions (wrong length, a non-finite value, a value out of range, a box
// whose corners are inverted or that is empty) are skipped without notice and
// keep their positions. Stateless; needs a QGuiApplication for the labels.
#include <string>

#include <opencv2/core.hpp>

#include "korvel/models.hpp"
#include "korvel/visualization/drawing.hpp"

namespace korvel::visualization {

// The picture, CV_8UC3 RGB, at most 1584 x 796.
//   show_lines: the match lines (never on a review);
//   grayscale:  both sides in grey, every mark keeps its colour;
//   show_boxes: the side frames and, on a review, the review boxes.
cv::Mat render_details(const Match& match, bool show_lines = true, bool grayscale = false, bool show_boxes = true);

std::string detail_caption(const Match& match);

namespace details {

inline constexpr int kSideBound = 780;
inline constexpr std::size_t kMaxLines = 48;

// Where the two scaled sides lie and how large the canvas is.
struct Layout {
  cv::Size side_a;
  cv::Size side_b;
  Point origin_a;  // always (8, 8)
  Point origin_b;  // (width of a + 16, 8)
  cv::Size canvas;
};

// The layout for sides of the given original sizes.
Layout details_layout(cv::Size a, cv::Size b);

// The canvas point of the fractions (fx, fy) on a side of `size` at `origin`:
// fraction 0 is the first pixel, 1 the last.
PointF fraction_point(Point origin, cv::Size size, double fx, double fy);

}  // namespace details

}  // namespace korvel::visualization
