#pragma once
// The one drawing layer of the evidence pictures: a canvas over a QImage whose
// primitives keep the same rules everywhere.
//
//   * Shapes are not anti-aliased; text is (glyph coverage, as fonts are meant to
//     be read).
//   * Rectangles take both corners inclusive: (x1, y1, x2, y2) covers the pixels
//     x1..x2 and y1..y2. An outline of width w lies inside that box. Real corners
//     are cut toward zero. A box with x2 < x1 or y2 < y1 is a caller's error
//     (std::invalid_argument): callers skip such boxes before drawing.
//   * Every primitive is composited once, source over, by its colour's alpha: a
//     rectangle outline, a line, a circle or a text's fill is one blend, so no
//     pixel of one shape is darkened twice. An outlined text is two blends (the
//     stroke under the fill).
//   * Text is placed by the top-left corner of its line: y is the top of the
//     font's ascent, not the baseline.
//   * Images enter and leave as cv::Mat CV_8UC3 RGB; the canvas owns its pixels
//     and never touches the Mat it was made from.
//
// Drawing text needs a QGuiApplication (the offscreen platform will do); without
// one the text calls throw std::logic_error. A canvas belongs to one thread.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include <QFont>
#include <QImage>
#include <opencv2/core.hpp>

namespace korvel::visualization {

// An 8-bit colour; alpha 255 is opaque.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

using Rgb = std::array<std::uint8_t, 3>;

inline Rgba with_alpha(const Rgb& rgb, std::uint8_t alpha) { return {rgb[0], rgb[1], rgb[2], alpha}; }

// "#rrggbb" to an opaque colour; throws std::invalid_argument for other text.
Rgba hex_color(const std::string& text);

struct PointF {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

// A whole pixel position.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& p) { return out << "(" << p.x << ", " << p.y << ")"; }
};

inline PointF to_pointf(Point p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

// Corners of a box in canvas pixels; inclusive wherever a shape is drawn from it.
struct RectF {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  friend bool operator==(const RectF&, const RectF&) = default;
};

class Canvas {
 public:
  // A new canvas filled with `background` (alpha ignored).
  Canvas(int width, int height, Rgba background);
  // A copy of an 8-bit RGB image (CV_8UC3); throws std::invalid_argument otherwise.
  explicit Canvas(const cv::Mat& rgb);

  int width() const { return image_.width(); }
  int height() const { return image_.height(); }

  // The pixels as a new CV_8UC3 RGB Mat.
  cv::Mat to_mat() const;

  // Copies an RGB image (CV_8UC3) with its top-left pixel at (x, y), opaque,
  // clipped at the canvas edges.
  void paste(const cv::Mat& rgb, int x, int y);

  // Outline of `width` pixels inside the inclusive box; a width reaching the
  // middle fills the box.
  void outline_rect(const RectF& box, Rgba color, int width);
  // The inclusive box filled.
  void fill_rect(const RectF& box, Rgba color);
  // A straight line of `width` pixels centred on the segment, flat ends.
  void line(PointF from, PointF to, Rgba color, int width);
  // Circle or ellipse outline in the inclusive box.
  void ellipse_outline(const RectF& box, Rgba color, int width);

  // Text with its top-left corner at `top_left`.
  void text(PointF top_left, const std::string& text, const QFont& font, Rgba color);
  // The same with a stroke of `stroke_width` pixels around every glyph, drawn
  // first, under the fill.
  void outlined_text(PointF top_left, const std::string& text, const QFont& font, Rgba fill,
                     Rgba stroke, int stroke_width);
  // Integer bounding box (inclusive corners) of `text` drawn at `top_left`:
  // horizontally from the pen position to the advance (or the ink, if wider),
  // vertically the ink of the glyphs.
  static RectF text_box(PointF top_left, const std::string& text, const QFont& font);

 private:
  QImage image_;  // Format_RGB32
};

// Fits an image within `bound` (width, height) keeping its aspect ratio and
// never enlarging it: an image that fits both ways is returned as a copy.
// Otherwise the limiting side takes the bound and the other side is the whole
// number, at least 1, that keeps the aspect ratio closest (the lower one on a
// tie). Resampled with a separable Lanczos-3 filter whose support widens with
// the reduction, so strong reductions do not alias. CV_8UC3 or CV_8UC1 in, the
// same type out; throws std::invalid_argument for an empty image or a bound
// below 1.
cv::Mat thumbnail(const cv::Mat& image, cv::Size bound);

// The size thumbnail() gives an image of `size` within `bound`.
cv::Size thumbnail_size(cv::Size size, cv::Size bound);

}  // namespace korvel::visualization
