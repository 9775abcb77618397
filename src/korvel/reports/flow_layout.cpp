/*
 * Turns a story of paragraphs, spacers, tables, pictures and page breaks into pages of drawing
 * primitives, then paints those pages into a PDF held in memory. One Flow walks the story from top
 * to bottom, keeping a vertical position on the newest page, and records for each placed part
 * which story element it came from. Page decoration is drawn through a canvas when a page is
 * opened, into a list apart from the content. Layout works in points with y growing downwards, and
 * only measuring and painting convert to device units. Text is measured on the same writer that
 * later paints it, so layout must finish before painting starts.
 */
#include "korvel/reports/flow_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <stdexcept>

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPaintDevice>
#include <QPdfWriter>
#include <QString>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

namespace korvel::reports {

namespace flow_layout {

// Device units per point on `device`.
double scale_of(const QPaintDevice& device) { return device.logicalDpiY() / 72.0; }

// The size stays in points here; the device that measures or paints with the font supplies the
// resolution.
QFont qfont(const TextFont& font) {
  QFont result(QString::fromStdString(font.family));
  result.setPointSizeF(font.size);
  return result;
}

// Swaps characters one for one, so a line break inside a paragraph becomes an ordinary space and
// never forces a new line. Only break_lines uses this; plain table text keeps its "\n" and is
// split by plain_lines.
QString qtext(const std::string& text) {
  QString result = QString::fromStdString(text);
  for (QChar& c : result) {
    if (c == u'\n' || c == u'\r' || c == u'\t') c = u' ';
  }
  return result;
}

// One laid out line: its text without trailing spaces, and its width in points, which the callers
// need for centring.
struct Line {
  std::string text;
  double width = 0.0;
};

// Closing punctuation never starts a line and opening brackets never end one.
bool cannot_start(QChar c) {
  static const QString marks = QStringLiteral(u"，。、；：？！）》」』】〉”’,.;:?!)]}%");
  return marks.contains(c);
}
bool cannot_end(QChar c) {
  static const QString marks = QStringLiteral(u"（《「『【〈“‘([{");
  return marks.contains(c);
}

// Wraps a paragraph to `width` points. Blank text gives no lines at all rather than one empty
// line, and place_paragraph and first_part_height depend on that to tell a blank paragraph apart.
// The width is multiplied by the device scale for Qt, and the resulting widths are divided by it
// again.
std::vector<Line> break_lines(const std::string& text, const ParagraphStyle& style, double width,
                              QPaintDevice& measure) {
  std::vector<Line> lines;
  const QString content = qtext(text);
  if (content.trimmed().isEmpty()) return lines;
  const double k = scale_of(measure);
  QTextLayout layout(content, qfont(style.font), &measure);
  QTextOption option;
  // Qt breaks at the opportunities of Unicode's line breaking rules and inside
  // a run only when the run alone is wider than the line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QTextBoundaryFinder opportunities(QTextBoundaryFinder::Line, content);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width * k);
    // The correction must come before the next createLine, because that call starts where this
    // line ends.
    if (style.breaking != LineBreaking::Cjk) continue;
    const int start = line.textStart();
    const int end = start + line.textLength();
    // For example, a line takes characters 0 to 9, so `end` is 10, and character 10 is "，". If the
    // previous break opportunity is 9, the line is cut to nine characters and character 9 opens
    // the next line together with the comma. The last line is exempt, as nothing follows it.
    if (end >= content.size() || !(cannot_start(content[end]) || cannot_end(content[end - 1]))) continue;
    // Move the line's end back to the break opportunity before it, so that
    // the mark travels with its neighbour; never splitting a word to do so.
    opportunities.setPosition(end);
    const qsizetype earlier = opportunities.toPreviousBoundary();
    // With no opportunity after the line's start, a cut would leave the line without characters,
    // so it keeps the end Qt chose.
    if (earlier > start) line.setNumColumns(static_cast<int>(earlier - start));
  }
  layout.endLayout();
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    QString part = content.mid(line.textStart(), line.textLength());
    while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
    lines.push_back({part.toStdString(), line.naturalTextWidth() / k});
  }
  return lines;
}

// ---- tables -----------------------------------------------------------------

struct CellLook {
  // Font, text colour and horizontal alignment here do not reach paragraph cells, which bring
  // their own style; padding, background and vertical alignment apply to every kind of cell.
  std::string font = "Helvetica";
  std::optional<QColor> background;
  QColor text_color = QColor(0, 0, 0);
  VAlign valign = VAlign::Bottom;
  HAlign halign = HAlign::Left;
  double pad_left = 6.0, pad_right = 6.0, pad_top = 3.0, pad_bottom = 3.0;
};

// The width is in points and is scaled only when painted.
struct Edge {
  double width = 0.0;
  QColor color;
};

// Zero-based cell indices; both corners belong to the range.
struct RangeIndex {
  int c0, r0, c1, r1;
};

// Negative indices count from the end: with 5 rows, -1 becomes 4. What still lies outside is moved
// to the nearest cell, so row 9 also becomes 4. Needs at least one row and one column, since
// std::clamp requires a lower bound no greater than the upper; callers return early for a table
// without rows.
RangeIndex resolve(const CellRange& range, int cols, int rows) {
  const auto fix = [](int v, int n) { return v < 0 ? n + v : v; };
  RangeIndex r{fix(range.col0, cols), fix(range.row0, rows), fix(range.col1, cols), fix(range.row1, rows)};
  r.c0 = std::clamp(r.c0, 0, cols - 1);
  r.c1 = std::clamp(r.c1, 0, cols - 1);
  r.r0 = std::clamp(r.r0, 0, rows - 1);
  r.r1 = std::clamp(r.r1, 0, rows - 1);
  return r;
}

// Merges several lambdas into one visitor whose call operator is chosen by the variant's type. An
// alternative that no lambda accepts fails to compile, so a new element or command type has to be
// handled at each visit.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Everything about a table that does not depend on where pages are cut. It is measured once per
// placement and shared by all the parts drawn from it, so row indices here count from the table's
// first row, not the part's.
struct TableGeometry {
  int cols = 0;
  int rows = 0;
  std::vector<std::vector<CellLook>> looks;  // [row][col]
  std::vector<double> heights;               // per row
  std::vector<std::vector<std::vector<Line>>> paragraph_lines;  // [row][col], paragraphs only
  struct Rule {
    bool horizontal;
    int index;  // row boundary (0..rows) or column boundary (0..cols)
    int from;   // first cell along the rule
    int to;     // last cell along the rule (inclusive)
    Edge edge;
    bool box;   // outer edge of a box: follows the range's rows within a part
    // First and last row of the styled range, both inclusive. Drawing reads them only for the
    // horizontal edges of a box, to find where the box meets the part's cut.
    int range_r0, range_r1;
  };
  std::vector<Rule> rules;
};

// Counts 12 points per line, the same step draw_table_part moves between plain lines; the two must
// change together. "a\nb" gives 24 and empty text 12.
double plain_height(const std::string& text) {
  const auto lines = static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
  return lines * 12.0;
}

// Yields as many lines as plain_height counts, including empty ones: "a\n" gives "a" and "", and
// empty text gives one empty line.
std::vector<std::string> plain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Applies the style commands first and measures the cells after, because padding decides how wide
// a paragraph may run. Commands act in the order given, so a later one overrides an earlier one on
// the cells they share. Throws std::invalid_argument for a table without columns or a row of
// another length, which lets later code index cells unchecked.
TableGeometry measure_table(const Table& table, QPaintDevice& measure) {
  TableGeometry g;
  g.cols = static_cast<int>(table.col_widths.size());
  g.rows = static_cast<int>(table.rows.size());
  if (g.cols == 0) throw std::invalid_argument("a table needs columns");
  for (const auto& row : table.rows) {
    if (static_cast<int>(row.size()) != g.cols) throw std::invalid_argument("table row of the wrong length");
  }
  g.looks.assign(g.rows, std::vector<CellLook>(g.cols));
  const auto each = [&](const CellRange& cells, const auto& apply) {
    if (g.rows == 0) return;
    const RangeIndex r = resolve(cells, g.cols, g.rows);
    for (int row = r.r0; row <= r.r1; ++row)
      for (int col = r.c0; col <= r.c1; ++col) apply(g.looks[row][col]);
  };
  for (const TableCommand& command : table.style) {
    std::visit(Overload{
                   [&](const table_style::Font& c) { each(c.cells, [&](CellLook& l) { l.font = c.family; }); },
                   [&](const table_style::Background& c) { each(c.cells, [&](CellLook& l) { l.background = c.color; }); },
                   [&](const table_style::TextColor& c) { each(c.cells, [&](CellLook& l) { l.text_color = c.color; }); },
                   [&](const table_style::Vertical& c) { each(c.cells, [&](CellLook& l) { l.valign = c.align; }); },
                   [&](const table_style::Horizontal& c) { each(c.cells, [&](CellLook& l) { l.halign = c.align; }); },
                   [&](const table_style::Padding& c) {
                     each(c.cells, [&](CellLook& l) { l.pad_left = l.pad_right = l.pad_top = l.pad_bottom = c.points; });
                   },
                   [&](const table_style::Grid& c) {
                     if (g.rows == 0) return;
                     const RangeIndex r = resolve(c.cells, g.cols, g.rows);
                     // A range of n rows has n + 1 boundaries: rows 0 to 2 give rules at 0, 1, 2
                     // and 3. Columns work the same way below.
                     for (int row = r.r0; row <= r.r1 + 1; ++row)
                       g.rules.push_back({true, row, r.c0, r.c1, {c.width, c.color}, false, r.r0, r.r1});
                     for (int col = r.c0; col <= r.c1 + 1; ++col)
                       g.rules.push_back({false, col, r.r0, r.r1, {c.width, c.color}, false, r.r0, r.r1});
                   },
                   [&](const table_style::Box& c) {
                     if (g.rows == 0) return;
                     const RangeIndex r = resolve(c.cells, g.cols, g.rows);
                     g.rules.push_back({true, r.r0, r.c0, r.c1, {c.width, c.color}, true, r.r0, r.r1});
                     g.rules.push_back({true, r.r1 + 1, r.c0, r.c1, {c.width, c.color}, true, r.r0, r.r1});
                     g.rules.push_back({false, r.c0, r.r0, r.r1, {c.width, c.color}, true, r.r0, r.r1});
                     g.rules.push_back({false, r.c1 + 1, r.r0, r.r1, {c.width, c.color}, true, r.r0, r.r1});
                   },
               },
               command);
  }
  g.heights.assign(g.rows, 0.0);
  g.paragraph_lines.assign(g.rows, std::vector<std::vector<Line>>(g.cols));
  for (int row = 0; row < g.rows; ++row) {
    for (int col = 0; col < g.cols; ++col) {
      const CellLook& look = g.looks[row][col];
      // Padding may exceed the column: 10 points less 6 on each side would be -2. The floor of one
      // point keeps the wrapping width positive.
      const double inner = std::max(1.0, table.col_widths[col] - look.pad_left - look.pad_right);
      double content = 0.0;
      std::visit(Overload{
                     [&](const std::string& text) { content = plain_height(text); },
                     [&](const Paragraph& p) {
                       // The lines are kept for drawing, so the text drawn is exactly the text the
                       // row height was computed from.
                       g.paragraph_lines[row][col] = break_lines(p.text, p.style, inner, measure);
                       content = static_cast<double>(g.paragraph_lines[row][col].size()) * p.style.leading;
                     },
                     [&](const Picture& picture) { content = picture.height; },
                 },
                 table.rows[row][col]);
      // The tallest cell sets the row. With the default padding, two plain lines need 24 + 3 + 3 =
      // 30 points, and a neighbour needing 20 is drawn in a row of 30.
      g.heights[row] = std::max(g.heights[row], content + look.pad_top + look.pad_bottom);
    }
  }
  return g;
}

// ---- the flow ---------------------------------------------------------------

class Flow {
 public:
  // Opens the first page at once, because the other methods work on pages_.back(). An empty story
  // therefore still yields one page. The decoration and the measuring device are held by reference
  // and must outlive the flow.
  Flow(const PageGeometry& geometry, const PageDecoration& decoration, QPaintDevice& measure)
      : geometry_(geometry), decoration_(decoration), measure_(measure) {
    new_page();
  }

  // Moves the pages out, so nothing may be placed afterwards.
  std::vector<PageModel> take() { return std::move(pages_); }

  // The keep-with-next check runs before the element is placed, since a page can only be changed
  // while nothing of the run stands on it. The index `i` goes into each block, linking it to its
  // story element.
  void place(const Story& story) {
    for (std::size_t i = 0; i < story.size(); ++i) {
      if (const auto* p = std::get_if<Paragraph>(&story[i]); p && p->style.keep_with_next) keep_with_next(story, i);
      std::visit(Overload{
                     [&](const Paragraph& p) { place_paragraph(i, p); },
                     [&](const Spacer& s) { place_spacer(i, s); },
                     [&](const Table& t) { place_table(i, t); },
                     [&](const Picture& p) { place_picture(i, p); },
                     [&](const PageBreak&) {
                       // A break on a page without blocks does nothing, so two breaks in a row do
                       // not produce a blank page. Decoration does not count as a block.
                       if (!page_empty()) new_page();
                     },
                 },
                 story[i]);
    }
  }

 private:
  double available() const { return geometry_.frame_bottom() - y_; }
  double fresh_height() const { return geometry_.frame_bottom() - geometry_.frame_top(); }
  bool page_empty() const { return pages_.back().blocks.empty(); }
  PageModel& page() { return pages_.back(); }

  // The page joins pages_ before it is decorated, because the canvas writes straight into that
  // page's decoration list. The canvas holds a pointer into pages_, which a later push_back may
  // invalidate, so it lives only for this call. Page numbers start at 1.
  void new_page() {
    PageModel model;
    model.number = static_cast<int>(pages_.size()) + 1;
    pages_.push_back(std::move(model));
    if (decoration_) {
      PageCanvas canvas(geometry_, measure_, pages_.back().decoration);
      decoration_(canvas, pages_.back().number);
    }
    y_ = geometry_.frame_top();
    at_top_ = true;
  }

  // Height an element needs on the current page before any of it can stand
  // there (its first line, first row, or all of it), with its space before.
  double first_part_height(const Element& element, bool first_on_page) {
    return std::visit(Overload{
                          [&](const Paragraph& p) {
                            const double before = first_on_page ? 0.0 : p.style.space_before;
                            return break_lines(p.text, p.style, geometry_.frame_width(), measure_).empty()
                                       ? before
                                       : before + p.style.leading;
                          },
                          [&](const Spacer&) { return 0.0; },
                          [&](const Table& t) {
                            const TableGeometry g = measure_table(t, measure_);
                            return g.heights.empty() ? 0.0 : g.heights.front();
                          },
                          [&](const Picture& p) { return p.height; },
                          [&](const PageBreak&) { return 0.0; },
                      },
                      element);
  }

  // Repeats the spacing arithmetic of place_paragraph without placing anything; a change to the
  // spacing there has to be made here too.
  double whole_height(const Paragraph& p, bool first_on_page) {
    const double before = first_on_page ? 0.0 : p.style.space_before;
    const auto lines = break_lines(p.text, p.style, geometry_.frame_width(), measure_);
    return before + static_cast<double>(lines.size()) * p.style.leading + p.style.space_after;
  }

  // Starts a new page when the run of keep-with-next paragraphs from `i` and
  // the start of the element after it do not fit here but fit a fresh page.
  void keep_with_next(const Story& story, std::size_t i) {
    // A page with nothing placed on it offers as much room as a new one could.
    if (at_top_) return;
    // Say a heading takes 10 before, 14 of text and 6 after, and the next paragraph 4 before and a
    // first line of 14. That is 48 points here, but 38 on a fresh page, where the heading loses
    // its space before. With 40 points left, the heading moves.
    const auto needed = [&](bool fresh) {
      double total = 0.0;
      bool first = fresh;
      std::size_t j = i;
      for (; j < story.size(); ++j) {
        const auto* p = std::get_if<Paragraph>(&story[j]);
        if (!p || !p->style.keep_with_next) break;
        total += whole_height(*p, first);
        first = false;
      }
      if (j < story.size()) total += first_part_height(story[j], first);
      return total;
    };
    // A run too tall even for a fresh page stays here, since moving it would waste the rest of
    // this page and still not keep it together.
    if (needed(false) > available() + 1e-6 && needed(true) <= fresh_height() + 1e-6) new_page();
  }

  // Splits the paragraph between lines over as many pages as it needs and records one block per
  // page, all with the same index. Space before is dropped at the top of a page, and space after
  // follows only the last part.
  void place_paragraph(std::size_t index, const Paragraph& p) {
    const std::vector<Line> lines = break_lines(p.text, p.style, geometry_.frame_width(), measure_);
    double before = at_top_ ? 0.0 : p.style.space_before;
    std::size_t next = 0;
    // A blank paragraph takes up its spacing but leaves no block, and at_top_ keeps its value.
    if (lines.empty()) {
      y_ += before + p.style.space_after;
      return;
    }
    const double first_baseline = p.style.font.size;  // one font size below the top of a line
    // Moves the paragraph only when a fresh frame can hold it whole; a longer one is split as
    // usual from where it stands. The small tolerance stops rounding in summed heights from
    // forcing a page change on an exact fit.
    if (p.style.keep_together && !at_top_) {
      const double whole = static_cast<double>(lines.size()) * p.style.leading;
      if (before + whole > available() + 1e-9 && whole <= fresh_height() + 1e-9) {
        new_page();
        before = 0.0;
      }
    }
    while (next < lines.size()) {
      auto fit = static_cast<std::size_t>(std::floor((available() - before) / p.style.leading + 1e-9));
      if (fit == 0) {
        if (!at_top_) {
          new_page();
          before = 0.0;
          continue;
        }
        fit = 1;  // taller than a whole frame: place a line anyway
      }
      // With 100 points free, a leading of 14 and no space before, seven of ten lines go here and
      // three are left for the next page.
      const std::size_t count = std::min(fit, lines.size() - next);
      const double top = y_ + before;
      for (std::size_t k = 0; k < count; ++k) {
        const Line& line = lines[next + k];
        double x = geometry_.frame_left();
        if (p.style.alignment == HAlign::Centre) x += (geometry_.frame_width() - line.width) / 2.0;
        const double baseline = top + static_cast<double>(k) * p.style.leading + first_baseline;
        page().content.push_back(TextRun{line.text, p.style.font, p.style.color, x, baseline, 0.0, line.width});
      }
      const double height = static_cast<double>(count) * p.style.leading;
      page().blocks.push_back({index, {geometry_.frame_left(), top, geometry_.frame_width(), height}});
      y_ = top + height;
      at_top_ = false;
      next += count;
      before = 0.0;
      // Only remaining lines open a page, so a paragraph that exactly fills the frame leaves no
      // empty page behind it.
      if (next < lines.size()) new_page();
    }
    y_ += p.style.space_after;
  }

  // Unlike a paragraph's space before, a spacer that fits keeps its height at the top of a page,
  // and the next paragraph's space before then counts as well.
  void place_spacer(std::size_t index, const Spacer& s) {
    if (s.height > available() + 1e-9) {
      // The gap ends the page; it is not carried to the top of the next one.
      y_ = geometry_.frame_bottom();
      at_top_ = false;
      return;
    }
    page().blocks.push_back({index, {geometry_.frame_left(), y_, s.width, s.height}});
    y_ += s.height;
    at_top_ = false;
  }

  // Pictures are never scaled or split. One taller than the frame is placed at the top of a page
  // and runs past the bottom; one wider than the frame sticks out equally on both sides.
  void place_picture(std::size_t index, const Picture& picture) {
    if (picture.height > available() + 1e-9 && !at_top_) new_page();
    const double x = geometry_.frame_left() + (geometry_.frame_width() - picture.width) / 2.0;
    const RectF rect{x, y_, picture.width, picture.height};
    page().content.push_back(ImageRun{picture.image, rect});
    page().blocks.push_back({index, rect});
    y_ += picture.height;
    at_top_ = false;
  }

  // Cuts the table only between rows and centres it in the frame. A row taller than a whole frame
  // is still placed, at the top of a page, so the loop moves on by at least one row each time. A
  // table without rows leaves no block.
  void place_table(std::size_t index, const Table& table) {
    const TableGeometry g = measure_table(table, measure_);
    double total_width = 0.0;
    for (double w : table.col_widths) total_width += w;
    const double x0 = geometry_.frame_left() + (geometry_.frame_width() - total_width) / 2.0;
    // Holds one more entry than there are columns: column c runs from col_x[c] to col_x[c + 1].
    std::vector<double> col_x{x0};
    for (double w : table.col_widths) col_x.push_back(col_x.back() + w);
    int row = 0;
    while (row < g.rows) {
      if (g.heights[row] > available() + 1e-9 && !at_top_) new_page();
      // The rows that fit here (at least one).
      int last = row;
      double height = g.heights[row];
      while (last + 1 < g.rows && height + g.heights[last + 1] <= available() + 1e-9) height += g.heights[++last];
      draw_table_part(index, table, g, col_x, row, last, y_);
      y_ += height;
      at_top_ = false;
      row = last + 1;
      if (row < g.rows) new_page();
    }
  }

  // Draws rows `first` to `last` in layers: backgrounds, then rules, then cell contents, so that
  // no fill covers a rule or text. The page must have been chosen before the call.
  void draw_table_part(std::size_t index, const Table& table, const TableGeometry& g, const std::vector<double>& col_x,
                       int first, int last, double top) {
    std::vector<double> row_y{top};
    for (int r = first; r <= last; ++r) row_y.push_back(row_y.back() + g.heights[r]);
    // Takes a boundary numbered over the whole table. For rows 4 to 6, boundaries 4 to 7 are valid
    // and map to entries 0 to 3.
    const auto ry = [&](int boundary) { return row_y[boundary - first]; };
    // This reference points into the current page, so no page may be added while the part is
    // drawn.
    auto& out = page().content;
    for (int r = first; r <= last; ++r)
      for (int c = 0; c < g.cols; ++c)
        if (g.looks[r][c].background)
          out.push_back(FillRun{{col_x[c], ry(r), col_x[c + 1] - col_x[c], g.heights[r]}, *g.looks[r][c].background});
    for (const auto& rule : g.rules) {
      if (rule.horizontal) {
        // A row boundary inside this part, or a box edge at the part's cut.
        int boundary = rule.index;
        if (rule.box) {
          // Closes the box on every part it reaches. A box over rows 0 to 9 drawn in a part with
          // rows 4 to 6 gets its top edge at boundary 4 and its bottom edge at 7.
          const int a = std::max(rule.range_r0, first), b = std::min(rule.range_r1, last);
          if (a > b) continue;
          boundary = rule.index == rule.range_r0 ? a : b + 1;
        }
        // A grid rule lying exactly on a cut is drawn twice: boundary 4 closes a part ending with
        // row 3 and also opens the part starting with row 4.
        if (boundary < first || boundary > last + 1) continue;
        out.push_back(LineRun{col_x[rule.from], ry(boundary), col_x[rule.to + 1], ry(boundary), rule.edge.width,
                              rule.edge.color});
      } else {
        // Vertical rules are clipped to the rows of this part and skipped when they share none
        // with it.
        const int a = std::max(rule.from, first), b = std::min(rule.to, last);
        if (a > b) continue;
        out.push_back(LineRun{col_x[rule.index], ry(a), col_x[rule.index], ry(b + 1), rule.edge.width,
                              rule.edge.color});
      }
    }
    for (int r = first; r <= last; ++r) {
      for (int c = 0; c < g.cols; ++c) {
        const CellLook& look = g.looks[r][c];
        const double left = col_x[c] + look.pad_left;
        // Must match the inner width in measure_table, or centred lines would be placed against
        // another width than they were wrapped to.
        const double inner_w = std::max(1.0, col_x[c + 1] - col_x[c] - look.pad_left - look.pad_right);
        const double inner_top = ry(r) + look.pad_top;
        const double inner_h = g.heights[r] - look.pad_top - look.pad_bottom;
        // Gives the top of content `h` points tall. In a row of 30 with padding 3, content of 12
        // starts 0, 6 or 12 points below the inner top for Top, Middle and Bottom.
        const auto top_for = [&](double h) {
          switch (look.valign) {
            case VAlign::Top: return inner_top;
            case VAlign::Middle: return inner_top + (inner_h - h) / 2.0;
            case VAlign::Bottom: break;
          }
          return inner_top + inner_h - h;
        };
        const auto x_for = [&](double w) {
          return look.halign == HAlign::Centre ? left + (inner_w - w) / 2.0 : left;
        };
        std::visit(Overload{
                       [&](const std::string& text) {
                         // The baseline lies one font size, 10 points, below the top of each 12
                         // point line.
                         const TextFont font{look.font, 10.0};
                         const auto lines = plain_lines(text);
                         double y = top_for(plain_height(text));
                         for (const auto& line : lines) {
                           const double w = text_width(line, font, measure_);
                           out.push_back(TextRun{line, font, look.text_color, x_for(w), y + font.size, 0.0, w});
                           y += 12.0;
                         }
                       },
                       [&](const Paragraph& p) {
                         const auto& lines = g.paragraph_lines[r][c];
                         double y = top_for(static_cast<double>(lines.size()) * p.style.leading);
                         for (const auto& line : lines) {
                           // The paragraph's own alignment decides here, not the cell's.
                           double x = left;
                           if (p.style.alignment == HAlign::Centre) x += (inner_w - line.width) / 2.0;
                           out.push_back(TextRun{line.text, p.style.font, p.style.color, x, y + p.style.font.size,
                                                 0.0, line.width});
                           y += p.style.leading;
                         }
                       },
                       [&](const Picture& picture) {
                         out.push_back(ImageRun{picture.image, {x_for(picture.width), top_for(picture.height),
                                                                picture.width, picture.height}});
                       },
                   },
                   table.rows[r][c]);
      }
    }
    // The block covers only this part, so a table cut across pages has one block on each of them.
    page().blocks.push_back({index, {col_x.front(), top, col_x.back() - col_x.front(), row_y.back() - top}});
  }

  PageGeometry geometry_;
  const PageDecoration& decoration_;
  QPaintDevice& measure_;
  std::vector<PageModel> pages_;
  // Distance from the top edge of the page to where the next element starts, in points.
  double y_ = 0.0;
  // True until something on the page uses up space. It drops a paragraph's space before and stops
  // an oversized element from asking for new pages forever.
  bool at_top_ = true;
};

// `k` converts the model's points to the device's units, for positions and pen widths alike; font
// sizes stay in points.
void paint(QPainter& painter, const PagePrimitive& primitive, double k) {
  std::visit(Overload{
                 [&](const TextRun& run) {
                   painter.save();
                   painter.setFont(qfont(run.font));
                   painter.setPen(run.color);
                   // Moving the origin to the start of the baseline makes a rotation turn the text
                   // about that point.
                   painter.translate(run.x * k, run.y * k);
                   // The model counts angles anticlockwise, while QPainter turns clockwise for
                   // positive values.
                   if (run.angle != 0.0) painter.rotate(-run.angle);
                   painter.drawText(QPointF(0.0, 0.0), QString::fromStdString(run.text));
                   painter.restore();
                 },
                 [&](const ImageRun& run) {
                   painter.drawImage(QRectF(run.rect.x * k, run.rect.y * k, run.rect.width * k, run.rect.height * k),
                                     run.image);
                 },
                 [&](const FillRun& run) {
                   painter.fillRect(QRectF(run.rect.x * k, run.rect.y * k, run.rect.width * k, run.rect.height * k),
                                    run.color);
                 },
                 [&](const LineRun& run) {
                   painter.save();
                   // Square caps extend each line by half its width, which fills the corners where
                   // two rules meet.
                   QPen pen(run.color, run.width * k, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
                   painter.setPen(pen);
                   painter.drawLine(QPointF(run.x1 * k, run.y1 * k), QPointF(run.x2 * k, run.y2 * k));
                   painter.restore();
                 },
             },
             primitive);
}

}  // namespace flow_layout

using namespace flow_layout;

// Advance width in points of the text as a single line, without wrapping.
double text_width(const std::string& text, const TextFont& font, QPaintDevice& measure) {
  return QFontMetricsF(qfont(font), &measure).horizontalAdvance(QString::fromStdString(text)) / scale_of(measure);
}

// Keeps pointers to the device and the output list, so both must outlive the canvas.
PageCanvas::PageCanvas(const PageGeometry& geometry, QPaintDevice& measure, std::vector<PagePrimitive>& out)
    : geometry_(geometry), measure_(&measure), out_(&out) {}

void PageCanvas::save_state() { saved_.push_back(state_); }

// A restore without a matching save is ignored.
void PageCanvas::restore_state() {
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

// Each call acts within the space left by the earlier ones: after rotate(90), translate(10, 0)
// moves the origin 10 points up the page.
void PageCanvas::translate(double dx, double dy) { state_.transform.translate(dx, dy); }

// In a y-up space QTransform's positive angle turns anticlockwise.
void PageCanvas::rotate(double degrees) { state_.transform.rotate(degrees); }

void PageCanvas::set_fill_color(const QColor& color) { state_.fill = color; }

void PageCanvas::set_font(const std::string& family, double size) { state_.font = {family, size}; }

// `x` is the middle of the text and `y` its baseline, in the current transformed space. On a page
// 842 points high, a string 40 wide drawn untransformed at (100, 20) becomes a run starting at x
// 80, y 822.
void PageCanvas::draw_centred_string(double x, double y, const std::string& text) {
  const double width = text_width(text, state_.font, *measure_);
  const QPointF start = state_.transform.map(QPointF(x - width / 2.0, y));
  // Mapping a step of one point along the baseline shows its direction on the page, from which the
  // angle follows whatever mix of calls built the transform.
  const QPointF along = state_.transform.map(QPointF(x - width / 2.0 + 1.0, y)) - start;
  const double angle = std::atan2(along.y(), along.x()) * 180.0 / std::numbers::pi;
  // Page model coordinates grow downwards from the top edge.
  out_->push_back(TextRun{text, state_.font, state_.fill, start.x(), geometry_.height - start.y(),
                          std::abs(angle) < 1e-9 ? 0.0 : angle, width});
}

// Returned positions are in points, but line breaks follow the metrics of `measure`, so pass the
// device that will paint the pages.
std::vector<PageModel> layout_story(const Story& story, const PageGeometry& geometry,
                                    const PageDecoration& decoration, QPaintDevice& measure) {
  Flow flow(geometry, decoration, measure);
  flow.place(story);
  return flow.take();
}

// Decoration goes first and so lies beneath the content. Each failure of the writer throws
// std::runtime_error, including one that shows only when the painter ends.
void paint_pages(const std::vector<PageModel>& pages, QPdfWriter& writer) {
  QPainter painter;
  if (!painter.begin(&writer)) throw std::runtime_error("the PDF writer cannot paint");
  painter.setRenderHint(QPainter::LosslessImageRendering, true);
  const double k = scale_of(writer);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The writer already starts on a first page, so a new one is requested only from the second
    // on.
    if (i > 0 && !writer.newPage()) throw std::runtime_error("the PDF writer cannot start a page");
    for (const auto& primitive : pages[i].decoration) paint(painter, primitive, k);
    for (const auto& primitive : pages[i].content) paint(painter, primitive, k);
  }
  if (!painter.end()) throw std::runtime_error("the PDF writer cannot finish the document");
}

// Lays out and paints with one writer and returns the bytes together with the page model and the
// geometry used. `geometry` is a copy: its width and height are replaced by the writer's, while
// its other values stay as given.
PdfDocument write_pdf(const Story& story, PageGeometry geometry, const PageDecoration& decoration,
                      const std::string& title, const pdf::JpegEncoder& jpeg) {
  PdfDocument document;
  QBuffer buffer(&document.bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    // The inner scope destroys the writer before the buffer is closed and its bytes are read.
    QPdfWriter writer(&buffer);
    writer.setTitle(QString::fromStdString(title));
    // Zero margins put the painter's origin at the corner of the sheet, where the page model has
    // its own.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    // The page as the writer records it (whole points).
    const QRect full = writer.pageLayout().fullRectPoints();
    geometry.width = full.width();
    geometry.height = full.height();
    document.geometry = geometry;
    document.pages = layout_story(story, geometry, decoration, writer);
    paint_pages(document.pages, writer);
  }
  buffer.close();
  // Without an encoder the pictures stay lossless in the finished bytes.
  if (jpeg) {
    // Qt either re-compresses a picture at a quality of its own or keeps it
    // lossless; the pictures go in losslessly and are re-stored here, once.
    const auto* data = reinterpret_cast<const std::uint8_t*>(document.bytes.constData());
    const std::vector<std::uint8_t> stored =
        pdf::store_images_as_jpeg({data, static_cast<std::size_t>(document.bytes.size())}, jpeg);
    // `data` points into document.bytes, so these are replaced only once the re-stored document is
    // complete in its own vector.
    document.bytes = QByteArray(reinterpret_cast<const char*>(stored.data()), static_cast<qsizetype>(stored.size()));
  }
  return document;
}

}  // namespace korvel::reports
