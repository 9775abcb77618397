// The MuPDF layer on PDFs written by the tests: drawing records, image lists
// and extraction, text removal and rendering.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "korvel/pdf/document.hpp"
#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::pdf::Document;
using korvel::pdf::DrawingRecord;
using korvel::pdf::MupdfError;
using korvel::pdf::Point;
using korvel::pdf::Rect;
using korvel::testing::Encoded;
using korvel::testing::PdfBuilder;
using korvel::testing::TempDir;

namespace {

// Keeps items in recorded order, so comparing against a vector checks the kind, count and sequence
// of a path's segments at once.
std::vector<std::string> names(const DrawingRecord& d) {
  std::vector<std::string> out;
  for (const auto& item : d.items) out.push_back(item.name);
  return out;
}

// Each pixel depends on its position, so neighbouring pixels differ. The uchar casts wrap modulo
// 256: in a block 40 wide, x = 37 gives 259, stored as 3.
cv::Mat rgb_block(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 7), uchar(y * 5), uchar((x + y) * 3));
  return m;
}

const std::vector<std::uint8_t> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The length test must come first, because std::equal reads as many bytes as the signature has. A
// bare signature with nothing after it is refused too.
bool is_png(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() > 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

}  // namespace

TEST(PdfDocument, DrawingRecordsInPaintingOrder) {
  TempDir dir;
  PdfBuilder pdf;
  // Each of the first seven lines paints one path and must give one record, in this order. The
  // eighth only shows text and must add none.
  pdf.add_page({200, 200,
                "10 20 30 40 re f\n"
                "2 w 10 100 m 110 100 l S\n"
                "10 10 m 50 10 l 50 30 l 10 30 l h f\n"
                "1 w 60 60 m 90 60 l 90 90 l 60 90 l 60 60 l S\n"
                "0.5 w 100 100 m 150 100 l 150 150 l h B\n"
                "120 10 m 130 30 140 30 150 10 c f\n"
                "q 2 0 0 2 0 0 cm 1 w 10 5 m 20 5 l S Q\n"
                "BT /F1 12 Tf 10 150 Td (Hi) Tj ET\n",
                {},
                {}});
  Document doc(dir.write("d.pdf", pdf.bytes()));
  ASSERT_EQ(doc.page_count(), 1);
  EXPECT_EQ(doc.page_bounds(0), (Rect{0, 0, 200, 200}));
  const auto content = doc.page_content(0);
  EXPECT_FALSE(content.has_image_placements);
  const auto& d = content.drawings;
  ASSERT_EQ(d.size(), 7u);

  EXPECT_EQ(d[0].type, "f");
  EXPECT_EQ(names(d[0]), std::vector<std::string>{"re"});
  // The PDF rectangle spans y 20 to 60 from the bottom of a page 200 high, so it becomes 200 - 60
  // = 140 to 200 - 20 = 180.
  EXPECT_EQ(d[0].rect, (Rect{10, 140, 40, 180}));  // y flipped: top left origin
  EXPECT_FALSE(d[0].width);

  EXPECT_EQ(d[1].type, "s");
  EXPECT_EQ(names(d[1]), std::vector<std::string>{"l"});
  EXPECT_EQ(d[1].rect, (Rect{10, 100, 110, 100}));  // no stroke-width expansion
  EXPECT_EQ(d[1].width, 2.0);
  EXPECT_EQ(d[1].items[0].points, (std::vector<Point>{{10, 100}, {110, 100}}));

  EXPECT_EQ(names(d[2]), std::vector<std::string>{"re"});  // three lines closed into a rectangle
  EXPECT_EQ(d[2].rect, (Rect{10, 170, 50, 190}));

  EXPECT_EQ(d[3].type, "s");
  // The path returns to its start by a fourth line instead of h, and is reported as a quad even
  // though its sides are parallel to the axes.
  EXPECT_EQ(names(d[3]), std::vector<std::string>{"qu"});  // four stroked lines back to the start

  EXPECT_EQ(d[4].type, "fs");
  // The content has two l operators, and h supplies the third side. B both fills and strokes,
  // hence the type "fs" together with a width.
  EXPECT_EQ(names(d[4]), (std::vector<std::string>{"l", "l", "l"}));  // the closing line is added
  EXPECT_EQ(d[4].width, 0.5);

  EXPECT_EQ(d[5].type, "f");
  EXPECT_EQ(names(d[5]), std::vector<std::string>{"c"});
  // The curve itself only reaches y = 10 + 0.75 * 20 = 25, which would put the top at 175. The
  // control points at y = 30 put it at 170.
  EXPECT_EQ(d[5].rect, (Rect{120, 170, 150, 190}));  // control points included

  EXPECT_EQ(d[6].width, 2.0);  // line width scaled by the transformation
  // Points are transformed before the flip: (10, 5) becomes (20, 10), then y = 200 - 10 = 190.
  EXPECT_EQ(d[6].rect, (Rect{20, 190, 40, 190}));
}

TEST(PdfDocument, ImageListOncePerXrefAndExtraction) {
  TempDir dir;
  PdfBuilder pdf;
  const Encoded jpeg = korvel::testing::jpeg_bytes(rgb_block(40, 30));
  const int photo = pdf.add_jpeg(jpeg, 40, 30);
  const int samples = pdf.add_rgb(rgb_block(20, 10));
  // The form draws the photo under another resource name, so the page reaches the same object by a
  // third route besides /A and /B.
  const int form = pdf.add_form("q 10 0 0 10 0 0 cm /Inner Do Q", {{"Inner", photo}});
  pdf.add_page({200, 200, "q 40 0 0 30 0 0 cm /A Do Q q 40 0 0 30 50 50 cm /B Do Q /F Do q 20 0 0 10 0 100 cm /S Do Q",
                {{"A", photo}, {"B", photo}, {"F", form}, {"S", samples}},
                {}});
  pdf.add_page({200, 200, "0 0 10 10 re f", {}, {}});
  Document doc(dir.write("i.pdf", pdf.bytes()));

  const auto xrefs = doc.page_image_xrefs(0);
  EXPECT_EQ(std::count(xrefs.begin(), xrefs.end(), photo), 1);
  EXPECT_EQ(std::count(xrefs.begin(), xrefs.end(), samples), 1);
  // Together with the two counts above, this shows that the form's own number is not listed: only
  // the photo and the raw samples are.
  EXPECT_EQ(xrefs.size(), 2u);
  EXPECT_TRUE(doc.page_content(0).has_image_placements);
  EXPECT_TRUE(doc.page_image_xrefs(1).empty());
  EXPECT_FALSE(doc.page_content(1).has_image_placements);

  EXPECT_EQ(doc.extract_image(photo, 1000000), jpeg);  // JPEG streams pass unchanged
  const auto png = doc.extract_image(samples, 1000000);
  ASSERT_TRUE(is_png(png));
  cv::Mat decoded = cv::imdecode(png, cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.size(), cv::Size(20, 10));
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(doc.declared_image_size(samples));
  EXPECT_EQ(doc.declared_image_size(samples)->width, 20);
  // The bound applies to the declared size, before anything is decoded.
  EXPECT_THROW(doc.extract_image(samples, 199), MupdfError);
  // The image declares 20 * 10 = 200 pixels, so a bound equal to that is still accepted while 199
  // is refused.
  EXPECT_NO_THROW(doc.extract_image(samples, 200));
  // A form is an XObject as well, but asking for it as an image must fail rather than return
  // bytes.
  EXPECT_THROW(doc.extract_image(form, 1000000), MupdfError);
}

TEST(PdfDocument, TextRemovalKeepsDrawingsAndRenders) {
  TempDir dir;
  PdfBuilder pdf;
  // A redaction annotation already present in the file. Its rectangle covers the bar and the start
  // of the text, so applying it along with the requested area would damage the bar checked below.
  const int stale = pdf.add_object("<< /Type /Annot /Subtype /Redact /Rect [0 0 100 100] >>");
  pdf.add_page({144, 72, "0 0 0 rg 0 0 20 72 re f BT /F1 40 Tf 60 20 Td (HH) Tj ET", {}, {stale}});
  Document doc(dir.write("t.pdf", pdf.bytes()));

  const auto blocks = doc.text_blocks(0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, 0);
  // Looks at the first of the three samples of each pixel in columns x0 up to but not including
  // x1. The range must not be empty, or the division is 0 / 0.
  auto dark_share = [&](const korvel::pdf::RgbPixels& px, int x0, int x1) {
    int dark = 0, all = 0;
    for (int y = 0; y < px.height; ++y)
      for (int x = x0; x < x1; ++x, ++all) dark += px.samples[std::size_t(y * px.width + x) * 3] < 128;
    return double(dark) / all;
  };
  const auto before = doc.render(0, 1.0);
  EXPECT_EQ(before.width, 144);
  EXPECT_EQ(before.height, 72);
  EXPECT_GT(dark_share(before, 60, 144), 0.05);

  doc.remove_text(0, {blocks[0].bbox});
  EXPECT_TRUE(doc.text_blocks(0).empty());
  // Scale 2 doubles every coordinate: text that began at x = 60 now begins at 120, and the bar 20
  // wide covers columns 0 to 39.
  const auto after = doc.render(0, 2.0);
  EXPECT_EQ(after.width, 288);
  EXPECT_EQ(dark_share(after, 120, 288), 0.0);  // text gone, nothing painted over it
  EXPECT_GT(dark_share(after, 0, 40), 0.95);    // the vector bar stays

  const auto png = doc.encode_png(after);
  ASSERT_TRUE(is_png(png));
  EXPECT_EQ(cv::imdecode(png, cv::IMREAD_COLOR).size(), cv::Size(288, 144));
}

TEST(PdfDocument, TextRemovalOfSeveralBlocks) {
  TempDir dir;
  PdfBuilder pdf;
  pdf.add_page({300, 200,
                "0 0 0 rg 0 0 20 200 re f BT /F1 30 Tf 100 20 Td (Lower) Tj ET BT /F1 30 Tf 150 150 Td (Upper) Tj ET",
                {},
                {}});
  Document doc(dir.write("two.pdf", pdf.bytes()));
  std::vector<Rect> areas;
  // The boxes are gathered before the removal, since afterwards the page no longer has these
  // blocks to ask for.
  for (const auto& block : doc.text_blocks(0)) areas.push_back(block.bbox);
  ASSERT_EQ(areas.size(), 2u);
  doc.remove_text(0, areas);
  const auto px = doc.render(0, 1.0);
  int dark_text = 0, dark_bar = 0;
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const bool dark = px.samples[std::size_t(y * px.width + x) * 3] < 128;
      (x < 20 ? dark_bar : dark_text) += dark;
    }
  EXPECT_EQ(dark_text, 0);
  // At scale 1 the bar fills whole pixels, so all 4000 must be dark. One lost pixel fails the
  // test.
  EXPECT_EQ(dark_bar, 20 * 200);
}

TEST(PdfDocument, OpeningFailuresAndPasswords) {
  TempDir dir;
  EXPECT_THROW(Document(dir.write("x.pdf", std::string("not a pdf at all"))), MupdfError);
  EXPECT_THROW(Document(dir.path() / "missing.pdf"), MupdfError);

  PdfBuilder pdf;
  pdf.add_page({100, 100, "0 0 10 10 re f", {}, {}});
  const auto plain = dir.write("plain.pdf", pdf.bytes());
  korvel::testing::encrypt_pdf(plain, dir.path() / "locked.pdf", "secret", "owner");
  korvel::testing::encrypt_pdf(plain, dir.path() / "open.pdf", "", "owner");
  EXPECT_TRUE(Document(dir.path() / "locked.pdf").needs_password());
  // Kept in a variable, unlike the locked copy, to show that page content can be read straight
  // after opening, with no password step.
  Document open(dir.path() / "open.pdf");
  EXPECT_FALSE(open.needs_password());
  EXPECT_EQ(open.page_content(0).drawings.size(), 1u);
}

TEST(PdfDocument, MemoryLimitRefusesTheCallThatPassesItAndTheDocumentGoesOn) {
  TempDir dir;
  PdfBuilder pdf;
  pdf.add_page({200, 200, korvel::testing::dashed_zigzag(400), {}, {}});
  pdf.add_page({200, 200, "0 0 1 RG 2 w 20 20 m 180 180 l S", {}, {}});
  pdf.add_page({200, 200, korvel::testing::filled_squares(20000), {}, {}});  // 40,000 items: 10 MB recorded
  const auto path = dir.write("m.pdf", pdf.bytes());
  const std::size_t limit = std::size_t{8} << 20;

  Document limited(path, limit);
  // The second page has the same size and renders at this scale under the same limit further down,
  // so the zigzag's content is what passes the limit, not the size of the bitmap.
  EXPECT_THROW(limited.render(0, 300.0 / 72.0), korvel::pdf::OutOfMemory);
  // A refused call must not leave its failed request counted, or later calls on this document
  // would be refused as well.
  EXPECT_LE(limited.memory_in_use(), limit);
  EXPECT_THROW(limited.page_content(2), korvel::pdf::OutOfMemory);
  std::size_t held = 0;
  {
    // Recorded drawings stay charged while they are held.
    const auto content = limited.page_content(1);
    EXPECT_EQ(content.drawings.size(), 1u);
    // Read while the content is alive, because leaving the block destroys it and returns its
    // charge.
    held = limited.memory_in_use();
  }
  // One drawing with one line item is charged as two records. Exact equality shows that releasing
  // the content gives back those two and nothing else.
  EXPECT_EQ(limited.memory_in_use(), held - 2 * korvel::pdf::kRecordedItemBytes);
  const auto light = limited.render(1, 300.0 / 72.0);

  // Without the limit every call succeeds, and the page that fitted renders alike.
  Document free(path);
  EXPECT_NO_THROW(free.render(0, 300.0 / 72.0));
  EXPECT_EQ(free.page_content(2).drawings.size(), 20000u);
  const auto same = free.render(1, 300.0 / 72.0);
  EXPECT_EQ(light.width, same.width);
  EXPECT_EQ(light.samples, same.samples);
}
