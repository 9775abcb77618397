#pragma once
// Relation colours, the arrows that join two boxes, and relations marked on the
// figure they lie on.
//
// Relation number n is drawn in PALETTE[(n - 1) mod 10] (taken non-negative) in
// every picture, so one relation has one colour in the location view and on the
// overview pages. Drawings never change the image they are given. Stateless;
// text needs a QGuiApplication.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/models.hpp"
#include "korvel/visualization/drawing.hpp"

namespace korvel::visualization {

inline constexpr std::array<Rgb, 10> PALETTE = {{
    {230, 57, 70},
    {27, 141, 255},
    {250, 177, 22},
    {35, 178, 109},
    {151, 78, 230},
    {243, 110, 33},
    {0, 174, 185},
    {218, 72, 171},
    {117, 137, 12},
    {92, 107, 192},
}};

// The palette entry of relation `number` (0 gives the tenth).
Rgb relation_color(std::int64_t number);

// The parent both sides lie on: side a's non-empty parent_id when side b has the
// same one and both sides carry a region; otherwise nullopt.
std::optional<std::string> relation_parent_id(const Match& match);

// A straight line from `start` to `end` of `width` pixels in `color`, over a
// white rim 4 pixels wider (alpha min(230, color's alpha)), with two open barbs
// at each end (rim, then stroke), the head at `end` first.
void double_arrow(Canvas& canvas, Point start, Point end, Rgba color, int width);

// A copy of `image` (8-bit RGB, or gray or RGBA converted to RGB) with every
// relation whose sides both carry a valid region (x1 < x2, y1 < y2) boxed,
// labelled ("3A", "3B") and joined by a double arrow; relations with a side
// without such a region are skipped. Line width max(4, W / 220); the `selected`
// relation twice as wide; when `selected` is given every other relation is
// faded (alpha 80, plates 75).
cv::Mat annotate_relations(const cv::Mat& image, std::span<const NumberedRelation> relations,
                           std::optional<std::int64_t> selected = std::nullopt);

namespace annotations {

// Start on an edge of `a`, end on the facing edge of `b`: left/right edges when
// the centres are at least as far apart in x as in y, else top/bottom; the
// coordinate along the edge is edge start + length x fraction, cut toward zero.
std::pair<Point, Point> _edge_points(const Box& a, const Box& b, double fraction = 0.5);

// End points of the four barbs of double_arrow, in drawing order: at `end` the
// +2.55 and -2.55 rad barbs, then the same at `start`. Barb length
// max(12, 4 x width); coordinates rounded half to even.
std::array<Point, 4> arrow_barbs(Point start, Point end, int width);

}  // namespace annotations

}  // namespace korvel::visualization
