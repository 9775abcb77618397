#pragma once
// Rules read from the vector drawings of a PDF page: page furniture (rules in
// the top and bottom margins), pages that are only outlined text, and journal
// banners whose lettering is outlined. All work in page coordinates (points,
// origin at the top left, y downwards) and keep no state.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "korvel/pdf/drawing.hpp"

namespace korvel::input::loader {

// (page width, page height, rule x0, rule x1, rule y0), each rounded to two
// decimals; equal keys name the same rule at the same place on pages of one size.
using MarginRuleKey = std::array<double, 5>;

// The key of a thin horizontal stroked line in the top or bottom 8 % of the
// page, or nullopt when the drawing is no such rule.
std::optional<MarginRuleKey> _margin_rule_key(const pdf::DrawingRecord& drawing, const pdf::Rect& rect);

// Whether the drawings are nothing but glyph outlines set in lines of text, plus
// tolerated decoration (top-band rectangles and bands, rules, small marks).
bool _outlined_text_only(std::span<const pdf::DrawingRecord> drawings, const pdf::Rect& rect);

// The filled banner rectangles across the top fifth of a page whose body is
// outlined text only, in drawing order (empty on any other page).
std::vector<pdf::Rect> _journal_banner_rects(std::span<const pdf::DrawingRecord> drawings,
                                             const pdf::Rect& rect);

}  // namespace korvel::input::loader
