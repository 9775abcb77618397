/*
 * Marks numbered relations on a copy of a figure. annotate_relations converts the image to RGB,
 * loads it into a Canvas and, for a relation with two usable regions, draws both boxes with their
 * labels. It then lets _edge_points choose where the arrow touches the boxes and passes those
 * points to double_arrow, which takes its barb ends from arrow_barbs. Relations are painted in the
 * order of the span, so later ones cover earlier ones.
 */
#include "korvel/visualization/annotations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "korvel/util/numeric.hpp"
#include "korvel/visualization/fonts.hpp"

namespace korvel::visualization {

namespace {

// In radians, about 146 degrees. Added to the shaft's direction it points back from the tip, which
// leaves about 34 degrees between barb and shaft.
constexpr double kBarbAngle = 2.55;

// Turns the direction from origin to tip by `delta` and walks `size` pixels from the tip. Origin
// (0, 0), tip (100, 0), size 16 and delta 2.55 give (87, 9). If both points coincide, atan2(0, 0)
// is 0 and the barbs lie as on a shaft pointing right.
Point barb_end(Point origin, Point tip, double size, double delta) {
  const double angle = std::atan2(static_cast<double>(tip.y - origin.y), static_cast<double>(tip.x - origin.x));
  return {static_cast<int>(util::round_half_even(tip.x + size * std::cos(angle + delta))),
          static_cast<int>(util::round_half_even(tip.y + size * std::sin(angle + delta)))};
}

bool valid_region(const std::optional<Box>& region) {
  return region && region->x1 < region->x2 && region->y1 < region->y2;
}

cv::Mat as_rgb(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) throw std::invalid_argument("expected an 8-bit image");
  cv::Mat rgb;
  // Three channels are taken to be in RGB order already and are copied without a swap.
  if (image.channels() == 3) return image.clone();
  if (image.channels() == 1) cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB);
  else if (image.channels() == 4) cv::cvtColor(image, rgb, cv::COLOR_RGBA2RGB);
  else throw std::invalid_argument("expected a gray, RGB or RGBA image");
  return rgb;
}

RectF rect_of(const Box& b) {
  return {static_cast<double>(b.x1), static_cast<double>(b.y1), static_cast<double>(b.x2), static_cast<double>(b.y2)};
}

}  // namespace

Rgb relation_color(std::int64_t number) {
  const std::int64_t n = static_cast<std::int64_t>(PALETTE.size());
  // `%` keeps the sign of its left operand, so n is added and the remainder taken again. Number 0
  // gives -1, then 9, the last entry; number 11 gives 0, the first.
  return PALETTE[static_cast<std::size_t>((((number - 1) % n) + n) % n)];
}

std::optional<std::string> relation_parent_id(const Match& match) {
  const auto& pa = match.a->parent_id();
  if (pa && !pa->empty() && match.b->parent_id() == pa && match.a->region() && match.b->region()) return *pa;
  return std::nullopt;
}

namespace annotations {

std::pair<Point, Point> _edge_points(const Box& a, const Box& b, double fraction) {
  const double ax = (a.x1 + a.x2) / 2.0, ay = (a.y1 + a.y2) / 2.0;
  const double bx = (b.x1 + b.x2) / 2.0, by = (b.y1 + b.y2) / 2.0;
  const double dx = bx - ax, dy = by - ay;
  auto along = [fraction](int from, int to) {
    return static_cast<int>(std::trunc(from + (to - from) * fraction));
  };
  // Boxes (0, 0, 10, 20) and (30, 0, 40, 20) have dx = 30 and dy = 0, so at fraction 0.5 the line
  // runs from (10, 10) to (30, 10). Equal centres also take this branch, with dx > 0 false: from
  // a's left edge to b's right edge.
  if (std::abs(dx) >= std::abs(dy)) {
    return {{dx > 0 ? a.x2 : a.x1, along(a.y1, a.y2)}, {dx > 0 ? b.x1 : b.x2, along(b.y1, b.y2)}};
  }
  return {{along(a.x1, a.x2), dy > 0 ? a.y2 : a.y1}, {along(b.x1, b.x2), dy > 0 ? b.y1 : b.y2}};
}

std::array<Point, 4> arrow_barbs(Point start, Point end, int width) {
  const double size = std::max(12, 4 * width);
  return {barb_end(start, end, size, kBarbAngle), barb_end(start, end, size, -kBarbAngle),
          barb_end(end, start, size, kBarbAngle), barb_end(end, start, size, -kBarbAngle)};
}

}  // namespace annotations

void double_arrow(Canvas& canvas, Point start, Point end, Rgba color, int width) {
  // The rim is never more opaque than the stroke, so a faded arrow does not keep a bright outline:
  // stroke alpha 80 gives rim 80, 255 gives 230.
  const Rgba rim{255, 255, 255, std::min<std::uint8_t>(230, color.a)};
  canvas.line(to_pointf(start), to_pointf(end), rim, width + 4);
  canvas.line(to_pointf(start), to_pointf(end), color, width);
  const std::array<Point, 4> barbs = annotations::arrow_barbs(start, end, width);
  for (int i = 0; i < 4; ++i) {
    const Point tip = i < 2 ? end : start;
    canvas.line(to_pointf(tip), to_pointf(barbs[i]), rim, width + 4);
    canvas.line(to_pointf(tip), to_pointf(barbs[i]), color, width);
  }
}

cv::Mat annotate_relations(const cv::Mat& image, std::span<const NumberedRelation> relations,
                           std::optional<std::int64_t> selected) {
  Canvas canvas(as_rgb(image));
  // Integer division: figures less than 1100 pixels wide keep 4, and a width of 1760 gives 8.
  const int base = std::max(4, canvas.width() / 220);
  const QFont font = label_font();
  for (const auto& [number, match] : relations) {
    // A side without a usable region cannot be placed: an inverted or empty
    // box would not even be a rectangle.
    if (!valid_region(match->a->region()) || !valid_region(match->b->region())) continue;
    const Rgb color = relation_color(number);
    // Without a selection every relation counts as active, but none gets the double width.
    const bool active = !selected || *selected == number;
    const std::uint8_t alpha = active ? 255 : 80;
    const int width = selected && *selected == number ? 2 * base : base;
    const Rgba rgba = with_alpha(color, alpha);
    const Box* boxes[2] = {&*match->a->region(), &*match->b->region()};
    for (int side = 0; side < 2; ++side) {
      const Box& box = *boxes[side];
      canvas.outline_rect(rect_of(box), rgba, width);
      const std::string label = std::to_string(number) + (side == 0 ? "A" : "B");
      // The label starts five base widths above the box. Near the top of the figure it is held at
      // row 0 and may then overlap the box.
      const PointF at{static_cast<double>(box.x1), static_cast<double>(std::max(0, box.y1 - 5 * base))};
      const RectF bbox = Canvas::text_box(at, label, font);
      canvas.fill_rect({bbox.x1 - 3, bbox.y1 - 2, bbox.x2 + 3, bbox.y2 + 2}, with_alpha(color, active ? 220 : 75));
      canvas.outlined_text(at, label, font, {255, 255, 255, alpha}, {0, 0, 0, alpha}, 1);
    }
    // Drawn after both boxes and labels, so the arrow lies on top of them.
    const auto [start, end] = annotations::_edge_points(*boxes[0], *boxes[1], 0.5);
    double_arrow(canvas, start, end, rgba, width);
  }
  return canvas.to_mat();
}

}  // namespace korvel::visualization
