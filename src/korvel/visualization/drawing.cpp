/*
 * Draws shapes, text and pasted images on a QImage and scales images down. A Canvas starts from a
 * blank background or a copied RGB image; shape and text calls blend over what is there through a
 * short-lived Painter, so call order decides what lies on top, and to_mat copies the result out.
 * Thumbnails take a separate path: thumbnail_size fixes the target, then resample_rows and
 * resample_columns each apply the weights of resample_taps along one axis. Only the text methods
 * insist on a running QGuiApplication.
 */
#include "korvel/visualization/drawing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPen>
#include <opencv2/core/utility.hpp>

namespace korvel::visualization {

namespace {

QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

void require_rgb(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) throw std::invalid_argument("expected an 8-bit RGB image");
}

// Qt's font handling relies on the application object; testing for it first turns its absence into
// an exception the caller can catch.
void require_gui() {
  if (!QGuiApplication::instance()) throw std::logic_error("drawing text needs a QGuiApplication");
}

// Inclusive integer corners of a box, cut toward zero.
struct IntBox {
  int x1, y1, x2, y2;
};

// Both corners belong to the box, so equal corners mean one pixel. The order is tested after the
// cut: x1 = 3.7 and x2 = 3.2 both become 3 and pass.
IntBox int_box(const RectF& box) {
  IntBox b{static_cast<int>(std::trunc(box.x1)), static_cast<int>(std::trunc(box.y1)),
           static_cast<int>(std::trunc(box.x2)), static_cast<int>(std::trunc(box.y2))};
  if (b.x2 < b.x1 || b.y2 < b.y1) throw std::invalid_argument("box corners are inverted");
  return b;
}

// Shapes are aliased; a point (x, y) names the pixel whose centre is at
// (x + 0.5, y + 0.5) in Qt's coordinates.
QPointF centre_of(PointF p) { return QPointF(p.x + 0.5, p.y + 0.5); }

// Holds a QPainter for the length of one drawing call. An image takes only one active painter at a
// time, so keep it a local that ends before the next call starts. Smoothing is off here, and the
// text methods switch it on for themselves.
class Painter {
 public:
  explicit Painter(QImage& image) : painter_(&image) {
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  QPainter* operator->() { return &painter_; }
  QPainter& get() { return painter_; }

 private:
  QPainter painter_;
};

QPainterPath text_path(PointF top_left, const std::string& text, const QFont& font) {
  QPainterPath path;
  const QFontMetricsF metrics(font);
  // addText expects the baseline, while callers give the top of the line; the ascent is the
  // distance between them. text_box uses the same sum, so its box fits the glyphs drawn here.
  path.addText(QPointF(top_left.x, top_left.y + metrics.ascent()), font, QString::fromStdString(text));
  return path;
}

// Lanczos window of three lobes.
double lanczos3(double x) {
  x = std::abs(x);
  if (x >= 3.0) return 0.0;
  // The formula below would divide 0 by 0 here; its limit is 1.
  if (x < 1e-12) return 1.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Taps of one output coordinate: the first input index and its weights.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// When shrinking, the window is stretched by the scale so that it spans all the input pixels
// merged into one output pixel. From 8 to 4 pixels the scale is 2 and the support 6; output 0 has
// its centre at 1.0 and uses inputs 0 to 6. When the size does not shrink, filter_scale stays 1.
std::vector<Taps> resample_taps(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  std::vector<Taps> taps(out_size);
  for (int i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int last = std::min(in_size, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> w;
    double sum = 0.0;
    for (int j = first; j < last; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / filter_scale);
      w.push_back(v);
      sum += v;
    }
    taps[i].first = first;
    taps[i].weights.reserve(w.size());
    // At the borders part of the window falls outside the image. Dividing by the sum makes the
    // remaining weights add up to 1, so a flat area keeps its brightness there.
    for (double v : w) taps[i].weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return taps;
}

// lround clamped to 0..255, without the library call: the fraction of a
// float below 2^23 is exact, so this rounds halves away from zero as lround.
std::uint8_t clamp_byte(float v) {
  // The window has negative lobes, so a sum can fall below 0 or rise above 255 at sharp edges.
  // Both limits are tested before the cast, which keeps the conversion to int in range. 127.5
  // splits into 127 and 0.5 and gives 128.
  if (!(v >= 0.5f)) return 0;  // NaN too
  if (v >= 254.5f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// One row along x with a fixed channel count, so the sums stay in registers;
// each channel adds its taps in the same order as any other loop would.
template <int Channels>
void resample_row(const std::uint8_t* src, std::uint8_t* dst, const std::vector<Taps>& taps) {
  for (std::size_t x = 0; x < taps.size(); ++x) {
    float acc[Channels] = {};
    const Taps& t = taps[x];
    const std::uint8_t* p = src + static_cast<std::size_t>(t.first) * Channels;
    const float* w = t.weights.data();
    for (std::size_t k = 0; k < t.weights.size(); ++k, p += Channels)
      for (int c = 0; c < Channels; ++c) acc[c] += w[k] * p[c];
    for (int c = 0; c < Channels; ++c) dst[x * Channels + c] = clamp_byte(acc[c]);
  }
}

// Rows resampled along x: in (h x w_in) to (h x w_out), 8-bit, `channels` interleaved.
cv::Mat resample_rows(const cv::Mat& in, int out_width) {
  const int channels = in.channels();
  const std::vector<Taps> taps = resample_taps(in.cols, out_width);
  cv::Mat out(in.rows, out_width, in.type());
  // Each range writes its own rows of `out` and only reads the taps, so the threads need no lock.
  cv::parallel_for_(cv::Range(0, in.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const std::uint8_t* src = in.ptr<std::uint8_t>(y);
      std::uint8_t* dst = out.ptr<std::uint8_t>(y);
      // Any count other than three is handled as one channel; thumbnail lets only these two
      // through.
      if (channels == 3) {
        resample_row<3>(src, dst, taps);
      } else {
        resample_row<1>(src, dst, taps);
      }
    }
  });
  return out;
}

// Columns resampled along y: in (h_in x w) to (h_out x w).
cv::Mat resample_columns(const cv::Mat& in, int out_height) {
  // A value is mixed only with those above and below it in the same place, so channels need no
  // separate treatment and a row is just cols x channels numbers.
  const int row_values = in.cols * in.channels();
  const std::vector<Taps> taps = resample_taps(in.rows, out_height);
  cv::Mat out(out_height, in.cols, in.type());
  cv::parallel_for_(cv::Range(0, out_height), [&](const cv::Range& range) {
    // One sum per value of the output row, filled by adding whole input rows, so memory is read
    // along rows rather than down columns. The buffer is created inside the range so that threads
    // do not share it.
    std::vector<float> acc(row_values);
    for (int y = range.start; y < range.end; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const Taps& t = taps[y];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* src = in.ptr<std::uint8_t>(t.first + static_cast<int>(k));
        const float w = t.weights[k];
        for (int i = 0; i < row_values; ++i) acc[i] += w * src[i];
      }
      std::uint8_t* dst = out.ptr<std::uint8_t>(y);
      for (int i = 0; i < row_values; ++i) dst[i] = clamp_byte(acc[i]);
    }
  });
  return out;
}

// The whole number next to `value` (at least 1) whose aspect error is smaller;
// the lower one on a tie.
template <typename Error>
int closest_side(double value, Error error) {
  const int low = static_cast<int>(std::floor(value));
  const int high = static_cast<int>(std::ceil(value));
  const int best = error(high) < error(low) ? high : low;
  // A value below 1 has 0 as its lower neighbour; a side of 0 pixels would be no image, so it is
  // raised to 1.
  return std::max(best, 1);
}

}  // namespace

Rgba hex_color(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') throw std::invalid_argument("colour must be #rrggbb");
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("colour must be #rrggbb");
  };
  // Joins two hex digits: "#2474ce" gives 36, 116 and 206. The alpha is fixed at 255.
  auto byte = [&](int i) { return static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])); };
  return {byte(1), byte(3), byte(5), 255};
}

// The pixel format stores no alpha. The background's alpha is ignored, and translucent colours
// drawn later are blended into opaque pixels.
Canvas::Canvas(int width, int height, Rgba background) : image_(width, height, QImage::Format_RGB32) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("canvas size must be positive");
  image_.fill(QColor(background.r, background.g, background.b));
}

// The image stays empty until require_rgb has accepted the matrix, so its size and rows are read
// only after the check.
Canvas::Canvas(const cv::Mat& rgb) : image_() {
  require_rgb(rgb);
  image_ = QImage(rgb.cols, rgb.rows, QImage::Format_RGB32);
  for (int y = 0; y < rgb.rows; ++y) {
    const std::uint8_t* src = rgb.ptr<std::uint8_t>(y);
    // Rows are fetched one at a time because either side may pad its rows; the pixels are not one
    // continuous block.
    QRgb* dst = reinterpret_cast<QRgb*>(image_.scanLine(y));
    for (int x = 0; x < rgb.cols; ++x, src += 3) dst[x] = qRgb(src[0], src[1], src[2]);
  }
}

// Returns a matrix with its own pixels, so later drawing on the canvas does not change it.
cv::Mat Canvas::to_mat() const {
  cv::Mat out(image_.height(), image_.width(), CV_8UC3);
  for (int y = 0; y < out.rows; ++y) {
    const QRgb* src = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
    std::uint8_t* dst = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x, dst += 3) {
      dst[0] = static_cast<std::uint8_t>(qRed(src[x]));
      dst[1] = static_cast<std::uint8_t>(qGreen(src[x]));
      dst[2] = static_cast<std::uint8_t>(qBlue(src[x]));
    }
  }
  return out;
}

void Canvas::paste(const cv::Mat& rgb, int x, int y) {
  require_rgb(rgb);
  // Clips the image to the canvas. A 10-pixel-wide image at x = -3 fills canvas columns 0 to 6,
  // reading from its own column 3; one wholly outside leaves the loops empty. Pixels are
  // overwritten, not blended.
  const int x0 = std::max(0, x), x1 = std::min(width(), x + rgb.cols);
  const int y0 = std::max(0, y), y1 = std::min(height(), y + rgb.rows);
  for (int row = y0; row < y1; ++row) {
    const std::uint8_t* src = rgb.ptr<std::uint8_t>(row - y) + static_cast<std::size_t>(x0 - x) * 3;
    QRgb* dst = reinterpret_cast<QRgb*>(image_.scanLine(row));
    for (int col = x0; col < x1; ++col, src += 3) dst[col] = qRgb(src[0], src[1], src[2]);
  }
}

void Canvas::outline_rect(const RectF& box, Rgba color, int width) {
  if (width < 1) throw std::invalid_argument("outline width must be at least 1");
  const IntBox b = int_box(box);
  const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  path.addRect(QRectF(b.x1, b.y1, w, h));
  // With the odd-even rule the inner rectangle becomes a hole, so the border grows inward and a
  // translucent colour is blended once per pixel, corners included. A box without room for a hole
  // is filled: at width 2 that is any box at most 4 pixels wide or high.
  if (w > 2 * width && h > 2 * width) path.addRect(QRectF(b.x1 + width, b.y1 + width, w - 2 * width, h - 2 * width));
  Painter p(image_);
  p->fillPath(path, qcolor(color));
}

void Canvas::fill_rect(const RectF& box, Rgba color) {
  const IntBox b = int_box(box);
  Painter p(image_);
  // The + 1 counts the far corner in: (2, 2) to (4, 4) fills 3 x 3 pixels.
  p->fillRect(QRectF(b.x1, b.y1, b.x2 - b.x1 + 1, b.y2 - b.y1 + 1), qcolor(color));
}

void Canvas::line(PointF from, PointF to, Rgba color, int width) {
  if (width < 1) throw std::invalid_argument("line width must be at least 1");
  Painter p(image_);
  // Flat caps end the stroke at the given points; square or round ones would lengthen it by half
  // its width.
  p->setPen(QPen(qcolor(color), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  p->drawLine(QLineF(centre_of(from), centre_of(to)));
}

void Canvas::ellipse_outline(const RectF& box, Rgba color, int width) {
  if (width < 1) throw std::invalid_argument("outline width must be at least 1");
  // Tested here because the fractions are kept and int_box is not used. The outline runs through
  // the centres of the corner pixels' rows and columns, so corners 6 apart give a diameter of 6.
  if (box.x2 < box.x1 || box.y2 < box.y1) throw std::invalid_argument("box corners are inverted");
  Painter p(image_);
  p->setPen(QPen(qcolor(color), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  p->setBrush(Qt::NoBrush);
  p->drawEllipse(QRectF(box.x1 + 0.5, box.y1 + 0.5, box.x2 - box.x1, box.y2 - box.y1));
}

void Canvas::text(PointF top_left, const std::string& text, const QFont& font, Rgba color) {
  require_gui();
  const QPainterPath path = text_path(top_left, text, font);
  Painter p(image_);
  p->setRenderHint(QPainter::Antialiasing, true);
  p->fillPath(path, qcolor(color));
}

void Canvas::outlined_text(PointF top_left, const std::string& text, const QFont& font, Rgba fill,
                           Rgba stroke, int stroke_width) {
  require_gui();
  const QPainterPath glyphs = text_path(top_left, text, font);
  Painter p(image_);
  p->setRenderHint(QPainter::Antialiasing, true);
  if (stroke_width > 0) {
    QPainterPathStroker stroker;
    // A stroke lies half inside and half outside the glyph's edge, so twice the width leaves
    // stroke_width pixels showing around the fill painted over it.
    stroker.setWidth(2.0 * stroke_width);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setCapStyle(Qt::RoundCap);
    // The stroke covers the glyphs as well, as one shape: one blend per pixel.
    const QPainterPath halo = stroker.createStroke(glyphs).united(glyphs);
    p->fillPath(halo, qcolor(stroke));
  }
  p->fillPath(glyphs, qcolor(fill));
}

RectF Canvas::text_box(PointF top_left, const std::string& text, const QFont& font) {
  require_gui();
  const QFontMetricsF metrics(font);
  const QString s = QString::fromStdString(text);
  const double baseline = top_left.y + metrics.ascent();
  const QRectF ink = metrics.tightBoundingRect(s);
  const double advance = metrics.horizontalAdvance(s);
  // Empty text, or text without ink such as spaces, gets a box of no height at the top that still
  // spans the advance.
  if (s.isEmpty() || ink.isEmpty()) {
    return {std::floor(top_left.x), std::floor(top_left.y), std::ceil(top_left.x + advance),
            std::floor(top_left.y)};
  }
  // Horizontally the box covers both the ink and the advance, since a glyph may reach past either;
  // vertically it covers only the ink. Rounding goes outward so that no part of a glyph is cut
  // off.
  return {std::floor(top_left.x + std::min(0.0, ink.left())), std::floor(baseline + ink.top()),
          std::ceil(top_left.x + std::max(advance, ink.right())), std::ceil(baseline + ink.bottom())};
}

cv::Size thumbnail_size(cv::Size size, cv::Size bound) {
  if (size.width <= 0 || size.height <= 0) throw std::invalid_argument("image size must be positive");
  if (bound.width < 1 || bound.height < 1) throw std::invalid_argument("thumbnail bound must be at least 1");
  if (size.width <= bound.width && size.height <= bound.height) return size;
  const double aspect = static_cast<double>(size.width) / size.height;
  const double bw = bound.width, bh = bound.height;
  // The bound is at least as wide in proportion as the image, so the height is the limit and the
  // width follows from it.
  if (bw / bh >= aspect) {
    const int w = closest_side(bh * aspect, [&](int n) { return std::abs(aspect - n / bh); });
    return {w, bound.height};
  }
  // 1000 x 333 in 780 x 780 has the ideal height 259.74; 260 is nearer to the true aspect than
  // 259, so the result is 780 x 260. The n == 0 case avoids a division by zero, and closest_side
  // then raises the height to 1.
  const int h = closest_side(bw / aspect, [&](int n) { return n == 0 ? 0.0 : std::abs(aspect - bw / n); });
  return {bound.width, h};
}

cv::Mat thumbnail(const cv::Mat& image, cv::Size bound) {
  if (image.empty()) throw std::invalid_argument("cannot make a thumbnail of an empty image");
  if (image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1))
    throw std::invalid_argument("thumbnail takes 8-bit RGB or gray images");
  const cv::Size target = thumbnail_size(image.size(), bound);
  if (target == image.size()) return image.clone();
  // The reduced direction first keeps the intermediate image small.
  const double rx = static_cast<double>(image.cols) / target.width;
  const double ry = static_cast<double>(image.rows) / target.height;
  // Either order gives the same size, but the first pass is rounded to bytes, so swapping the
  // passes can change single pixel values.
  if (rx >= ry) return resample_columns(resample_rows(image, target.width), target.height);
  return resample_rows(resample_columns(image, target.height), target.width);
}

}  // namespace korvel::visualization
