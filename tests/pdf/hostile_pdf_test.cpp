// Crafted PDF files: loops and chains in the object graph, page trees that
// repeat a node, paths of absurd length, images whose data cannot hold what
// they declare, and one damaged page among good ones.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <opencv2/core.hpp>

#include "korvel/input/intake_limits.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/pdf/document.hpp"
#include "support/document_fixtures.hpp"
#include "support/hostile_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

using korvel::ItemPtr;
using korvel::input::InputError;
using korvel::input::load_file;
using korvel::input::open_image;
using korvel::pdf::Document;
using korvel::testing::Encoded;
using korvel::testing::pdf_from_objects;
using korvel::testing::pdf_stream;
using korvel::testing::TempDir;
namespace fx = korvel::testing;

namespace {

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";

std::string pages(const std::vector<int>& kids) {
  std::string s = "<< /Type /Pages /Kids [";
  for (int k : kids) s += " " + std::to_string(k) + " 0 R";
  return s + " ] /Count " + std::to_string(kids.size()) + " >>";
}

std::string page(int contents, const std::string& resources) {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(contents) +
         " 0 R /Resources " + resources + " >>";
}

std::string text(const Encoded& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string jpeg_image(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 3), uchar(y * 2), uchar(x ^ y));
  return pdf_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                        std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                    text(fx::jpeg_bytes(m)));
}

// Flate image of 8-bit RGB samples whose dictionary declares width x height.
std::string flate_image(int width, int height, const Encoded& samples) {
  return pdf_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                        std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                    text(fx::zlib_bytes(samples)));
}

std::vector<ItemPtr> load(const TempDir& dir, const std::string& name, const Encoded& pdf) {
  return load_file(dir.write(name, pdf));
}

void expect_all_open(const std::vector<ItemPtr>& units) {
  for (const auto& unit : units) {
    const cv::Mat rgb = open_image(*unit);
    EXPECT_EQ(rgb.cols, unit->source_size()->width) << unit->display_name();
  }
}

std::vector<std::string> names_of(const std::vector<ItemPtr>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->display_name());
  return names;
}

}  // namespace

TEST(HostilePdf, ResourceLoopsAndChainsEndTheirWalkOnly) {
  TempDir dir;
  // Object 4, the page's resources, holds a direct form whose resources are
  // object 4 again, and a form object whose direct resources name itself.
  const Encoded loops = pdf_from_objects({
      kCatalog, pages({3}), page(5, "4 0 R"),
      "<< /XObject << /Fx << /Subtype /Form /Resources 4 0 R >> /Self 7 0 R /Im 6 0 R >> >>",
      pdf_stream("", "q 150 0 0 150 20 20 cm /Im Do Q"),
      jpeg_image(200, 200),
      pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /Self 7 0 R >> >>", ""),
  });
  const auto path = dir.write("loops.pdf", loops);
  {
    Document doc(path);
    EXPECT_EQ(doc.page_image_xrefs(0), std::vector<int>{6});
  }
  const auto units = load_file(path);
  EXPECT_EQ(names_of(units), std::vector<std::string>{"loops.pdf · 第 1 页 · 内嵌图 1 (200×200)"});
  expect_all_open(units);

  // 100,000 forms, each drawing the next; the last draws the image.
  const int depth = 100000;
  std::vector<std::string> objects = {kCatalog, pages({3}), page(4, "<< /XObject << /F 6 0 R >> >>"),
                                      pdf_stream("", "/F Do"), jpeg_image(200, 200)};
  for (int i = 0; i < depth; ++i) {
    const int self = 6 + i;
    const std::string next = i + 1 < depth ? "/F " + std::to_string(self + 1) + " 0 R" : "/Im 5 0 R";
    objects.push_back(pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << " +
                                     next + " >> >>",
                                 i + 1 < depth ? "/F Do" : "q 150 0 0 150 20 20 cm /Im Do Q"));
  }
  const auto chain = dir.write("chain.pdf", pdf_from_objects(objects));
  {
    // MuPDF would recurse through the chain when loading the page: the page
    // is refused, and the document gives nothing else.
    Document doc(chain);
    EXPECT_THROW(doc.page_image_xrefs(0), korvel::pdf::MupdfError);
  }
  EXPECT_TRUE(load_file(chain).empty());
}

TEST(HostilePdf, PageTreeRepeatingOneNodeReadsThePageOnce) {
  TempDir dir;
  // 24 levels of /Pages, each listing its child twice: 2^24 pages, one object.
  std::vector<std::string> objects = {kCatalog};
  const int levels = 24;
  for (int level = 0; level < levels; ++level) {
    const int self = 2 + level, child = self + 1;
    objects.push_back("<< /Type /Pages /Kids [ " + std::to_string(child) + " 0 R " + std::to_string(child) +
                      " 0 R ] /Count " + std::to_string(1 << (levels - level)) + " >>");
  }
  const int leaf = 2 + levels, contents = leaf + 1;
  objects.push_back("<< /Type /Page /MediaBox [0 0 200 200] /Contents " + std::to_string(contents) +
                    " 0 R /Resources << >> >>");
  objects.push_back(pdf_stream("", "2 w 20 20 m 180 150 l S"));
  const auto units = load(dir, "tree.pdf", pdf_from_objects(objects));
  EXPECT_EQ(names_of(units), std::vector<std::string>{"tree.pdf · 第 1 页 · 高清页面"});
  expect_all_open(units);
}

TEST(HostilePdf, DrawingRecordsAreLinearAndBoundedPerPage) {
  TempDir dir;
  // 40,000 closed quadrilaterals in one stroked path become 40,000 "qu" items.
  std::string quads;
  for (int i = 0; i < 40000; ++i) {
    const int x = i % 200, y = (i / 200) % 200;
    quads += std::to_string(x) + " " + std::to_string(y) + " m " + std::to_string(x + 1) + " " + std::to_string(y) +
             " l " + std::to_string(x + 1) + " " + std::to_string(y + 2) + " l " + std::to_string(x) + " " +
             std::to_string(y + 1) + " l " + std::to_string(x) + " " + std::to_string(y) + " l\n";
  }
  quads += "S";
  const auto quad_path =
      dir.write("quads.pdf", pdf_from_objects({kCatalog, pages({3}), page(4, "<< >>"), pdf_stream("", quads)}));
  {
    Document doc(quad_path);
    const auto content = doc.page_content(0);
    ASSERT_EQ(content.drawings.size(), 1u);
    EXPECT_FALSE(content.drawings_truncated);
    ASSERT_EQ(content.drawings[0].items.size(), 40000u);
    EXPECT_EQ(content.drawings[0].items[39999].name, "qu");
  }

  // 300,000 segments in one path: past the bound of 200,000 items a page
  // keeps none of its drawings and counts as a figure.
  std::string segments = "0 0 m\n";
  // A zigzag climbing the page, so that rendering it stays cheap.
  for (int i = 0; i < 300000; ++i)
    segments += std::to_string(i % 2 ? 150 : 50) + " " + std::to_string(5 + i / 1600.0) + " l\n";
  segments += "S";
  const auto long_path =
      dir.write("long.pdf", pdf_from_objects({kCatalog, pages({3}), page(4, "<< >>"), pdf_stream("", segments)}));
  {
    Document doc(long_path);
    const auto content = doc.page_content(0);
    EXPECT_TRUE(content.drawings_truncated);
    std::size_t items = 0;
    for (const auto& d : content.drawings) items += 1 + d.items.size();
    EXPECT_LE(items, korvel::pdf::kDefaultMaxDrawingItems);
  }
  const auto units = load_file(long_path);
  EXPECT_EQ(names_of(units), std::vector<std::string>{"long.pdf · 第 1 页 · 高清页面"});
  expect_all_open(units);
}

TEST(HostilePdf, ImagesThatCouldNotOpenAreSkippedCheaply) {
  TempDir dir;
  std::mt19937 random(7);
  Encoded noise(300 * 300 * 3);
  for (auto& b : noise) b = std::uint8_t(random());
  // Page 1: forty images of 12000 x 12000 (over the pixel limit) and one of
  // 10000 x 10000 (within it), each with 20 bytes of data; nothing is
  // decoded, and the page is rendered instead.
  std::string resources = "<< /XObject << ";
  std::vector<std::string> objects = {kCatalog, pages({3, 4}), "", "", pdf_stream("", "2 w 10 10 m 190 190 l S"),
                                      pdf_stream("", "q 150 0 0 150 20 20 cm /Im Do Q")};
  for (int i = 0; i < 41; ++i) {
    const int side = i < 40 ? 12000 : 10000;
    objects.push_back(flate_image(side, side, Encoded(20, 0)));
    resources += "/Im" + std::to_string(i) + " " + std::to_string(objects.size()) + " 0 R ";
  }
  objects[2] = page(5, resources + ">> >>");
  // Page 2: a 300 x 300 image whose data holds half its rows (MuPDF would pad
  // it with black), before a good image.
  objects.push_back(flate_image(300, 300, Encoded(noise.begin(), noise.begin() + long(noise.size() / 2))));
  const int half = int(objects.size());
  objects.push_back(jpeg_image(200, 200));
  const int good = int(objects.size());
  objects[3] = page(6, "<< /XObject << /Half " + std::to_string(half) + " 0 R /Im " + std::to_string(good) +
                           " 0 R >> >>");
  const auto units = load(dir, "images.pdf", pdf_from_objects(objects));
  EXPECT_EQ(names_of(units), (std::vector<std::string>{"images.pdf · 第 1 页 · 高清页面",
                                                       "images.pdf · 第 2 页 · 内嵌图 1 (200×200)"}));
  expect_all_open(units);
}

TEST(HostilePdf, ADamagedPageIsSkippedAndTheDocumentKept) {
  TempDir dir;
  // Page 1 draws an image of width 0; page 2 holds a good image.
  const Encoded pdf = pdf_from_objects({
      kCatalog, pages({3, 4}),
      page(5, "<< /XObject << /Im 7 0 R >> >>"),
      page(6, "<< /XObject << /Im 8 0 R >> >>"),
      pdf_stream("", "q 100 0 0 100 10 10 cm /Im Do Q"),
      pdf_stream("", "q 100 0 0 100 10 10 cm /Im Do Q"),
      pdf_stream("/Type /XObject /Subtype /Image /Width 0 /Height 50 /ColorSpace /DeviceGray /BitsPerComponent 8",
                 std::string(50, 'x')),
      jpeg_image(200, 200),
  });
  const auto units = load(dir, "page.pdf", pdf);
  EXPECT_EQ(names_of(units).back(), "page.pdf · 第 2 页 · 内嵌图 1 (200×200)");
  expect_all_open(units);
}

TEST(HostilePdf, DrawingRecordsAreBoundedPerDocument) {
  TempDir dir;
  // Eleven pages of outlined text: 30 rows of 30 glyphs, each glyph a filled
  // zigzag of 210 segments (189,900 records and commands a page, within the
  // page bound). Outlined text alone is no figure. The document's 2,000,000
  // are spent by the tenth page; the eleventh page's drawings are cut short,
  // so it counts as a figure.
  std::string glyphs = "0 0 0 rg\n";
  int n = 0;
  for (int r = 0; r < 30; ++r)
    for (int i = 0; i < 30; ++i, ++n) {
      const double w = 4.0 + 0.25 * (n % 20), x = 40 + 10 * i, y = 792 - (200 + 14 * r);
      glyphs += std::to_string(x) + " " + std::to_string(y) + " m";
      for (int k = 1; k <= 210; ++k) glyphs += " " + std::to_string(k % 2 ? x + w : x) + " " + std::to_string(y + 7.0 * k / 210) + " l";
      glyphs += " f\n";
    }
  std::vector<int> kids;
  for (int i = 0; i < 11; ++i) kids.push_back(3 + i);
  std::vector<std::string> objects = {kCatalog, pages(kids)};
  for (int i = 0; i < 11; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 14 0 R /Resources << >> >>");
  objects.push_back(pdf_stream("", glyphs));
  const auto units = load(dir, "glyphs.pdf", pdf_from_objects(objects));
  EXPECT_EQ(names_of(units), std::vector<std::string>{"glyphs.pdf · 第 11 页 · 高清页面"});
}

TEST(HostilePdf, PagesPastTheBoundAreNotRead) {
  TempDir dir;
  // 5,001 pages in groups of 100: the first 5,000 blank, the last with a
  // drawing, which is past the bound of pages read.
  const int count = 5001, group = 100, groups = (count + group - 1) / group;
  auto build = [&](int drawn) {
    std::vector<int> kids;
    for (int g = 0; g < groups; ++g) kids.push_back(5 + g);
    std::string root = pages(kids);
    root.replace(root.find("/Count"), std::string::npos, "/Count " + std::to_string(count) + " >>");
    std::vector<std::string> objects = {kCatalog, root, pdf_stream("", ""), pdf_stream("", "2 w 20 20 m 180 150 l S")};
    const int first_page = 5 + groups;
    for (int g = 0; g < groups; ++g) {
      std::string node = "<< /Type /Pages /Parent 2 0 R /Kids [";
      const int n = std::min(group, count - g * group);
      for (int k = 0; k < n; ++k) node += " " + std::to_string(first_page + g * group + k) + " 0 R";
      objects.push_back(node + " ] /Count " + std::to_string(n) + " >>");
    }
    for (int i = 0; i < count; ++i)
      objects.push_back("<< /Type /Page /Parent " + std::to_string(5 + i / group) +
                        " 0 R /MediaBox [0 0 200 200] /Contents " + (i == drawn ? "4" : "3") +
                        " 0 R /Resources << >> >>");
    return pdf_from_objects(objects);
  };
  EXPECT_TRUE(load(dir, "long.pdf", build(count - 1)).empty());
  // The same drawing on the 5,000th page is read.
  EXPECT_EQ(names_of(load(dir, "last.pdf", build(count - 2))),
            std::vector<std::string>{"last.pdf · 第 5000 页 · 高清页面"});
}

TEST(HostilePdf, PagesNeedingMoreMemoryThanTheLimitAreNamedAndTheOthersKept) {
  TempDir dir;
  fx::PdfBuilder pdf;
  const int photo = pdf.add_jpeg(fx::jpeg_bytes(cv::Mat(200, 300, CV_8UC3, cv::Scalar(30, 120, 200))), 300, 200);
  pdf.add_page({200, 200, fx::dashed_zigzag(400), {}, {}});                       // its render needs more
  pdf.add_page({200, 200, "q 150 0 0 100 20 20 cm /Im Do Q", {{"Im", photo}}, {}});  // an embedded image
  pdf.add_page({200, 200, fx::filled_squares(20000), {}, {}});                     // its drawings need more
  pdf.add_page({200, 200, "0 0 1 RG 2 w 20 20 m 180 180 l S", {}, {}});             // a small chart
  const auto path = dir.write("paper.pdf", pdf.bytes());

  std::vector<korvel::input::SkippedInput> skipped;
  const auto whole = korvel::input::discover({dir.path()}, &skipped);
  EXPECT_EQ(names_of(whole), (std::vector<std::string>{"paper.pdf · 第 1 页 · 高清页面", "paper.pdf · 第 2 页 · 内嵌图 1 (300×200)",
                                                       "paper.pdf · 第 3 页 · 高清页面", "paper.pdf · 第 4 页 · 高清页面"}));
  EXPECT_TRUE(skipped.empty());

  struct Limit {
    Limit() { korvel::input::loader::limits::set_pdf_memory_limit(std::size_t{8} << 20); }
    ~Limit() { korvel::input::loader::limits::set_pdf_memory_limit(0); }
  } limit;
  const auto kept = korvel::input::discover({dir.path()}, &skipped);
  ASSERT_EQ(kept.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ItemPtr& same = whole[2 * i + 1];  // pages 2 and 4, as without the limit
    EXPECT_EQ(*kept[i], *same);
    EXPECT_EQ(*kept[i]->image_bytes(), *same->image_bytes());
  }
  ASSERT_EQ(skipped.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(skipped[i].path, path);
    EXPECT_EQ(skipped[i].reason, "内存不足，无法读取此页面");
    EXPECT_FALSE(skipped[i].item);
  }
  EXPECT_EQ(skipped[0].unit, "paper.pdf · 第 1 页");
  EXPECT_EQ(skipped[1].unit, "paper.pdf · 第 3 页");

  // A document whose only page is skipped is named for that page alone.
  fx::PdfBuilder heavy;
  heavy.add_page({200, 200, fx::dashed_zigzag(400), {}, {}});
  const auto alone = dir.write("alone/heavy.pdf", heavy.bytes());
  skipped.clear();
  EXPECT_TRUE(korvel::input::discover({alone}, &skipped).empty());
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, alone);
  EXPECT_EQ(skipped[0].unit, "heavy.pdf · 第 1 页");
}
