#pragma once
// A small flowing layout for the PDF report: paragraphs, spacers, tables,
// pictures and page breaks flow down one content frame per page and continue
// on the next page when the frame is full.
//
// Two steps, so that the result can be inspected before anything is drawn:
//   layout_story(story, geometry, decoration, measure) -> pages
//     A pure page model: every text line, picture, fill and rule with its place
//     in points (y grows downwards from the page's top edge), plus which story
//     element each placed block came from. Text is measured on `measure` (use
//     the PDF writer itself, at its 1200 dpi: coarse devices round glyph
//     advances and measure lines too wide).
//   paint_pages(pages, writer) draws that model into a QPdfWriter, pictures
//     without lossy re-compression.
// write_pdf() does both into memory and returns the model with the bytes; it
// can then store the pictures as JPEG files of their pixels.
//
// Rules of the flow:
//   * The space before an element is dropped at the top of a frame.
//   * Paragraphs split between lines (unless their style keeps them together),
//     tables between rows; pictures and single rows never split. Something that fits no page at all is placed at the top
//     of a fresh page and overflows it, rather than looping.
//   * A paragraph that keeps with next stands on the page of the start of the
//     element after it; a run of such paragraphs stays with the first element
//     after the run, unless the whole lot would not fit a fresh page either.
//   * A page break on a page with no content yet is ignored: no blank pages.
//   * Lines break where Unicode's line breaking rules allow (at spaces and
//     between CJK characters, never inside a number such as "80.6%", a size
//     such as "1032×872", a coordinate such as "(39,466)" or a Latin word);
//     LineBreaking::Cjk adds the CJK punctuation rules (no closing mark starts
//     a line, no opening mark ends one). Only a run without any break
//     opportunity that is wider than the line is split, so no text runs off
//     the frame.
//   * The decoration callback runs when a page starts, before its content is
//     placed; what it draws lies beneath the content.
//
// Needs a QGuiApplication. Everything runs on the caller's thread; a story and
// its pictures are not changed. Errors: std::invalid_argument for a malformed
// table (rows of the wrong length, no columns); std::runtime_error when the PDF
// writer cannot paint.
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QTransform>

#include "korvel/pdf/jpeg_images.hpp"

class QPaintDevice;
class QPdfWriter;

namespace korvel::reports {

inline constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double mm(double millimetres) { return millimetres * kPointsPerMm; }

enum class HAlign { Left, Centre };
enum class VAlign { Top, Middle, Bottom };
enum class LineBreaking { Words, Cjk };

// A font by family name (an alias bound with QFont substitution will do) and
// size in points.
struct TextFont {
  std::string family = "Helvetica";
  double size = 10.0;
  friend bool operator==(const TextFont&, const TextFont&) = default;
};

struct ParagraphStyle {
  std::string name;
  TextFont font;
  double leading = 12.0;  // baseline to baseline, points
  QColor color = QColor(0, 0, 0);
  HAlign alignment = HAlign::Left;
  double space_before = 0.0;
  double space_after = 0.0;
  bool keep_with_next = false;
  LineBreaking breaking = LineBreaking::Words;
  // Never split between pages: the whole paragraph moves to the next page
  // when it does not fit the rest of this one (unless no page holds it).
  bool keep_together = false;
};

// Plain text: no markup; line ends and tabs count as spaces.
struct Paragraph {
  std::string text;
  ParagraphStyle style;
};

struct Spacer {
  double width = 1.0;
  double height = 0.0;
};

// A picture and the size it is drawn at, in points. The pixels are embedded as
// they are (the drawn size does not resample them).
struct Picture {
  QImage image;
  double width = 0.0;
  double height = 0.0;
};

struct PageBreak {};

// Cells (col0, row0) to (col1, row1), both inclusive; negative indices count
// from the end (-1 is the last).
struct CellRange {
  int col0 = 0;
  int row0 = 0;
  int col1 = -1;
  int row1 = -1;
};

namespace table_style {
struct Font {  // plain text cells of the range
  CellRange cells;
  std::string family;
};
struct Background {
  CellRange cells;
  QColor color;
};
struct TextColor {  // plain text cells of the range
  CellRange cells;
  QColor color;
};
struct Grid {  // every edge of every cell of the range
  CellRange cells;
  double width = 0.5;
  QColor color;
};
struct Box {  // the outer edges of the range only
  CellRange cells;
  double width = 0.5;
  QColor color;
};
struct Vertical {
  CellRange cells;
  VAlign align = VAlign::Middle;
};
struct Horizontal {
  CellRange cells;
  HAlign align = HAlign::Left;
};
struct Padding {  // all four sides
  CellRange cells;
  double points = 0.0;
};
}  // namespace table_style

using TableCommand = std::variant<table_style::Font, table_style::Background, table_style::TextColor,
                                  table_style::Grid, table_style::Box, table_style::Vertical,
                                  table_style::Horizontal, table_style::Padding>;

// Plain text in a cell is set at 10 pt on a 12 pt leading, black, in Helvetica
// unless a command says otherwise, one line per "\n"; cells start bottom-left
// aligned with 6 pt side and 3 pt top and bottom padding. Commands apply in
// order, later ones over earlier ones.
using Cell = std::variant<std::string, Paragraph, Picture>;

struct Table {
  std::vector<double> col_widths;  // points
  std::vector<std::vector<Cell>> rows;
  std::vector<TableCommand> style;
};

using Element = std::variant<Paragraph, Spacer, Table, Picture, PageBreak>;
using Story = std::vector<Element>;

// ---- page model -------------------------------------------------------------

struct RectF {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
};

// One line of text from its baseline's start, turned `angle` degrees
// anticlockwise about that point; `width` is its advance.
struct TextRun {
  std::string text;
  TextFont font;
  QColor color;
  double x = 0.0;
  double y = 0.0;
  double angle = 0.0;
  double width = 0.0;
};

struct ImageRun {
  QImage image;
  RectF rect;
};

struct FillRun {
  RectF rect;
  QColor color;
};

struct LineRun {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  double width = 0.0;
  QColor color;
};

using PagePrimitive = std::variant<TextRun, ImageRun, FillRun, LineRun>;

// Where a story element, or the part of it on this page, was placed.
struct PlacedBlock {
  std::size_t element = 0;
  RectF box;
};

struct PageModel {
  int number = 1;                          // counted from 1
  std::vector<PagePrimitive> decoration;   // painted first, beneath the content
  std::vector<PagePrimitive> content;      // in painting order
  std::vector<PlacedBlock> blocks;         // in story order
};

// The page and its one content frame, in points.
struct PageGeometry {
  double width = 595.28;
  double height = 841.89;
  double left = mm(15);
  double right = mm(15);
  double top = mm(16);
  double bottom = mm(16);
  double padding = 6.0;

  double frame_left() const { return left + padding; }
  double frame_width() const { return width - left - right - 2.0 * padding; }
  double frame_top() const { return top + padding; }
  double frame_bottom() const { return height - bottom - padding; }
};

// The drawing surface handed to the page decoration, in PDF's own terms: the
// origin at the page's lower-left corner, y growing upwards, rotation in
// degrees anticlockwise. It records what is drawn as primitives of the page.
class PageCanvas {
 public:
  PageCanvas(const PageGeometry& geometry, QPaintDevice& measure, std::vector<PagePrimitive>& out);

  void save_state();
  void restore_state();  // a restore without a save is ignored
  void translate(double dx, double dy);
  void rotate(double degrees);
  void set_fill_color(const QColor& color);
  void set_font(const std::string& family, double size);
  // `text` centred on x along its baseline, which passes through (x, y).
  void draw_centred_string(double x, double y, const std::string& text);

  const PageGeometry& geometry() const { return geometry_; }

 private:
  struct State {
    QTransform transform;
    QColor fill = QColor(0, 0, 0);
    TextFont font;
  };
  PageGeometry geometry_;
  QPaintDevice* measure_;
  std::vector<PagePrimitive>* out_;
  State state_;
  std::vector<State> saved_;
};

// Called once when a page starts, with its number counted from 1.
using PageDecoration = std::function<void(PageCanvas& canvas, int page_number)>;

std::vector<PageModel> layout_story(const Story& story, const PageGeometry& geometry,
                                    const PageDecoration& decoration, QPaintDevice& measure);

// Draws the pages into `writer`, whose page must be `geometry`'s size with no
// margins; one writer page per model page.
void paint_pages(const std::vector<PageModel>& pages, QPdfWriter& writer);

struct PdfDocument {
  PageGeometry geometry;
  std::vector<PageModel> pages;
  QByteArray bytes;
};

// Lays out and paints `story` on A4 pages into a PDF held in memory, with the
// document title `title`. The geometry's page size is the writer's A4 page.
// Pictures are embedded losslessly, or, given `jpeg`, each as the JPEG that
// `jpeg` makes of its pixels (gray pictures may reach it with one component).
PdfDocument write_pdf(const Story& story, PageGeometry geometry, const PageDecoration& decoration,
                      const std::string& title, const pdf::JpegEncoder& jpeg = {});

// The width of `text` in `font`, in points, as measured on `measure`.
double text_width(const std::string& text, const TextFont& font, QPaintDevice& measure);

}  // namespace korvel::reports
