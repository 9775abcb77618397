// PDF extraction over documents written by the tests.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/loader.hpp"
#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::ItemPtr;
using korvel::PixelSize;
using korvel::input::InputError;
using korvel::input::loader::_id;
using korvel::input::loader::_load_pdf;
using korvel::testing::Encoded;
using korvel::testing::PdfBuilder;
using korvel::testing::TempDir;

namespace {

cv::Mat photo(int width, int height, int seed = 0) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 3 + seed), uchar(y * 2), uchar((x ^ y) + seed * 7));
  return m;
}
Encoded jpeg(int width, int height, int seed = 0) { return korvel::testing::jpeg_bytes(photo(width, height, seed)); }

PdfBuilder::Page page(double w, double h, std::string content, std::vector<std::pair<std::string, int>> xobjects = {}) {
  return {w, h, std::move(content), std::move(xobjects), {}};
}

// Draws each named image in a 10 x 10 square of its own.
std::string draw_all(const std::vector<std::pair<std::string, int>>& xobjects) {
  std::string s;
  for (std::size_t i = 0; i < xobjects.size(); ++i)
    s += "q 10 0 0 10 " + std::to_string(12 * i) + " 0 cm /" + xobjects[i].first + " Do Q\n";
  return s;
}

std::vector<std::string> names_of(const std::vector<ItemPtr>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->display_name());
  return names;
}

std::string error_of(const std::function<void()>& call, bool* has_cause = nullptr) {
  try {
    call();
  } catch (const InputError& e) {
    if (has_cause) *has_cause = bool(e.cause());
    return e.what();
  }
  return "no error";
}

cv::Mat decode(const ItemPtr& item) { return cv::imdecode(*item->image_bytes(), cv::IMREAD_COLOR); }

// Glyph outlines: `rows` rows of 30 small filled rectangles, widths cycling
// through 20 sizes, bottom edges at 200 + 14 r from the top of a page `height` high.
std::string glyph_rows(int rows, double height) {
  std::string s = "0 0 0 rg\n";
  int n = 0;
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < 30; ++i, ++n) {
      const double w = 4.0 + 0.25 * (n % 20);
      s += std::to_string(40 + 10 * i) + " " + std::to_string(height - (200 + 14 * r)) + " " + std::to_string(w) +
           " 7 re f\n";
    }
  return s;
}

// Horizontal stroked rules 10 points from the top and from the bottom.
std::string page_rules(double w, double h) {
  return "0.5 w 20 " + std::to_string(h - 10) + " m " + std::to_string(w - 20) + " " + std::to_string(h - 10) +
         " l S 20 10 m " + std::to_string(w - 20) + " 10 l S\n";
}
const std::string kText = "BT /F1 12 Tf 30 100 Td (Some words) Tj ET\n";

}  // namespace

TEST(LoadPdf, EmbeddedImagesPerPage) {
  TempDir dir;
  PdfBuilder pdf;
  // Page 1: the size rule and the numbering of kept images and list entries.
  const Encoded kept_a = jpeg(128, 235), kept_b = jpeg(174, 174);
  std::vector<std::pair<std::string, int>> sizes = {{"Im1", pdf.add_jpeg(jpeg(128, 234), 128, 234)},
                                                    {"Im2", pdf.add_jpeg(kept_a, 128, 235)},
                                                    {"Im3", pdf.add_jpeg(jpeg(173, 173), 173, 173)},
                                                    {"Im4", pdf.add_jpeg(kept_b, 174, 174)},
                                                    {"Im5", pdf.add_jpeg(jpeg(127, 1000), 127, 1000)}};
  pdf.add_page(page(72, 144, draw_all(sizes), sizes));
  // Page 2: a logo only: the page is rendered.
  const int logo = pdf.add_jpeg(jpeg(100, 100), 100, 100);
  pdf.add_page(page(72, 144, draw_all({{"L", logo}}), {{"L", logo}}));
  // Page 3: an image and a vector chart: only the image.
  const Encoded shared = jpeg(200, 200, 1);
  const int figure = pdf.add_jpeg(shared, 200, 200);
  pdf.add_page(page(72, 144, "2 w 10 10 m 60 100 l 60 20 l S\n" + draw_all({{"F", figure}}), {{"F", figure}}));
  // Page 4: text only.
  pdf.add_page(page(72, 144, kText));
  // Page 5: the same image again, drawn twice under two names and once through a form.
  const int form = pdf.add_form("q 10 0 0 10 0 0 cm /Inner Do Q", {{"Inner", figure}});
  pdf.add_page(page(72, 144, "q 10 0 0 10 0 0 cm /A Do Q q 10 0 0 10 20 20 cm /A Do Q /B Do /Fm Do",
                    {{"A", figure}, {"B", figure}, {"Fm", form}}));
  // Page 6: an undecodable stream and an image whose dictionary declares more
  // than the decoder accepts are skipped; the good one after them is kept.
  const int broken = pdf.add_stream(
      "/Type /XObject /Subtype /Image /Width 300 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
      Encoded(500, 0x41));
  const int inflated = pdf.add_jpeg(jpeg(200, 200, 2), 20000, 20000);
  const int good = pdf.add_jpeg(jpeg(200, 200, 3), 200, 200);
  const std::vector<std::pair<std::string, int>> mixed = {{"X1", broken}, {"X2", inflated}, {"X3", good}};
  pdf.add_page(page(72, 144, "q 10 0 0 10 0 0 cm /X3 Do Q", mixed));
  // Page 7: samples without a file format of their own come out as PNG.
  const int samples = pdf.add_rgb(photo(200, 150));
  pdf.add_page(page(72, 144, draw_all({{"S", samples}}), {{"S", samples}}));
  const auto path = dir.write("paper.pdf", pdf.bytes());

  const auto items = _load_pdf(path);
  EXPECT_EQ(names_of(items), (std::vector<std::string>{
                                 "paper.pdf · 第 1 页 · 内嵌图 1 (128×235)",
                                 "paper.pdf · 第 1 页 · 内嵌图 2 (174×174)",
                                 "paper.pdf · 第 2 页 · 高清页面",
                                 "paper.pdf · 第 3 页 · 内嵌图 1 (200×200)",
                                 "paper.pdf · 第 5 页 · 内嵌图 1 (200×200)",
                                 "paper.pdf · 第 6 页 · 内嵌图 1 (200×200)",
                                 "paper.pdf · 第 7 页 · 内嵌图 1 (200×150)",
                             }));
  ASSERT_EQ(items.size(), 7u);
  auto disc = [](int p, int xref, int n) {
    return "p" + std::to_string(p) + "-xref" + std::to_string(xref) + "-n" + std::to_string(n);
  };
  EXPECT_EQ(items[0]->id(), _id(path, disc(1, sizes[1].second, 2)));
  EXPECT_EQ(items[1]->id(), _id(path, disc(1, sizes[3].second, 4)));
  EXPECT_EQ(*items[0]->image_bytes(), kept_a);
  EXPECT_EQ(*items[1]->image_bytes(), kept_b);
  EXPECT_EQ(items[0]->page(), 1);
  EXPECT_EQ(items[0]->source(), path);
  EXPECT_EQ(items[0]->source_size(), (PixelSize{128, 235}));
  EXPECT_FALSE(items[0]->parent_id());

  EXPECT_EQ(items[2]->id(), _id(path, std::string("p2-render")));
  EXPECT_EQ(items[2]->page(), 2);
  EXPECT_EQ(items[2]->source_size(), (PixelSize{300, 600}));
  EXPECT_EQ(decode(items[2]).size(), cv::Size(300, 600));

  EXPECT_EQ(*items[3]->image_bytes(), shared);
  EXPECT_EQ(items[4]->id(), _id(path, disc(5, figure, 1)));  // one entry for the page, however often drawn
  EXPECT_EQ(*items[4]->image_bytes(), shared);
  EXPECT_EQ(items[5]->id(), _id(path, disc(6, good, 3)));
  const auto& png = *items[6]->image_bytes();
  EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');

  // Loading again gives the same units in the same order.
  const auto again = _load_pdf(path);
  ASSERT_EQ(again.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(*again[i], *items[i]);
}

TEST(LoadPdf, RepeatedPageRulesAreNotFigures) {
  TempDir dir;
  auto document = [&](int pages, const std::string& name) {
    PdfBuilder pdf;
    for (int i = 0; i < pages; ++i) pdf.add_page(page(200, 200, page_rules(200, 200) + kText));
    return dir.write(name, pdf.bytes());
  };
  EXPECT_TRUE(_load_pdf(document(3, "three.pdf")).empty());
  EXPECT_EQ(names_of(_load_pdf(document(2, "two.pdf"))),
            (std::vector<std::string>{"two.pdf · 第 1 页 · 高清页面", "two.pdf · 第 2 页 · 高清页面"}));

  // Repeated rules plus a chart on one page: that page alone is rendered.
  PdfBuilder pdf;
  for (int i = 0; i < 3; ++i) pdf.add_page(page(200, 200, page_rules(200, 200) + kText + (i == 1 ? "50 50 80 60 re f\n" : "")));
  EXPECT_EQ(names_of(_load_pdf(dir.write("chart.pdf", pdf.bytes()))),
            std::vector<std::string>{"chart.pdf · 第 2 页 · 高清页面"});
}

TEST(LoadPdf, RenderRemovesTextKeepsDrawings) {
  TempDir dir;
  PdfBuilder pdf;
  pdf.add_page(page(144, 72, "0 0 1 rg 0 0 20 72 re f 0 0 0 rg BT /F1 40 Tf 60 20 Td (HH) Tj ET"));
  const auto items = _load_pdf(dir.write("t.pdf", pdf.bytes()));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->source_size(), (PixelSize{600, 300}));
  const cv::Mat bgr = decode(items[0]);
  ASSERT_EQ(bgr.size(), cv::Size(600, 300));
  cv::Mat gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::countNonZero(gray(cv::Rect(250, 0, 350, 300)) < 250), 0);  // text gone
  const cv::Vec3b bar = bgr.at<cv::Vec3b>(150, 40);
  EXPECT_GT(bar[0], 200);  // blue bar stays (BGR)
  EXPECT_LT(bar[2], 50);
}

TEST(LoadPdf, RenderZoom) {
  TempDir dir;
  struct Case {
    double w, h;
    PixelSize size;
  };
  const std::vector<Case> cases = {{1000, 500, {4096, 2048}}, {612, 792, {2550, 3300}}, {984, 10, {4096, 42}}};
  for (const auto& c : cases) {
    PdfBuilder pdf;
    pdf.add_page(page(c.w, c.h, "0 0 5 5 re f"));
    const auto items = _load_pdf(dir.write("z.pdf", pdf.bytes()));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->source_size(), c.size) << c.w << " x " << c.h;
  }
}

TEST(LoadPdf, OutlinedTextPagesAndBanners) {
  TempDir dir;
  const double W = 595, H = 842;
  const std::string top = std::to_string(H - 100), bottom = std::to_string(H - 130);
  // A black bar across the top, drawn from its four border lines, with ten
  // white letters, over a body of outlined text.
  std::string letters = "1 1 1 rg\n";
  for (int i = 0; i < 10; ++i) letters += std::to_string(60 + 12 * i) + " " + std::to_string(H - 109) + " 6 7 re f\n";
  const std::string lined_bar = "0 0 0 rg 50 " + top + " m 550 " + top + " l 550 " + bottom + " l 50 " + bottom +
                                " l 50 " + top + " l f\n" + letters;
  const std::string boxed_bar = "0 0 0 rg 50 " + bottom + " 500 30 re f\n" + letters;
  const std::string body = glyph_rows(24, H);

  auto banner_painted = [](const ItemPtr& item) {
    const cv::Mat bgr = decode(item);
    EXPECT_EQ(bgr.size(), cv::Size(2480, 3509));
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(gray(cv::Range(800, 3000), cv::Range(0, 2480)) < 128), 10000);  // body glyphs stay
    // Columns trunc(50 z) to ceil(550 z), rows trunc(100 z) to ceil(130 z), both ends included.
    return cv::countNonZero(gray(cv::Range(416, 543), cv::Range(208, 2293)) < 255) == 0;
  };

  PdfBuilder outlined;
  outlined.add_page(page(W, H, body + lined_bar));
  EXPECT_TRUE(_load_pdf(dir.write("outlined.pdf", outlined.bytes())).empty());

  // A bar drawn as one rectangle is no tolerated decoration: the page is
  // rendered, and the bar is still a banner.
  PdfBuilder boxed;
  boxed.add_page(page(W, H, body + boxed_bar));
  const auto rendered = _load_pdf(dir.write("boxed.pdf", boxed.bytes()));
  ASSERT_EQ(rendered.size(), 1u);
  EXPECT_TRUE(banner_painted(rendered[0]));

  // An image placed on the page makes it a figure page as well.
  PdfBuilder with_logo;
  const int logo = with_logo.add_jpeg(jpeg(100, 100), 100, 100);
  with_logo.add_page(page(W, H, body + lined_bar + "q 60 0 0 60 400 40 cm /L Do Q", {{"L", logo}}));
  const auto items = _load_pdf(dir.write("banner.pdf", with_logo.bytes()));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(banner_painted(items[0]));
  cv::Mat gray;
  cv::cvtColor(decode(items[0]), gray, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::countNonZero(gray(cv::Range(3050, 3300), cv::Range(1670, 1910)) < 250), 1000);  // the logo stays
}

TEST(LoadPdf, RefusalsAndEmptyDocuments) {
  TempDir dir;
  PdfBuilder pdf;
  const int image = pdf.add_jpeg(jpeg(200, 200), 200, 200);
  pdf.add_page(page(72, 72, "q 10 0 0 10 0 0 cm /I Do Q", {{"I", image}}));
  const auto plain = dir.write("plain.pdf", pdf.bytes());
  korvel::testing::encrypt_pdf(plain, dir.path() / "locked.pdf", "secret", "owner");
  korvel::testing::encrypt_pdf(plain, dir.path() / "owner.pdf", "", "owner");

  EXPECT_EQ(error_of([&] { _load_pdf(dir.path() / "locked.pdf"); }), "加密 PDF");
  EXPECT_EQ(_load_pdf(dir.path() / "owner.pdf").size(), 1u);
  bool cause = false;
  EXPECT_EQ(error_of([&] { _load_pdf(dir.write("fake.pdf", std::string("hello, not a PDF"))); }, &cause),
            "PDF 损坏或无法读取");
  EXPECT_TRUE(cause);
  EXPECT_EQ(error_of([&] { _load_pdf(dir.path() / "missing.pdf"); }), "PDF 损坏或无法读取");
  EXPECT_TRUE(_load_pdf(dir.write("empty.pdf", PdfBuilder().bytes())).empty());
  PdfBuilder text_only;
  text_only.add_page(page(72, 72, "BT /F1 12 Tf 10 30 Td (text) Tj ET"));
  EXPECT_TRUE(_load_pdf(dir.write("text.pdf", text_only.bytes())).empty());

  // A file cut short inside its picture: MuPDF rebuilds what is left, and the
  // picture is gone with the rest. That is a damaged file, not one without
  // pictures. Cut only in its cross-reference table or trailer, it is rebuilt
  // whole and read as before.
  const korvel::testing::Encoded whole = pdf.bytes();
  const std::string text(whole.begin(), whole.end());
  const std::size_t cross_references = text.rfind("xref");
  ASSERT_NE(cross_references, std::string::npos);
  for (const std::size_t length : {std::size_t{200}, whole.size() / 4, whole.size() / 2}) {
    const std::string name = "cut-" + std::to_string(length) + ".pdf";
    EXPECT_EQ(error_of([&] { _load_pdf(dir.write(name, text.substr(0, length))); }), "PDF 损坏或无法读取") << length;
  }
  for (const std::size_t length : {cross_references + 10, whole.size() - 10}) {
    const std::string name = "cut-" + std::to_string(length) + ".pdf";
    EXPECT_EQ(_load_pdf(dir.write(name, text.substr(0, length))).size(), 1u) << length;
  }
}

TEST(DocumentIntake, DiscoverFolderWithPdfAndDocx) {
  TempDir dir;
  using korvel::testing::ZipEntry;
  ZipEntry first, second;
  first.name = "word/media/image1.png";
  first.data = korvel::testing::png_bytes(photo(120, 100));
  second.name = "word/media/image2.jpeg";
  second.data = jpeg(100, 90);
  dir.write("a.docx", korvel::testing::zip_bytes({second, first}));
  dir.write("broken.docx", std::string("PK but not really"));

  PdfBuilder pdf;
  const int image = pdf.add_jpeg(jpeg(200, 150), 200, 150);
  pdf.add_page(page(72, 72, "q 10 0 0 10 0 0 cm /I Do Q", {{"I", image}}));
  pdf.add_page(page(72, 72, "0 0 30 30 re f"));
  const auto paper = dir.write("b/paper.PDF", pdf.bytes());
  korvel::testing::encrypt_pdf(paper, dir.path() / "locked.pdf", "secret", "owner");
  dir.write("notes.txt", std::string("text"));

  const auto items = korvel::input::discover({dir.path()});
  EXPECT_EQ(names_of(items), (std::vector<std::string>{
                                 "a.docx · 媒体 1 · image1.png (120×100)",
                                 "a.docx · 媒体 2 · image2.jpeg (100×90)",
                                 "paper.PDF · 第 1 页 · 内嵌图 1 (200×150)",
                                 "paper.PDF · 第 2 页 · 高清页面",
                             }));
  // Every unit opens from its own bytes.
  const std::vector<cv::Size> sizes = {{120, 100}, {100, 90}, {200, 150}, {300, 300}};
  for (std::size_t i = 0; i < items.size() && i < sizes.size(); ++i) {
    const cv::Mat rgb = korvel::input::open_image(*items[i]);
    EXPECT_EQ(rgb.size(), sizes[i]) << items[i]->display_name();
    EXPECT_EQ(rgb.type(), CV_8UC3);
  }
}
