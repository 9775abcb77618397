// Margin rules, the outlined-text test and banner rectangles on hand-built
// drawing records (exact doubles, so the bounds are tested as written).
#include <gtest/gtest.h>

#include <functional>

#include "korvel/input/pdf_rules.hpp"

using korvel::input::loader::_journal_banner_rects;
using korvel::input::loader::_margin_rule_key;
using korvel::input::loader::_outlined_text_only;
using korvel::input::loader::MarginRuleKey;
using korvel::pdf::DrawingRecord;
using korvel::pdf::PathItem;
using korvel::pdf::Rect;

namespace {

// Boxes are x0, y0, x1, y1 with y growing downwards, so the header band lies at small y.
const Rect kLetter{0, 0, 612, 792};
const Rect kA4{0, 0, 595, 842};

// These helpers build single path commands: "l" carries its two end points, "re" the four corners
// of the box in order around it.
PathItem line(double x0, double y0, double x1, double y1) { return {"l", {{x0, y0}, {x1, y1}}}; }
PathItem rect_item(const Rect& r) {
  return {"re", {{r.x0, r.y0}, {r.x1, r.y0}, {r.x1, r.y1}, {r.x0, r.y1}}};
}
PathItem curve() { return {"c", {{0, 0}, {1, 1}, {2, 1}, {3, 0}}}; }

DrawingRecord drawing(std::string type, Rect box, std::vector<PathItem> items = {},
                      std::optional<double> width = std::nullopt) {
  return {std::move(type), box, width, std::move(items)};
}
// One filled rectangle whose path equals its box. Depending on its size it serves as a glyph, a
// bar or an oversized shape.
DrawingRecord filled(Rect box) { return drawing("f", box, {rect_item(box)}); }
// A level stroke with a box of no height and exactly one line command, the plainest drawing that
// can yield a margin key.
DrawingRecord rule(double x0, double x1, double y, std::optional<double> width = 0.5) {
  return drawing("s", {x0, y, x1, y}, {line(x0, y, x1, y)}, width);
}

// Glyph outlines set in rows: row r has row_sizes[r] glyphs with bottom edge
// first_y1 + 14 r, `pitch` apart; widths cycle through `size_count` values
// (4.0, 4.25, ...) over all glyphs, heights are 7.
std::vector<DrawingRecord> glyph_rows(const std::vector<int>& row_sizes, int size_count = 20,
                                      double pitch = 10, double first_width = 4.0) {
  const double first_y1 = 200;
  std::vector<DrawingRecord> out;
  int n = 0;
  for (std::size_t r = 0; r < row_sizes.size(); ++r) {
    const double y1 = first_y1 + 14.0 * double(r);
    for (int i = 0; i < row_sizes[r]; ++i, ++n) {
      const double x0 = 40 + pitch * i;
      // With 20 sizes the widths run from 4.0 to 8.75. Steps of 0.25 are wide enough that each
      // stays a size of its own when sizes are rounded.
      const double w = first_width + 0.25 * (n % size_count);
      out.push_back(filled({x0, y1 - 7, x0 + w, y1}));
    }
  }
  return out;
}
std::vector<int> rows_of(int rows, int each) { return std::vector<int>(std::size_t(rows), each); }
// `more` must not be `to` itself, since a vector cannot insert a range of its own elements.
void append(std::vector<DrawingRecord>& to, const std::vector<DrawingRecord>& more, int times = 1) {
  for (int t = 0; t < times; ++t) to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

TEST(MarginRuleKey, LetterPageCases) {
  // The key holds, in this order, page width, page height, x0, x1 and y0.
  const MarginRuleKey top{612.0, 792.0, 72.0, 540.0, 40.0};
  struct Case {
    const char* what;
    DrawingRecord drawing;
    std::optional<MarginRuleKey> key;
  };
  // The bands end at 0.08 x 792 = 63.36 and 0.92 x 792 = 728.64, and a rule exactly on either line
  // is outside. Half the width is 306: 378 - 72 passes, 377.9 - 72 does not. The two height cases
  // start at y = 0 so that the difference is exactly 0.1 or 0.11; 40.1 - 40 would already come out
  // slightly above 0.1 in doubles.
  const std::vector<Case> cases = {
      {"header rule", rule(72, 540, 40), top},
      {"at 8 % exactly", rule(72, 540, 63.36), std::nullopt},
      {"at 92 % exactly", rule(72, 540, 728.64), std::nullopt},
      {"just inside the bottom band", rule(72, 540, 728.65), MarginRuleKey{612, 792, 72, 540, 728.65}},
      {"half the page wide", rule(72, 378, 40), MarginRuleKey{612, 792, 72, 378, 40}},
      {"below half the page", rule(72, 377.9, 40), std::nullopt},
      {"width 2", rule(72, 540, 40, 2.0), top},
      {"width 2.01", rule(72, 540, 40, 2.01), std::nullopt},
      {"no width", rule(72, 540, 40, std::nullopt), top},
      {"0.1 high", drawing("s", {72, 0, 540, 0.1}, {line(72, 0, 540, 0.1)}), MarginRuleKey{612, 792, 72, 540, 0}},
      {"0.11 high", drawing("s", {72, 0, 540, 0.11}, {line(72, 0, 540, 0.11)}), std::nullopt},
      {"filled", drawing("f", {72, 40, 540, 40.05}, {line(72, 40, 540, 40)}), std::nullopt},
      {"filled and stroked", drawing("fs", {72, 40, 540, 40}, {line(72, 40, 540, 40)}, 0.5), std::nullopt},
      {"drawn as a rectangle", drawing("s", {72, 40, 540, 40}, {rect_item({72, 40, 540, 40})}, 0.5), std::nullopt},
      {"double rule in one path", drawing("s", {72, 40, 540, 40}, {line(72, 40, 540, 40), line(72, 40, 540, 40)}, 0.5),
       std::nullopt},
      {"no commands", drawing("s", {72, 40, 540, 40}, {}, 0.5), std::nullopt},
      {"body of the page", rule(72, 540, 400), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_margin_rule_key(c.drawing, kLetter), c.key) << c.what;
}

TEST(MarginRuleKey, RoundedToTwoDecimalsTiesToEven) {
  const Rect a4{0, 0, 595.276, 841.89};
  EXPECT_EQ(_margin_rule_key(rule(72, 540, 40), a4), (MarginRuleKey{595.28, 841.89, 72.0, 540.0, 40.0}));
  EXPECT_NE(_margin_rule_key(rule(72, 540, 40), a4), _margin_rule_key(rule(72, 540, 40), kLetter));
  // 72.004 and 71.996 both round to 72.0, so rules that differ by a few thousandths can share a
  // key.
  EXPECT_EQ(_margin_rule_key(rule(72.004, 540, 40), kLetter), _margin_rule_key(rule(71.996, 540, 40), kLetter));
  // 2.675 is stored below the tie, 0.125 is an exact tie.
  const auto key = _margin_rule_key(rule(2.675, 540, 0.125), kLetter);
  ASSERT_TRUE(key);
  // Rounding must work on the stored value. Multiplying 2.675 by 100 first gives exactly 267.5 in
  // doubles, a tie that goes to the even 268 and so to 2.68.
  EXPECT_EQ((*key)[2], 2.67);
  // A true tie goes to the even digit, hence 0.12; rounding ties away from zero would give 0.13.
  EXPECT_EQ((*key)[4], 0.12);
  // The bottom edge and the line width are not part of the key.
  EXPECT_EQ(_margin_rule_key(drawing("s", {72, 40, 540, 40.08}, {line(72, 40, 540, 40.08)}, 1.5), kLetter),
            _margin_rule_key(rule(72, 540, 40), kLetter));
  // The band follows the page's top edge.
  EXPECT_TRUE(_margin_rule_key(rule(72, 540, 160), Rect{0, 100, 612, 892}));
  // With its top edge at 100, the page above has a band down to 100 + 63.36 = 163.36, so y = 160
  // is inside. On a page that starts at 0 the same line lies in the body.
  EXPECT_FALSE(_margin_rule_key(rule(72, 540, 160), kLetter));
}

TEST(OutlinedTextOnly, GlyphCountShareAndTolerance) {
  const auto base = glyph_rows(rows_of(20, 30));  // 600 glyphs in 20 text rows
  ASSERT_EQ(base.size(), 600u);
  // With 599 glyphs the page is one short, so adding a single drawing shows whether that drawing
  // counts as a glyph.
  auto without_last = base;
  without_last.pop_back();
  // Stroked, so it is no glyph, yet small enough to be tolerated; it uses up part of the share
  // left for other drawings.
  const DrawingRecord small_stroke = drawing("s", {300, 400, 310, 410}, {line(300, 400, 310, 410)}, 1.0);

  // Each page is built by a function, so a case changes its own copy and leaves the shared base as
  // it was.
  struct Case {
    const char* what;
    std::function<std::vector<DrawingRecord>()> page;
    bool expected;
  };
  // 600 glyphs among 631 drawings are 95.1 % and pass; among 632 they are 94.9 % and fail. The top
  // band ends at 0.2 x 792 = 158.4, which a shape's bottom edge may touch. Below it a thin
  // rectangle 300 wide passes as a rule, while one 150 wide does not. Any other shape there may
  // measure 24 x 24, but a side of 25 rules the page out wherever it stands in the list.
  const std::vector<Case> cases = {
      {"no drawings", [] { return std::vector<DrawingRecord>{}; }, false},
      {"600 glyphs", [&] { return base; }, true},
      {"599 glyphs", [&] { return without_last; }, false},
      {"0.2 x 18 is a glyph", [&] { auto d = without_last; d.push_back(filled({0, 500, 0.2, 518})); return d; }, true},
      {"18.01 x 5 is tolerated, not a glyph",
       [&] { auto d = without_last; d.push_back(filled({300, 500, 318.01, 505})); return d; }, false},
      {"fs of glyph size is not a glyph",
       [&] { auto d = without_last; d.push_back(drawing("fs", {300, 500, 305, 507}, {rect_item({300, 500, 305, 507})}, 1)); return d; },
       false},
      {"31 tolerated drawings", [&] { auto d = base; append(d, {small_stroke}, 31); return d; }, true},
      {"32 tolerated drawings", [&] { auto d = base; append(d, {small_stroke}, 32); return d; }, false},
      {"31 fs glyph-sized drawings count in the total",
       [&] { auto d = base; append(d, {drawing("fs", {300, 500, 305, 507}, {rect_item({300, 500, 305, 507})}, 1)}, 31); return d; },
       true},
      {"25 x 3 shape below the band", [&] { auto d = base; d.push_back(filled({100, 400, 125, 403})); return d; }, false},
      {"25 x 3 shape first", [&] { std::vector<DrawingRecord> d{filled({100, 400, 125, 403})}; append(d, base); return d; }, false},
      {"thin re in the band, bottom at the limit",
       [&] { auto d = base; d.push_back(filled({100, 156.9, 400, 158.4})); return d; }, true},
      {"thin re just below the band is a rule",
       [&] { auto d = base; d.push_back(filled({100, 157, 400, 158.5})); return d; }, true},
      {"thin re below the band, too short for a rule",
       [&] { auto d = base; d.push_back(filled({100, 157, 250, 158.5})); return d; }, false},
      {"top band drawn from four border lines",
       [&] {
         auto d = base;
         // 500 x 30 is far beyond the tolerated size; the shape passes because it ends at 50,
         // within the top band, and consists of straight borders.
         d.push_back(drawing("f", {50, 20, 550, 50},
                             {line(50, 20, 550, 20), line(550, 20, 550, 50), line(550, 50, 50, 50), line(50, 50, 50, 20)}));
         return d;
       },
       true},
      {"top band with a curve",
       [&] {
         // The same band with one border replaced by a curve, which is enough to turn the answer.
         auto d = base;
         d.push_back(drawing("f", {50, 20, 550, 50},
                             {line(50, 20, 550, 20), line(550, 20, 550, 50), curve(), line(50, 50, 50, 20)}));
         return d;
       },
       false},
      {"small stroked mark", [&] { auto d = base; d.push_back(small_stroke); return d; }, true},
      {"24 x 24 shape", [&] { auto d = base; d.push_back(filled({100, 400, 124, 424})); return d; }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(_outlined_text_only(c.page(), kLetter), c.expected) << c.what;
}

TEST(OutlinedTextOnly, RowsAndSizes) {
  // Rows whose glyphs sit at y1 = b, b + 1.5, b + 3 split at b + 3: the anchor
  // is the row's first bottom edge, not the previous glyph's.
  std::vector<DrawingRecord> staggered;
  for (int r = 0; r < 20; ++r)
    for (int i = 0; i < 30; ++i) {
      // Each row of 30 splits into 20 glyphs at b and b + 1.5 and 10 at b + 3, so no row reaches
      // the 25 members a text row needs. Comparing each glyph with the one before it would join
      // all 30 and let the page pass, since the count of 600 and the sizes are sufficient.
      const double y1 = 200 + 14.0 * r + 1.5 * (i % 3);
      const double x0 = 40 + 10.0 * i, w = 4.0 + 0.25 * ((r * 30 + i) % 20);
      staggered.push_back(filled({x0, y1 - 7, x0 + w, y1}));
    }
  EXPECT_FALSE(_outlined_text_only(staggered, kLetter));

  // The first two pages both hold 600 glyphs, so only the members per row separate them. In the
  // third, a row spans at most 168 + 8.75 = 176.75, short of 0.3 x 612 = 183.6. The last two have
  // 605 and 660 glyphs, so the count of text rows decides: 11 are too few, 12 suffice.
  EXPECT_FALSE(_outlined_text_only(glyph_rows(rows_of(25, 24)), kLetter));     // 24 members per row
  EXPECT_TRUE(_outlined_text_only(glyph_rows(rows_of(24, 25)), kLetter));      // 25 members per row
  EXPECT_FALSE(_outlined_text_only(glyph_rows(rows_of(24, 25), 20, 7), kLetter));  // extent 7*24 + w < 183.6
  EXPECT_FALSE(_outlined_text_only(glyph_rows(rows_of(11, 55)), kLetter));     // 11 text rows
  EXPECT_TRUE(_outlined_text_only(glyph_rows(rows_of(12, 55)), kLetter));

  // 800 glyphs; 12 text rows with 520 of them pass (0.65 x 800), 519 do not.
  std::vector<int> rows520 = {43, 43, 43, 43, 43, 43, 43, 43, 44, 44, 44, 44};
  // Rows of 20 are too short to be text rows, so these 280 glyphs raise the total to 800 without
  // adding to the 520.
  for (int i = 0; i < 14; ++i) rows520.push_back(20);
  std::vector<int> rows519 = rows520;
  // Moves one glyph from a text row to a short row. The total stays 800, the first row still has
  // more than 25 members and the last still fewer, so only the share changes: 519 / 800 = 0.649.
  rows519[0] = 42;
  rows519.back() = 21;
  ASSERT_EQ(glyph_rows(rows520).size(), 800u);
  ASSERT_EQ(glyph_rows(rows519).size(), 800u);
  EXPECT_TRUE(_outlined_text_only(glyph_rows(rows520), kLetter));
  EXPECT_FALSE(_outlined_text_only(glyph_rows(rows519), kLetter));

  // 17 and 18 sizes stand on either side of the lower limit; everything else on the two pages is
  // equal.
  EXPECT_FALSE(_outlined_text_only(glyph_rows(rows_of(20, 30), 17), kLetter));  // 17 sizes
  EXPECT_TRUE(_outlined_text_only(glyph_rows(rows_of(20, 30), 18), kLetter));

  // 17 sizes (6.0 to 10.0) plus widths 4.96 and 5.04, three glyphs each, which
  // round to the one size 5.0 and so make the 18th.
  auto merged = glyph_rows(rows_of(20, 30), 17, 10, 6.0);
  // Guards the premise: the page has to fail before the change, or passing afterwards would prove
  // nothing.
  ASSERT_FALSE(_outlined_text_only(merged, kLetter));
  for (int i = 0; i < 6; ++i) {
    // Steps of 30 pick the first glyph of each of the first six rows. Each of the 17 sizes has
    // about 35 glyphs, so changing six of them removes no size.
    DrawingRecord& g = merged[std::size_t(i) * 30];
    // Only the record's box changes while its path keeps the old width, so the size must be read
    // from the box.
    g.rect.x1 = g.rect.x0 + (i % 2 ? 5.04 : 4.96);
  }
  EXPECT_TRUE(_outlined_text_only(merged, kLetter));
}

namespace {

// n glyph fills of 6 x 7 inside `box`, 2 points below its top edge.
std::vector<DrawingRecord> glyphs_in(const Rect& box, int n) {
  std::vector<DrawingRecord> out;
  // Ten glyphs end 124 points from the left edge and 9 below the top, so they fit even the lowest
  // and narrowest bars tested. A refusal there is due to the bar, not to glyphs sticking out.
  for (int i = 0; i < n; ++i) out.push_back(filled({box.x0 + 10 + 12.0 * i, box.y0 + 2, box.x0 + 16 + 12.0 * i, box.y0 + 9}));
  return out;
}

// An A4 page: outlined body text, then the bar, then `glyphs` inside it.
std::vector<DrawingRecord> banner_page(const DrawingRecord& bar, int glyphs = 10) {
  // The body's first row has its top at 193, below the A4 band line of 168.4, so no body glyph
  // lies inside a bar.
  auto page = glyph_rows(rows_of(20, 30));
  page.push_back(bar);
  append(page, glyphs_in(bar.rect, glyphs));
  return page;
}

std::vector<PathItem> border_lines(const Rect& r) {
  return {line(r.x0, r.y0, r.x1, r.y0), line(r.x1, r.y0, r.x1, r.y1), line(r.x1, r.y1, r.x0, r.y1),
          line(r.x0, r.y1, r.x0, r.y0)};
}

}  // namespace

TEST(JournalBannerRects, A4Bounds) {
  // Band line 168.4; width at least 416.5; height 12 to 42.1.
  const Rect bar{50, 100, 550, 130};
  struct Case {
    const char* what;
    DrawingRecord bar;
    bool qualifies;
  };
  // The bars for the greatest height start at y = 0, so that 42.1 is compared without a
  // subtraction error. Lines are judged by their end points: one from y = 101 to 129 crosses the
  // whole bar, but each end is 1 from an edge and passes. The limit is 2, measured to the nearest
  // edge, so an end at x = 52.01 in mid-height fails.
  const std::vector<Case> cases = {
      {"plain bar", filled(bar), true},
      {"exactly 0.7 W wide", filled({50, 100, 466.5, 130}), true},
      {"0.01 narrower", filled({50, 100, 466.49, 130}), false},
      {"exactly 12 high", filled({50, 100, 550, 112}), true},
      {"11.99 high", filled({50, 100, 550, 111.99}), false},
      {"exactly 0.05 H high", filled({50, 0, 550, 42.1}), true},
      {"higher than 0.05 H", filled({50, 0, 550, 42.2}), false},
      {"lower edge on the band line", filled({50, 138.4, 550, 168.4}), true},
      {"lower edge 0.01 below it", filled({50, 138.41, 550, 168.41}), false},
      {"filled and stroked", drawing("fs", bar, {rect_item(bar)}, 1.0), false},
      {"stroked", drawing("s", bar, {rect_item(bar)}, 1.0), false},
      {"four border lines", drawing("f", bar, border_lines(bar)), true},
      {"line end 2 from an edge", drawing("f", bar, {rect_item(bar), line(52, 115, 548, 115)}), true},
      {"line end 2.01 from every edge", drawing("f", bar, {rect_item(bar), line(52.01, 115, 548, 115)}), false},
      {"line judged point by point", drawing("f", bar, {line(300, 101, 300, 129)}), true},
      {"curve", drawing("f", bar, {rect_item(bar), curve()}), false},
      {"quadrilateral", drawing("f", bar, {{"qu", {{50, 100}, {550, 100}, {550, 130}, {50, 130}}}}), false},
      {"no commands", drawing("f", bar, {}), false},
  };
  for (const auto& c : cases) {
    // The page always brings ten glyphs inside the bar and enough body text, so the bar alone
    // decides the result.
    const auto found = _journal_banner_rects(banner_page(c.bar), kA4);
    if (c.qualifies)
      EXPECT_EQ(found, std::vector<Rect>{c.bar.rect}) << c.what;
    else
      EXPECT_TRUE(found.empty()) << c.what;
  }
}

TEST(JournalBannerRects, GlyphsInsideTheBar) {
  const DrawingRecord bar = filled({50, 100, 550, 130});
  // Ten glyphs inside the bar are the least that make it a banner.
  EXPECT_EQ(_journal_banner_rects(banner_page(bar, 10), kA4).size(), 1u);
  EXPECT_TRUE(_journal_banner_rects(banner_page(bar, 9), kA4).empty());

  struct Case {
    const char* what;
    DrawingRecord tenth;
    bool counts;
  };
  // A glyph here is a fill with sides from 0.2 to 18 that lies wholly inside the bar. Touching the
  // edges still counts as inside, but a box from y = 125 to 132 passes the lower edge at 130 and
  // does not.
  const std::vector<Case> cases = {
      {"18 x 18", filled({300, 105, 318, 123}), true},
      {"0.2 x 0.2", filled({64, 105, 64.2, 105.2}), true},
      {"18.01 wide", filled({100, 105, 118.01, 112}), false},
      {"stroked", drawing("s", {300, 105, 306, 112}, {rect_item({300, 105, 306, 112})}, 1.0), false},
      {"crossing the bottom edge", filled({300, 125, 306, 132}), false},
      {"touching the edges", filled({532, 112, 550, 130}), true},
  };
  for (const auto& c : cases) {
    // Nine glyphs leave the bar one short, so the added drawing decides.
    auto page = banner_page(bar, 9);
    page.push_back(c.tenth);
    EXPECT_EQ(_journal_banner_rects(page, kA4).size(), c.counts ? 1u : 0u) << c.what;
  }
  // One glyph set inside two overlapping bars counts for both; equal bars give two entries.
  auto twice = banner_page(bar, 10);
  twice.push_back(bar);
  EXPECT_EQ(_journal_banner_rects(twice, kA4), (std::vector<Rect>{bar.rect, bar.rect}));
}

TEST(JournalBannerRects, OnlyOnOutlinedTextPages) {
  const DrawingRecord bar = filled({50, 100, 550, 130});
  EXPECT_TRUE(_journal_banner_rects({}, kA4).empty());
  // A chart in the body (top edge exactly on the band line) rules the page out...
  auto with_chart = banner_page(bar);
  // At 300 x 231.6 the chart is far too large to be tolerated on an outlined-text page, so the
  // body fails that test and the bar is not reported.
  with_chart.push_back(drawing("s", {100, 168.4, 400, 400}, {line(100, 168.4, 400, 400)}, 1.0));
  EXPECT_TRUE(_journal_banner_rects(with_chart, kA4).empty());
  // ...while the same shape starting just above the band line is not body.
  auto in_band = banner_page(bar);
  // Only the top edge decides what belongs to the body: starting 0.1 higher, the shape is left out
  // although nearly all of it hangs below the band line.
  in_band.push_back(drawing("s", {100, 168.3, 400, 400}, {line(100, 168.3, 400, 400)}, 1.0));
  EXPECT_EQ(_journal_banner_rects(in_band, kA4).size(), 1u);
  // The bar's own glyphs are not body text: without the body there is no banner.
  std::vector<DrawingRecord> bar_only{bar};
  // This bar and its ten glyphs meet all the bounds for a banner; only the body text is absent.
  append(bar_only, glyphs_in(bar.rect, 10));
  EXPECT_TRUE(_journal_banner_rects(bar_only, kA4).empty());
  // Low pages cannot hold a banner (12 > 0.05 x 200).
  EXPECT_TRUE(_journal_banner_rects(banner_page(filled({50, 10, 550, 22})), Rect{0, 0, 595, 200}).empty());
}
