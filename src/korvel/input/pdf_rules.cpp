// Margin rules, the outlined-text page test and journal banners.
#include "korvel/input/pdf_rules.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "korvel/util/numeric.hpp"

namespace korvel::input::loader {
namespace {

using pdf::DrawingRecord;
using pdf::PathItem;
using pdf::Point;
using pdf::Rect;

// Smallest distance of a point from the four edge lines of `box`.
double edge_distance(const Point& p, const Rect& box) {
  // Distances are to the infinite edge lines, not to the sides: for a box from (0, 0) to (10, 10),
  // the point (0, 500) is at distance 0.
  return std::min({std::fabs(p.x - box.x0), std::fabs(p.x - box.x1), std::fabs(p.y - box.y0),
                   std::fabs(p.y - box.y1)});
}

bool is_glyph_size(const Rect& box) {
  return box.width() >= 0.2 && box.width() <= 18 && box.height() >= 0.2 && box.height() <= 18;
}

bool all_named(const std::vector<PathItem>& items, const char* name) {
  // The empty test is needed because std::all_of accepts an empty list, which would let a drawing
  // without items pass.
  return !items.empty() &&
         std::all_of(items.begin(), items.end(), [&](const PathItem& item) { return item.name == name; });
}

// A straight line whose every end point lies within 2 of an edge line of `box`.
bool line_along_border(const PathItem& item, const Rect& box) {
  // Each end point is tested by itself, so the two ends may lie near different edges.
  return item.name == "l" &&
         std::all_of(item.points.begin(), item.points.end(),
                     [&](const Point& p) { return edge_distance(p, box) <= 2; });
}

// Works by elimination: one large drawing that is no tolerated decoration ends the test, then the
// glyph boxes must be numerous, varied in size and set in long rows. It takes pointers so that the
// banner search can pass a subset without copying drawings.
bool outlined_text_only(const std::vector<const DrawingRecord*>& drawings, const Rect& rect) {
  const double W = rect.width(), H = rect.height();
  const double top_band = rect.y0 + 0.2 * H;

  std::vector<Rect> glyphs;
  for (const DrawingRecord* drawing : drawings) {
    const Rect& box = drawing->rect;
    // Tested before the decorations, so a small filled shape in the top band counts as a glyph
    // too.
    if (drawing->type == "f" && is_glyph_size(box)) {
      glyphs.push_back(box);
      continue;
    }
    const bool in_top_band = box.y1 <= top_band;
    if (in_top_band && drawing->type == "f" && all_named(drawing->items, "re") &&
        std::min(box.width(), box.height()) <= 2)
      continue;
    if (in_top_band && drawing->type == "f" && box.width() >= 0.8 * W && box.height() <= 0.05 * H &&
        all_named(drawing->items, "l") &&
        std::all_of(drawing->items.begin(), drawing->items.end(),
                    [&](const PathItem& item) { return line_along_border(item, box); }))
      continue;
    // Flat, wide drawings are tolerated at any height on the page and whatever their type.
    if (box.height() <= 2 && box.width() >= 0.3 * W) continue;
    // Marks up to 24 on both sides are tolerated but not collected, so they weigh against the
    // glyph share below.
    if (box.width() > 24 || box.height() > 24) return false;
  }

  const double glyph_count = double(glyphs.size());
  if (glyphs.size() < 600) return false;
  // Tolerated drawings count in the total: 600 glyphs allow 31 others (0.95 * 631 = 599.45) but
  // not 32 (600.4).
  if (glyph_count < 0.95 * double(drawings.size())) return false;

  // Sizes are rounded to 0.1 so that repeats of one letter fall together. At least 18 sizes must
  // occur five times or more, which a pattern of a few repeated shapes does not reach.
  std::map<std::pair<double, double>, int> dimensions;
  for (const Rect& g : glyphs)
    ++dimensions[{util::round_decimals(g.width(), 1), util::round_decimals(g.height(), 1)}];
  const auto common_sizes =
      std::count_if(dimensions.begin(), dimensions.end(), [](const auto& entry) { return entry.second >= 5; });
  if (common_sizes < 18) return false;

  // Rows are gathered by bottom edge in one sweep, which needs this order. `rows` keeps pointers
  // into `glyphs`, so the vector must not be changed afterwards.
  std::stable_sort(glyphs.begin(), glyphs.end(), [](const Rect& a, const Rect& b) { return a.y1 < b.y1; });
  std::vector<std::pair<double, std::vector<const Rect*>>> rows;
  for (const Rect& g : glyphs) {
    // Measured from the row's first glyph, not its latest, so a row cannot drift: bottoms at 100,
    // 101.5 and 102.5 give two rows, as 102.5 is 2.5 past the anchor.
    if (!rows.empty() && g.y1 - rows.back().first <= 2)
      rows.back().second.push_back(&g);
    else
      rows.push_back({g.y1, {&g}});
  }

  std::size_t text_rows = 0, glyphs_in_text_rows = 0;
  for (const auto& [anchor, members] : rows) {
    if (members.size() < 25) continue;
    double left = members.front()->x0, right = members.front()->x1;
    for (const Rect* m : members) {
      left = std::min(left, m->x0);
      right = std::max(right, m->x1);
    }
    if (right - left < 0.3 * W) continue;
    ++text_rows;
    glyphs_in_text_rows += members.size();
  }
  // Both conditions matter: 12 rows of 25 glyphs hold 300, short of the 390 required when there
  // are 600 glyphs.
  return text_rows >= 12 && double(glyphs_in_text_rows) >= 0.65 * glyph_count;
}

}  // namespace

std::optional<MarginRuleKey> _margin_rule_key(const DrawingRecord& drawing, const Rect& rect) {
  const Rect& box = drawing.rect;
  if (drawing.type != "s") return std::nullopt;
  if (drawing.items.size() != 1 || drawing.items.front().name != "l") return std::nullopt;
  if (box.height() > 0.1) return std::nullopt;
  if (box.width() < 0.5 * rect.width()) return std::nullopt;
  // A stroke without a stated width counts as 1 wide and passes.
  if (drawing.width.value_or(1.0) > 2) return std::nullopt;
  const double H = rect.height();
  // On a page 800 high starting at 0, y0 must be below 64 or above 736.
  if (!(box.y0 < rect.y0 + 0.08 * H || box.y0 > rect.y0 + 0.92 * H)) return std::nullopt;
  auto r2 = [](double v) { return util::round_decimals(v, 2); };
  // Rounding absorbs small coordinate differences between pages, so that the loader can count on
  // how many pages the same rule recurs.
  return MarginRuleKey{r2(rect.width()), r2(H), r2(box.x0), r2(box.x1), r2(box.y0)};
}

bool _outlined_text_only(std::span<const DrawingRecord> drawings, const Rect& rect) {
  std::vector<const DrawingRecord*> all;
  all.reserve(drawings.size());
  for (const DrawingRecord& d : drawings) all.push_back(&d);
  return outlined_text_only(all, rect);
}

std::vector<Rect> _journal_banner_rects(std::span<const DrawingRecord> drawings, const Rect& rect) {
  const double W = rect.width(), H = rect.height();
  const double band_line = rect.y0 + 0.2 * H;

  std::vector<const DrawingRecord*> body;
  // Drawings that begin in the top fifth are left out, so a banner and its lettering cannot spoil
  // the test of the body.
  for (const DrawingRecord& d : drawings)
    if (d.rect.y0 >= band_line) body.push_back(&d);
  if (!outlined_text_only(body, rect)) return {};

  std::vector<Rect> banners;
  for (const DrawingRecord& d : drawings) {
    const Rect& box = d.rect;
    if (d.type != "f") continue;
    if (box.width() < 0.7 * W) continue;
    // The upper bound follows the page: 40 on a page 800 high. Below a height of 240 it falls
    // under 12 and no banner can qualify.
    if (box.height() < 12 || box.height() > 0.05 * H) continue;
    if (box.y1 > band_line) continue;
    if (d.items.empty() || !std::all_of(d.items.begin(), d.items.end(), [&](const PathItem& item) {
          return item.name == "re" || line_along_border(item, box);
        }))
      continue;
    // Counts glyph-sized fills lying wholly within the box, edges included; fewer than ten leave
    // it a plain coloured band.
    int inside = 0;
    for (const DrawingRecord& g : drawings)
      if (g.type == "f" && is_glyph_size(g.rect) && box.x0 <= g.rect.x0 && g.rect.x1 <= box.x1 &&
          box.y0 <= g.rect.y0 && g.rect.y1 <= box.y1)
        ++inside;
    if (inside >= 10) banners.push_back(box);
  }
  return banners;
}

}  // namespace korvel::input::loader
