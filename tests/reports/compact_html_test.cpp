/*
 * Checks the compact HTML report as text, as parsed HTML and as decoded pictures. Tests build
 * matches over image files in a temporary folder, then either write a whole page and read its
 * bytes back, or call the location and overview builders directly and inspect the returned
 * fragment. Fragments with inline JPEGs are decoded again, so picture sizes are checked on real
 * image data. The page tests compare exact markup, so a change of spacing, attribute quoting or
 * line breaks in the writer shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <nlohmann/json.hpp>

#include "korvel/errors.hpp"
#include "korvel/reports/html_internal.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "reports/html_dom.hpp"
#include "reports/report_scene.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using reports::html::_location_preview;
using reports::html::_overview;
using testing::HtmlDom;

// Reads in binary mode so that comparisons see the exact bytes written. A file that cannot be
// opened gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes the first inline JPEG of a fragment, taking the base64 text between the marker and the
// next double quote. Without a marker it returns a null image, whose size is 0 by 0, so a size
// check fails cleanly.
QImage first_picture(const std::string& fragment) {
  const std::string marker = "src=\"data:image/jpeg;base64,";
  const std::size_t at = fragment.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  const std::string base64 = fragment.substr(start, fragment.find('"', start) - start);
  return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "JPEG");
}

// Counts matches that do not overlap, stepping past each hit by its full length. `what` must not
// be empty, or the search would never advance.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(CompactHtml, EmptyList) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "compact.html";
  EXPECT_EQ(reports::html::write_html({}, out, 12), out);
  const std::string text = read_all(out);
  EXPECT_EQ(text.rfind("<!doctype html><html lang=zh-CN><meta charset=utf-8><title>Korvel 证据报告</title><style>\nbody{", 0), 0u);
  // One break follows the opening style tag and one the closing style tag, so the style rules
  // themselves must stay on a single line.
  EXPECT_EQ(count(text, "\n"), 2u) << "the page has three lines of its own";
  EXPECT_NE(text.find("</style>\n<h1>Korvel 离线证据报告</h1><p class=notice>共检查 12 个图像单元，发现 0 组可靠候选。"),
            std::string::npos);
  const std::string tail =
      "<article>未发现达到多证据门槛的可靠重复候选。</article><script type=application/json id=korvel-data>[]</script></html>";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "no final line break";
}

TEST(CompactHtml, CardsOverviewAndDataBlock) {
  testing::TempDir dir;
  const testing::ReportScene scene = testing::make_report_scene(dir.path());
  const fs::path out = reports::html::write_html(scene.matches, dir.path() / "compact.html", 4);
  const std::string text = read_all(out);
  // Passing the page through the UTF-8 cleaner must change nothing, even with the hostile file
  // name, which shows up below with the replacement character EF BF BD.
  EXPECT_EQ(report_generator::_valid_utf8(text), text);

  EXPECT_NE(text.find("<article><header><b>候选 1</b><span class=risk>高风险 · 87.6%</span></header>\n"
                      "<div class=pair><section><small>A · fig1.png</small><img src=\"data:image/jpeg;base64,"),
            std::string::npos);
  // R001 joins two files: no location picture, so its third line is empty.
  EXPECT_NE(text.find("alt=\"候选B\"></section></div>\n\n<p>affine 几何复用 — 两图存在同一纹理区域，平移后重合。</p>\n"
                      "<div class=metrics><span>pHash 91.0%</span><span>局部内点 91.0%</span><span>覆盖 91.0%</span>"
                      "<span>边缘 91.0%</span></div></article><article><header><b>候选 2</b>"),
            std::string::npos);
  // R002 has both panels on fig3.png: a location picture, and fig3 as the one overview block,
  // in the cross-channel layer as a same-field review is.
  EXPECT_EQ(count(text, "<div class=location><small>原图定位 · 黄色 A / 红色 B</small>"), 1u);
  EXPECT_EQ(count(text, "<article><header><b>可能的跨通道共注册总览</b><span>fig3.png</span></header>"), 1u);
  EXPECT_EQ(count(text, "<img class=overview src=\"data:image/jpeg;base64,"), 1u);
  // Hostile texts: escaped in the card, kept in the data block except for "</" and "<!--".
  EXPECT_NE(text.find("<small>B · &lt;/script&gt;&lt;!--&lt;script&gt;x&quot;y&#x27;z&amp;\xEF\xBF\xBD.png</small>"),
            std::string::npos);
  EXPECT_NE(text.find("<p>homography 几何复用 — &lt;/script&gt;&lt;!--&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot; "
                      "&#x27;single&#x27;</p>"),
            std::string::npos);

  HtmlDom dom(text);
  // A raw closing script tag inside a match text would end the data block early or open further
  // script elements, so parsing must find exactly one.
  EXPECT_EQ(dom.by_tag("script").size(), 1u);
  const GumboNode* data = dom.by_id("korvel-data");
  ASSERT_NE(data, nullptr);
  const auto parsed = nlohmann::json::parse(HtmlDom::text(data));
  ASSERT_EQ(parsed.size(), 3u);
  // JSON parsing undoes the escapes of the data block, so the explanation comes back with its
  // original characters.
  EXPECT_EQ(parsed[2]["explanation"], "</script><!--<script>alert(1)</script> & \"quoted\" 'single'");
  // Three match cards plus the one overview block for fig3.png.
  EXPECT_EQ(dom.by_tag("article").size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 16), "</script></html>");
}

TEST(CompactHtml, LocationPreviewNeedsOneReadableSourceWithTwoRegions) {
  testing::TempDir dir;
  const auto wide = dir.path() / "wide.png";
  // cv::Mat takes rows before columns: this picture is 3200 wide and 1100 high.
  testing::write_png(wide, cv::Mat(1100, 3200, CV_8UC3, cv::Scalar(0, 0, 0)));
  const auto small = dir.path() / "small.png";
  testing::write_png(small, cv::Mat(800, 1000, CV_8UC3, cv::Scalar(0, 0, 0)));
  const auto paper = dir.write("paper.pdf", std::string("%PDF-1.4\n1 0 obj<<>>endobj\n%%EOF\n"));
  // 20000 by 7000 comes to 140 million pixels, the case for the pixel limit below.
  const auto huge = dir.write("huge.png", testing::png_header_only(20000, 7000));

  // Panels share the parent "P" and differ only in source, region and id, so an empty preview
  // below comes from the source or the region.
  const auto panel = [](const fs::path& source, std::optional<Box> region, const std::string& id) {
    return testing::named_item(id, source, region, std::nullopt, std::nullopt, std::string("P"));
  };
  const auto match = [&](ItemPtr a, ItemPtr b) { return testing::make_match(a, b, 0.9, korvel::wording::RiskGrade::kHigh); };
  const Box r1{10, 10, 200, 200}, r2{300, 300, 500, 500};

  // The width of 3200 is halved to 1600 and the height follows from 1100 to 550. The 1000 by 800
  // picture below already fits and is not enlarged.
  EXPECT_EQ(first_picture(_location_preview(*match(panel(wide, r1, "a"), panel(wide, r2, "b")))).size(),
            QSize(1600, 550));
  EXPECT_EQ(first_picture(_location_preview(*match(panel(small, r1, "a"), panel(small, r2, "b")))).size(),
            QSize(1000, 800));
  struct Empty {
    const char* what;
    MatchPtr m;
  };
  // Each case breaks one condition for a preview. The inverted region has one axis running
  // backwards, from 9 to 5.
  for (const Empty& c : {
           Empty{"different files", match(panel(wide, r1, "a"), panel(small, r2, "b"))},
           Empty{"A is a whole image", match(panel(wide, std::nullopt, "a"), panel(wide, r2, "b"))},
           Empty{"an inverted region", match(panel(wide, Box{9, 5, 5, 9}, "a"), panel(wide, r2, "b"))},
           Empty{"a paper", match(panel(paper, r1, "a"), panel(paper, r2, "b"))},
           Empty{"a vanished file", match(panel(dir.path() / "gone.png", r1, "a"), panel(dir.path() / "gone.png", r2, "b"))},
           Empty{"over the pixel limit", match(panel(huge, r1, "a"), panel(huge, r2, "b"))},
       }) {
    // Names the case in a failure message, since the loop carries on after a failed expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_location_preview(*c.m), "");
  }
}

TEST(CompactHtml, OverviewGroupsByParentLayerAndScore) {
  testing::TempDir dir;
  const auto source = dir.path() / "a&b.png";
  testing::write_png(source, cv::Mat(2600, 4000, CV_8UC3, cv::Scalar(30, 30, 30)));
  const auto other = dir.path() / "other.png";
  testing::write_png(other, cv::Mat(1000, 1000, CV_8UC3, cv::Scalar(30, 30, 30)));
  const auto mid = dir.path() / "mid.png";
  testing::write_png(mid, cv::Mat(1000, 1000, CV_8UC3, cv::Scalar(30, 30, 30)));
  // The id joins the parent and the box's x1, so the two panels of a match get different ids, P10
  // and P500.
  const auto on = [&](const fs::path& file, const std::string& parent, const Box& box) {
    return testing::named_item(parent + std::to_string(box.x1), file, box, std::nullopt, std::nullopt, parent);
  };
  using korvel::wording::Transformation;
  const Transformation copy = Transformation::geometry("affine", false, false);
  // Differs from the plain copy only in this mark, so the mark alone must move a match to the
  // other layer.
  Transformation cross_channel = copy;
  cross_channel.marks.cross_channel = true;
  const Transformation registration_kind = Transformation::of(korvel::wording::RelationKind::kRegistration);
  // An empty `file` stands for the large a&b.png. The transformation is set on a local copy,
  // because the finished match is shared as const.
  const auto rel = [&](double score, const Transformation& transformation, const fs::path& file = {}) {
    const fs::path f = file.empty() ? source : file;
    Match m = *testing::make_match(on(f, "P", {10, 10, 300, 300}), on(f, "P", {500, 500, 900, 900}), score,
                                   korvel::wording::RiskGrade::kHigh);
    m.set_transformation(transformation);
    return std::make_shared<const Match>(m);
  };
  const auto whole = testing::named_item("W", mid);

  EXPECT_EQ(_overview({}), "");
  // Three ways to be left out: a score just under 0.65, a score that is not a number, and whole
  // images without panel regions, however high their score.
  EXPECT_EQ(_overview({rel(0.6499, copy, mid), rel(std::nan(""), copy, mid),
                       testing::make_match(whole, whole, 0.99, korvel::wording::RiskGrade::kHigh)}),
            "");

  // A score of exactly 0.65 is enough for a block. The picture shrinks from 4000 by 2600 to 1800
  // by 1170, a factor of 0.45.
  const std::string one = _overview({rel(0.1, copy), rel(0.65, copy)});
  EXPECT_EQ(count(one, "<article>"), 1u);
  EXPECT_NE(one.find("<b>疑似局部复制关系总览</b><span>a&amp;b.png</span>"), std::string::npos);
  EXPECT_EQ(first_picture(one).size(), QSize(1800, 1170));

  // Four matches make three blocks: registration and cross-channel on mid.png share one, the copy
  // on mid.png has its own, and the copy on other.png is separate because the file differs.
  const std::string layers = _overview({rel(0.9, registration_kind, mid), rel(0.9, copy, mid),
                                        rel(0.8, cross_channel, mid), rel(0.9, copy, other)});
  EXPECT_EQ(count(layers, "<article>"), 3u);
  const std::size_t registration = layers.find("可能的跨通道共注册总览");
  const std::size_t reuse = layers.find("疑似局部复制关系总览");
  ASSERT_NE(registration, std::string::npos);
  // Needed before the order check: a missing title gives npos, the largest value, and the
  // comparison would then pass.
  ASSERT_NE(reuse, std::string::npos);
  EXPECT_LT(registration, reuse) << "blocks follow the first match of each group";
  EXPECT_NE(layers.find("<span>other.png</span>"), std::string::npos);

  // A vanished source leaves its block out; the others remain.
  const std::string partial = _overview({rel(0.9, copy, dir.path() / "gone.png"), rel(0.9, copy, mid)});
  EXPECT_EQ(count(partial, "<article>"), 1u);
}

TEST(CompactHtml, FailuresLeaveNoFileAndCreateNoFolder) {
  testing::TempDir dir;
  const testing::ReportScene scene = testing::make_report_scene(dir.path());
  EXPECT_THROW(reports::html::write_html(scene.matches, dir.path() / "missing" / "c.html", 1), OsError);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  const fs::path out = dir.path() / "c.html";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the writer runs.
  std::ofstream(out) << "earlier";
  const ItemPtr gone = testing::file_item("G", dir.path() / "vanished.png", "vanished.png");
  // The picture's source does not exist, so building the page throws; the earlier report must
  // survive with its content untouched.
  EXPECT_ANY_THROW(reports::html::write_html({testing::make_match(gone, gone, 0.9, korvel::wording::RiskGrade::kHigh)}, out, 1));
  EXPECT_EQ(read_all(out), "earlier");
  // An empty list needs no source pictures, so this write succeeds at the same path where the last
  // one failed.
  reports::html::write_html({}, out, 1);
  EXPECT_NE(read_all(out), "earlier") << "an existing report is replaced";
}

}  // namespace
}  // namespace korvel
