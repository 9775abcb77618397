// The flow layout's page model on small synthetic stories: page breaks,
// keep-with-next runs, space at the top of a frame, split paragraphs and
// tables, line widths, and the decoration of every page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QPdfWriter>

#include "korvel/reports/flow_layout.hpp"
#include "korvel/reports/report_generator_pdf.hpp"
#include "support/pdf_inspection.hpp"

namespace korvel::reports {
namespace {

// Positions are floating-point sums of point sizes; a millionth of a point absorbs the rounding.
constexpr double kEps = 1e-6;

// Lays out stories and inspects the resulting page model, in points, with y growing downwards.
// Tests address story elements by their index from 0, with spacers and page breaks counted too.
class FlowLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_.open(QIODevice::WriteOnly);
    writer_ = std::make_unique<QPdfWriter>(&buffer_);
    font_ = report_generator::_font();
    ASSERT_EQ(font_, "KorvelChinese") << "the tests need a Chinese font";
    // A body line takes 15 pt, with 6 pt before the paragraph and none after. The tests add these
    // numbers up by hand, so a change here must be carried into them.
    body_ = {"body", {font_, 9.5}, 15.0, QColor(0, 0, 0), HAlign::Left, 6.0, 0.0, false, LineBreaking::Cjk};
    heading_ = {"heading", {font_, 14.0}, 18.0, QColor(0, 0, 0), HAlign::Left, 12.0, 8.0, true, LineBreaking::Words};
  }

  std::vector<PageModel> layout(const Story& story, const PageDecoration& decoration = {}) {
    return layout_story(story, geometry_, decoration, *writer_);
  }

  static Picture picture(double width, double height) {
    // Four pixels a side are enough, since the size on the page comes from the given width and
    // height.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    return {image, width, height};
  }

  // Pages on which story element `element` has a block.
  static std::vector<int> pages_of(const std::vector<PageModel>& pages, std::size_t element) {
    // An element may have several blocks on a page; comparing with the last number found lists
    // each page once. A paragraph running from page 1 to page 2 gives {1, 2}.
    std::vector<int> found;
    for (const auto& page : pages)
      for (const auto& block : page.blocks)
        if (block.element == element && (found.empty() || found.back() != page.number)) found.push_back(page.number);
    return found;
  }

  // The pointers lead into page.content, so callers must keep the page model in a variable while
  // they use them.
  static std::vector<const TextRun*> texts(const PageModel& page) {
    std::vector<const TextRun*> runs;
    for (const auto& p : page.content)
      if (const auto* t = std::get_if<TextRun>(&p)) runs.push_back(t);
    return runs;
  }

  // The buffer points at bytes_ and the writer at the buffer. Members are destroyed in reverse
  // order, so the writer goes first and the bytes last.
  QByteArray bytes_;
  QBuffer buffer_{&bytes_};
  std::unique_ptr<QPdfWriter> writer_;
  PageGeometry geometry_;
  std::string font_;
  ParagraphStyle body_, heading_;
};

TEST_F(FlowLayout, KeepWithNextRunMovesWithTheElementAfterIt) {
  const double frame = geometry_.frame_bottom() - geometry_.frame_top();
  // 500 pt used: a heading, a section heading and a 300 pt picture no longer fit.
  ParagraphStyle section = heading_;
  section.font.size = 10.0;
  section.leading = 13.0;
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep with next" : "no keeping");
    // Each round works on copies, so the flag does not leak into the fixture's styles.
    ParagraphStyle h = heading_, s = section;
    h.keep_with_next = s.keep_with_next = keep;
    // Spacer 0, heading 1, section heading 2, picture 3, text 4. The picture lands on page 2 in
    // both rounds; the flag decides only whether the two headings go with it.
    const Story story = {Spacer{1, 500}, Paragraph{"R001 · 核验 1", h}, Paragraph{"整体定位", s},
                         picture(400, 300), Paragraph{"说明", body_}};
    const auto pages = layout(story);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages_of(pages, 3), std::vector<int>{2});
    if (keep) {
      EXPECT_EQ(pages_of(pages, 1), std::vector<int>{2});
      EXPECT_EQ(pages_of(pages, 2), std::vector<int>{2});
      // The heading heads the new frame: its space before is dropped there.
      EXPECT_NEAR(pages[1].blocks.front().box.y, geometry_.frame_top(), kEps);
    } else {
      EXPECT_EQ(pages_of(pages, 1), std::vector<int>{1});
      EXPECT_EQ(pages_of(pages, 2), std::vector<int>{1});
    }
  }
  // A run that would not fit a fresh page either stays where it is.
  const Story huge = {Spacer{1, 500}, Paragraph{"标题", heading_}, picture(400, frame + 10)};
  // The picture is 10 pt taller than the frame, so no move could bring it onto one page with its
  // heading.
  EXPECT_EQ(pages_of(layout(huge), 1), std::vector<int>{1});
}

TEST_F(FlowLayout, PageBreaksStartPagesButNeverBlankOnes) {
  // The break at 0 comes before any content and starts nothing, and the pair at 2 and 3 acts as
  // one. The picture needs a whole frame, so it cannot share page 2 with the paragraph at 4 and
  // takes page 3, which leaves page 4 for the last paragraph.
  const Story story = {PageBreak{}, Paragraph{"一", body_}, PageBreak{}, PageBreak{}, Paragraph{"二", body_},
                       picture(100, geometry_.frame_bottom() - geometry_.frame_top()), PageBreak{},
                       Paragraph{"三", body_}};
  const auto pages = layout(story);
  // The picture fills page 3 exactly: the break after it starts no empty page.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages_of(pages, 1), std::vector<int>{1});
  EXPECT_EQ(pages_of(pages, 4), std::vector<int>{2});
  EXPECT_EQ(pages_of(pages, 5), std::vector<int>{3});
  EXPECT_EQ(pages_of(pages, 7), std::vector<int>{4});
  for (const auto& page : pages) EXPECT_FALSE(page.blocks.empty()) << "page " << page.number;
}

TEST_F(FlowLayout, SpaceBeforeCountsBelowOtherContentOnly) {
  const Story story = {Paragraph{"第一段", body_}, Paragraph{"第二段", body_}};
  const auto pages = layout(story);
  ASSERT_EQ(pages[0].blocks.size(), 2u);
  // At the top of the frame the 6 pt before the paragraph are dropped.
  EXPECT_NEAR(pages[0].blocks[0].box.y, geometry_.frame_top(), kEps);
  // One line of 15 pt and the 6 pt before the second paragraph put its box 21 pt down; the space
  // lies outside the box.
  EXPECT_NEAR(pages[0].blocks[1].box.y, geometry_.frame_top() + 15.0 + 6.0, kEps);
  // The first baseline lies one font size below the top of the line.
  EXPECT_NEAR(texts(pages[0])[0]->y, geometry_.frame_top() + 9.5, kEps);
}

TEST_F(FlowLayout, LongParagraphSplitsAcrossPagesWithoutLosingText) {
  std::string text;
  // The running number makes each piece different, so a lost or repeated line shows up in the
  // joined text.
  for (int i = 0; i < 400; ++i) text += "图像区域重复核验" + std::to_string(i) + "，";
  const Story story = {Spacer{1, 600}, Paragraph{text, body_}};
  const auto pages = layout(story);
  ASSERT_GE(pages.size(), 2u);
  std::string joined;
  std::size_t lines = 0;
  for (const auto& page : pages) {
    for (const TextRun* run : texts(page)) {
      joined += run->text;
      ++lines;
      // The slack of 0.01 pt allows for rounding in measured text widths.
      EXPECT_LE(run->x + run->width, geometry_.frame_left() + geometry_.frame_width() + 0.01);
      EXPECT_LE(run->y, geometry_.frame_bottom() + kEps);
    }
  }
  EXPECT_EQ(joined, text) << "lines break between characters, none lost or repeated";
  for (const auto& page : pages)
    for (const TextRun* run : texts(page)) EXPECT_NE(run->text.rfind("，", 0), 0u) << "a comma starts a line";
  // Page 1 is filled to the last whole line below the spacer.
  const auto first = texts(pages[0]);
  // The spacer and the 6 pt before the paragraph come off, and the cast below drops the part line.
  // With 100 pt of room, 100 / 15 = 6.67 would mean 6 lines.
  const double room = geometry_.frame_bottom() - geometry_.frame_top() - 600 - 6.0;
  EXPECT_EQ(first.size(), static_cast<std::size_t>(room / 15.0));
  EXPECT_GT(lines, first.size());
}

TEST_F(FlowLayout, KeptTogetherParagraphMovesWholeToTheNextPage) {
  // Three lines of text; room below the spacer for two of them.
  std::string text;
  // 65 pairs make 130 full-width characters of 9.5 pt, or 1235 pt of text in a row.
  for (int i = 0; i < 65; ++i) text += "复核";
  ParagraphStyle together = body_;
  together.keep_together = true;
  const double room = geometry_.frame_bottom() - geometry_.frame_top();
  // Leaves 37 pt: 6 before the paragraph, two lines of 15 and 1 to spare. A third line would need
  // 51.
  const double spacer = room - 6.0 - 2 * 15.0 - 1.0;
  const auto plain = layout({Spacer{1, spacer}, Paragraph{text, body_}});
  // The setup is proved first: if the plain paragraph did not split here, the kept one would show
  // nothing.
  ASSERT_EQ(pages_of(plain, 1), (std::vector<int>{1, 2})) << "the plain paragraph splits";
  ASSERT_EQ(texts(plain[0]).size(), 2u);
  const std::size_t lines = texts(plain[0]).size() + texts(plain[1]).size();
  ASSERT_GE(lines, 3u);
  const auto kept = layout({Spacer{1, spacer}, Paragraph{text, together}});
  EXPECT_EQ(pages_of(kept, 1), (std::vector<int>{2}));
  ASSERT_EQ(kept.size(), 2u);
  // The line count comes from the split layout, so this shows that the whole paragraph arrived on
  // page 2.
  EXPECT_EQ(texts(kept[1]).size(), lines);
  EXPECT_NEAR(kept[1].blocks.front().box.y, geometry_.frame_top(), kEps) << "no space before at the top";
  // Where it fits, or where no page could hold it, it is placed as before.
  const auto fits = layout({Spacer{1, 100}, Paragraph{text, together}});
  EXPECT_EQ(pages_of(fits, 1), (std::vector<int>{1}));
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "复核";
  const auto longer = layout({Spacer{1, 100}, Paragraph{long_text, together}});
  EXPECT_EQ(pages_of(longer, 1).front(), 1) << "taller than a page: it starts where it stands";
}

TEST_F(FlowLayout, OverlongWordsBreakInsteadOfRunningOffTheFrame) {
  // This style breaks lines at spaces. The first text offers none until after 300 letters and the
  // second has none at all, so the layout has to fall back to breaking inside a word.
  const Story story = {Paragraph{std::string(300, 'W') + " 短", heading_},
                       Paragraph{"中文标题没有空格也不会超出版心" + std::string(60, 'x'), heading_}};
  const auto pages = layout(story);
  for (const TextRun* run : texts(pages[0]))
    EXPECT_LE(run->x + run->width, geometry_.frame_left() + geometry_.frame_width() + 0.01) << run->text;
  // Two unbroken paragraphs would give two lines, so a third shows that a break took place.
  EXPECT_GT(texts(pages[0]).size(), 2u);
}

TEST_F(FlowLayout, LinesNeverSplitNumbersSizesCoordinatesOrWords) {
  // The tokens join digits, signs, brackets, points and letters, places where breaking between any
  // two characters would cut them.
  const std::vector<std::string> tokens = {"1032×872", "(39,466)", "(493,829)", "0.00px", "80.6%", "-12.5",
                                           "RANSAC", "pHash", "feature", "2560", "18.03%"};
  const auto occurrences = [](const std::string& text, const std::string& token) {
    // Positions are byte offsets, and so are the line ends below, which makes them comparable
    // although the text is UTF-8.
    std::vector<std::size_t> found;
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) found.push_back(at);
    return found;
  };
  // Shifting the text one character at a time moves every token over the
  // line ends in turn.
  for (int shift = 0; shift < 24; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    std::string text;
    // Each added character is 9.5 pt wide, so the 24 rounds move the tokens by 0 to 218.5 pt.
    for (int i = 0; i < shift; ++i) text += "图";
    for (int round = 0; round < 3; ++round)
      for (const auto& token : tokens) text += "区域" + token + "（重复）";
    const auto pages = layout({Paragraph{text, body_}});
    ASSERT_EQ(pages.size(), 1u);
    std::string joined;
    std::vector<std::size_t> line_ends;
    for (const TextRun* run : texts(pages[0])) {
      EXPECT_LE(run->x + run->width, geometry_.frame_left() + geometry_.frame_width() + 0.01);
      // Full-width brackets stay with their content: an opening one may not end a line, and a
      // closing one may not start it.
      EXPECT_FALSE(run->text.ends_with("（")) << run->text;
      EXPECT_FALSE(run->text.starts_with("）")) << run->text;
      joined += run->text;
      line_ends.push_back(joined.size());
    }
    // Offsets taken in joined apply to text only if the two are equal, hence an assertion before
    // any token is looked up.
    ASSERT_EQ(joined, text);
    ASSERT_GT(line_ends.size(), 2u);
    for (const auto& token : tokens) {
      for (const std::size_t at : occurrences(text, token)) {
        // Only a line end strictly inside a token is a split. For 2560 at offset 30, an end at 32
        // fails, while 30 and 34 lie on its edges and are allowed.
        for (const std::size_t end : line_ends) EXPECT_FALSE(at < end && end < at + token.size()) << token;
      }
    }
  }
  // Chinese text still fills its lines, breaking between characters.
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "图像区域重复核验";
  const auto pages = layout({Paragraph{chinese, body_}});
  const auto lines = texts(pages[0]);
  ASSERT_GT(lines.size(), 2u);
  // The last line may be short and is left out. The others must come within two characters, 19 pt,
  // of the full width.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_GT(lines[i]->width, geometry_.frame_width() - 2 * 9.5);
  // A run without any break opportunity wider than the line is the one thing split.
  const std::string digits(400, '7');
  std::string rejoined;
  const auto digit_pages = layout({Paragraph{digits, body_}});
  for (const TextRun* run : texts(digit_pages[0])) {
    EXPECT_LE(run->x + run->width, geometry_.frame_left() + geometry_.frame_width() + 0.01);
    rejoined += run->text;
  }
  EXPECT_EQ(rejoined, digits);
  // Read back from the written PDF, every token stands whole on one line.
  std::string text = "图图图";
  for (int round = 0; round < 4; ++round)
    for (const auto& token : tokens) text += "区域" + token + "重复";
  const PdfDocument document = write_pdf({Paragraph{text, body_}}, geometry_, {}, "t");
  const std::filesystem::path out = std::filesystem::path(::testing::TempDir()) / "line-breaks.pdf";
  // The unnamed stream closes with the statement, so the file is complete before it is inspected.
  std::ofstream(out, std::ios::binary).write(document.bytes.constData(), document.bytes.size());
  const auto pdf = korvel::testing::inspect_pdf(out, false);
  ASSERT_EQ(pdf.pages.size(), 1u);
  ASSERT_GT(pdf.pages[0].lines.size(), 2u);
  for (const auto& token : tokens) {
    // A token cut by a line end is found on neither line, so the count would fall below that of
    // the source text.
    std::size_t read_back = 0;
    for (const auto& line : pdf.pages[0].lines) read_back += occurrences(line.text, token).size();
    EXPECT_EQ(read_back, occurrences(text, token).size()) << token;
  }
}

TEST_F(FlowLayout, TablesDrawGridsBoxesAndSplitBetweenRows) {
  const auto lines_of = [](const PageModel& page) {
    std::vector<LineRun> lines;
    for (const auto& p : page.content)
      if (const auto* l = std::get_if<LineRun>(&p)) lines.push_back(*l);
    return lines;
  };
  Table grid{{100, 100, 100}, {{std::string("a"), std::string("b"), std::string("c")},
                               {std::string("1"), std::string("2"), std::string("3")}},
             {table_style::Grid{{0, 0, -1, -1}, 0.5, QColor(1, 2, 3)}}};
  // In a style range -1 stands for the last column or row: {0, 0, -1, -1} covers the whole table,
  // and {0, 0, -1, 0} only its first row.
  Table box{{mm(88), mm(88)}, {{picture(100, 50), picture(100, 50)}, {Paragraph{"A", body_}, Paragraph{"B", body_}}},
            {table_style::Box{{0, 0, -1, -1}, 0.6, QColor(4, 5, 6)},
             table_style::Horizontal{{0, 0, -1, 0}, HAlign::Centre}, table_style::Padding{{0, 0, -1, -1}, 5}}};
  auto pages = layout({grid, box});
  ASSERT_EQ(pages.size(), 1u);
  const auto lines = lines_of(pages[0]);
  // Grid: 3 row boundaries and 4 column boundaries; box: 4 outer edges.
  ASSERT_EQ(lines.size(), 7u + 4u);
  const RectF grid_box = pages[0].blocks[0].box;
  const RectF box_box = pages[0].blocks[1].box;
  const double centre = geometry_.frame_left() + geometry_.frame_width() / 2;
  EXPECT_NEAR(grid_box.x + grid_box.width / 2, centre, kEps);
  EXPECT_NEAR(box_box.x + box_box.width / 2, centre, kEps) << "wider than the frame, still centred";
  EXPECT_GT(box_box.width, geometry_.frame_width());
  // Lines come in story order: the first 7 belong to the grid, and the 4 from index 7 on to the
  // box.
  for (std::size_t i = 7; i < lines.size(); ++i) {
    const LineRun& l = lines[i];
    const bool outer = (l.y1 == l.y2 && (std::abs(l.y1 - box_box.y) < kEps || std::abs(l.y1 - box_box.bottom()) < kEps)) ||
                       (l.x1 == l.x2 && (std::abs(l.x1 - box_box.x) < kEps || std::abs(l.x1 - box_box.right()) < kEps));
    EXPECT_TRUE(outer) << "a box has no inner lines";
  }
  // Row 1 is 50 + 10 high; the picture is centred in its 88 mm cell.
  const auto* image = std::get_if<ImageRun>(&pages[0].content[7 + 6 + 4]);
  ASSERT_NE(image, nullptr);
  // The picture is 100 pt wide, so its middle lies 50 pt from its left edge and has to meet the
  // middle of the first column.
  EXPECT_NEAR(image->rect.x + 50, box_box.x + mm(44), kEps);

  // Low on a page, the table continues on the next one between rows, each part boxed.
  pages = layout({Spacer{1, geometry_.frame_bottom() - geometry_.frame_top() - 70}, box});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages_of(pages, 1), (std::vector<int>{1, 2}));
  EXPECT_EQ(lines_of(pages[0]).size(), 4u);
  EXPECT_EQ(lines_of(pages[1]).size(), 4u);
  EXPECT_NEAR(pages[0].blocks.back().box.height, 60.0, kEps);
}

TEST_F(FlowLayout, DecorationStartsEveryPageWithItsNumber) {
  std::vector<int> calls;
  // The first string is drawn in a moved and turned state with a larger font, the second after the
  // restore, so any setting that leaks shows in the second.
  const PageDecoration decoration = [&](PageCanvas& canvas, int page) {
    calls.push_back(page);
    canvas.save_state();
    canvas.translate(100, 200);
    canvas.rotate(90);
    canvas.set_font("Helvetica", 20);
    canvas.draw_centred_string(0, 0, "up");
    canvas.restore_state();
    canvas.draw_centred_string(300, 10, "第 " + std::to_string(page) + " 页");
  };
  const auto pages = layout({Paragraph{"一", body_}, PageBreak{}, Paragraph{"二", body_}, PageBreak{},
                             Paragraph{"三", body_}},
                            decoration);
  ASSERT_EQ(pages.size(), 3u);
  // Each page calls the decoration once, in page order.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  for (const auto& page : pages) {
    ASSERT_EQ(page.decoration.size(), 2u);
    const auto& up = std::get<TextRun>(page.decoration[0]);
    EXPECT_NEAR(up.angle, 90.0, 1e-9);
    // Centred on the turned baseline: it starts half its width below (100, 200) in PDF terms.
    EXPECT_NEAR(up.x, 100.0, 1e-9);
    // PDF counts y from the bottom and the model from the top, so 200 becomes height - 200. Turned
    // by 90 degrees the baseline runs upwards; its start is half the width lower, which in the
    // model is a larger y.
    EXPECT_NEAR(up.y, geometry_.height - 200.0 + up.width / 2, 1e-9);
    const auto& footer = std::get<TextRun>(page.decoration[1]);
    EXPECT_EQ(footer.text, "第 " + std::to_string(page.number) + " 页");
    // The 20 pt font was set inside the saved state; Helvetica at 10 pt is what the canvas had
    // before.
    EXPECT_EQ(footer.font, (TextFont{"Helvetica", 10.0})) << "the restore undid the font";
    EXPECT_NEAR(footer.x + footer.width / 2, 300.0, 1e-9);
    EXPECT_NEAR(footer.y, geometry_.height - 10.0, 1e-9);
  }
}

TEST_F(FlowLayout, MalformedTablesAreRefused) {
  // A table without columns and rows is refused when it is laid out, not when it is built.
  EXPECT_THROW(layout({Table{{}, {}, {}}}), std::invalid_argument);
  // Two column widths but a row of one cell: the number of cells has to match the number of
  // columns.
  EXPECT_THROW(layout({Table{{10, 10}, {{std::string("a")}}, {}}}), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::reports
