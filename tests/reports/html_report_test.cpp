/*
 * Builds the HTML report from a small scene and reads it back through the HTML parser, so that
 * most checks concern what a browser would see; the raw text is searched where escaping or order
 * is the point. The fixture lays the scene in a temporary folder and numbers its matches in an
 * index, from which the page takes labels such as R001. Some tests take the page as a string,
 * others write files and compare bytes, also to show that a failed or refused export leaves
 * existing files as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <nlohmann/json.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/reports/reports.hpp"
#include "reports/html_dom.hpp"
#include "reports/report_fixtures.hpp"
#include "reports/report_scene.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using namespace report_generator;
using testing::HtmlDom;
namespace fs = std::filesystem;

// Binary mode keeps the line ends as written, since callers compare bytes. A file that cannot be
// opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> tags_of(const std::vector<const GumboNode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(HtmlDom::tag(n));
  return out;
}

// A URI of another type gives a null image, whose size is 0 by 0, so the caller's size check
// fails. The pointer must not be null, since a std::string is built from it.
QImage decode_data_uri(const char* uri) {
  const std::string text(uri);
  const std::string prefix = "data:image/jpeg;base64,";
  if (text.rfind(prefix, 0) != 0) return {};
  return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(text.substr(prefix.size()))), "JPEG");
}

class HtmlReport : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = testing::make_report_scene(dir_.path());
    // The index needs the finished scene, hence the optional that is filled only here.
    index_.emplace(scene_.items, scene_.matches);
  }
  // Declared first and so destroyed last: the folder outlives the scene and the index.
  testing::TempDir dir_;
  testing::ReportScene scene_;
  std::optional<korvel::EvidenceIndex> index_;
};

TEST_F(HtmlReport, DocumentStructureAndTexts) {
  const fs::path out = dir_.path() / "out" / "nested" / "report.html";
  // The count 7 differs from the four catalogued pictures, so the 7 in the summary below must come
  // from this argument. The test does not create the nested folders; the writer has to.
  ASSERT_EQ(generate_html(scene_.matches, out, 7, &*index_), out);
  const std::string text = read_all(out);
  EXPECT_EQ(text, _html_document(scene_.matches, 7, *index_)) << "the streamed file is the whole document";
  EXPECT_EQ(text.rfind("<!doctype html>\n<html lang=\"zh-CN\">", 0), 0u) << "no byte-order mark, doctype first";
  EXPECT_EQ(_valid_utf8(text), text) << "the written file is valid UTF-8";
  HtmlDom dom(text);

  const GumboNode* html = dom.by_tag("html").at(0);
  EXPECT_STREQ(HtmlDom::attr(html, "lang"), "zh-CN");
  EXPECT_EQ(HtmlDom::text(dom.by_tag("title").at(0)), "Korvel 图片查重报告");
  ASSERT_EQ(dom.by_tag("style").size(), 1u);
  const std::string css = HtmlDom::text(dom.by_tag("style")[0]);
  EXPECT_NE(css.find(".risk-同视野核验{background:#167d8d}"), std::string::npos);
  // Between CSS rules of equal weight the later one wins, so additions must follow the base rules
  // to override them.
  EXPECT_LT(css.find(".zoom-close"), css.find(".risk-同视野核验")) << "base rules first";
  EXPECT_LT(css.find(".field-table td"), css.find(".source-pair img")) << "then the first addition";

  const GumboNode* body = dom.by_tag("body").at(0);
  const auto body_children = HtmlDom::children(body);
  // The whole list of tags is compared, so an element that spilled out of main would show up here
  // as an extra child of body.
  ASSERT_EQ(tags_of(body_children), (std::vector<std::string>{"div", "main", "div", "script"}));
  EXPECT_TRUE(HtmlDom::has_class(body_children[0], "report-watermark"));
  EXPECT_EQ(HtmlDom::text(body_children[0]), "korvel.example");
  EXPECT_STREQ(HtmlDom::attr(body_children[2], "id"), "korvel-zoom-modal");
  // There is no value to compare: the attribute reads as an empty string, and null would mean that
  // the viewer is not hidden on load.
  EXPECT_NE(HtmlDom::attr(body_children[2], "hidden"), nullptr);

  // main: summary, review table, catalogue, overview pages, 3 cards, data, disclaimer, site line.
  const auto parts = HtmlDom::children(body_children[1]);
  // Three leading parts, three cards and three closing parts make nine. This is an assertion
  // because n - 3 below is unsigned and would wrap for a very short list.
  ASSERT_GE(parts.size(), 9u);
  EXPECT_TRUE(HtmlDom::has_class(parts[0], "summary"));
  EXPECT_EQ(HtmlDom::text(HtmlDom::child(parts[1], "h2")), "同视野核验 1 组");
  EXPECT_EQ(HtmlDom::text(HtmlDom::child(parts[2], "h2")), "图片编号索引");
  const std::size_t n = parts.size();
  // The closing parts are counted from the end, since the number of overview pages before them may
  // vary.
  EXPECT_EQ(HtmlDom::tag(parts[n - 3]), "script");
  EXPECT_STREQ(HtmlDom::attr(parts[n - 3], "id"), "korvel-data");
  EXPECT_EQ(HtmlDom::text(parts[n - 2]).rfind("免责声明：", 0), 0u);
  EXPECT_EQ(HtmlDom::text(parts[n - 1]), "Korvel · korvel.example · 本地离线证据报告");
  std::vector<const GumboNode*> cards;
  for (std::size_t i = 3; i < n - 3; ++i) {
    if (HtmlDom::tag(parts[i]) == "article") cards.push_back(parts[i]);
    else EXPECT_TRUE(HtmlDom::has_class(parts[i], "overview")) << "overview sections come before the cards";
  }
  ASSERT_EQ(cards.size(), 3u);
  // Six fixed parts and three cards come off, so main needs at least 11 parts to pass.
  EXPECT_GE(n - 6 - cards.size(), 2u) << "the whole-set page and at least one pair page";

  // Summary: 2 reliable (3 less 1 review), 1 高, 1 中; shares of a total of 2.
  std::vector<std::string> stats;
  for (const auto* b : HtmlDom::find_all(parts[0], [](const GumboNode* x) { return HtmlDom::has_class(x, "stat"); }))
    stats.push_back(HtmlDom::text(b));
  // text() puts nothing between elements, so a number and its label run together: 2 and 可靠候选 read
  // 2可靠候选.
  EXPECT_EQ(stats, (std::vector<std::string>{"2可靠候选", "1高风险", "1中风险", "0低风险", "0待复核"}));
  std::vector<std::string> widths;
  for (const auto* i : HtmlDom::find_all(parts[0], [](const GumboNode* x) { return HtmlDom::tag(x) == "i"; }))
    widths.push_back(HtmlDom::attr(i, "style"));
  // One of two reliable candidates makes 50.0% for high and for medium. Were the review match
  // counted in the total, the shares would be 33.3%.
  EXPECT_EQ(widths, (std::vector<std::string>{"width:50.0%", "width:50.0%", "width:0.0%", "width:0.0%"}));
  EXPECT_NE(HtmlDom::text(parts[0]).find("共检查 7 个图像单元 · 复制候选执行原有证据门控；同视野核验单列，不计入复制风险"),
            std::string::npos);
  EXPECT_NE(HtmlDom::text(parts[0]).find("结论：发现 1 组高风险候选"), std::string::npos);

  // Review table row, catalogue rows.
  const auto row_cells = HtmlDom::find_all(parts[1], [](const GumboNode* x) { return HtmlDom::tag(x) == "td"; });
  // Five td cells are one row of five columns, so only the review match is listed here.
  ASSERT_EQ(row_cells.size(), 5u);
  EXPECT_EQ(HtmlDom::text(row_cells[0]), "R002");
  EXPECT_EQ(HtmlDom::text(row_cells[1]), "图003 ↔ 图003 · fig3.png 面板 P1 ↔ fig3.png 面板 P2");
  EXPECT_EQ(HtmlDom::text(row_cells[2]), "证据中");
  EXPECT_EQ(HtmlDom::text(row_cells[3]), "0.812");  // 0.8125 to three decimals, ties to even
  EXPECT_EQ(HtmlDom::text(row_cells[4]), "11/16");
  const auto catalog_rows = HtmlDom::find_all(parts[2], [](const GumboNode* x) { return HtmlDom::tag(x) == "tr"; });
  ASSERT_EQ(catalog_rows.size(), 5u);
  // The first row is followed by one row for each of four pictures. The cells run together as
  // number, name, path and a dash.
  EXPECT_EQ(HtmlDom::text(catalog_rows[1]), "图001fig1.png" + (dir_.path() / "fig1.png").string() + "—");

  // First card.
  const GumboNode* head = HtmlDom::children(cards[0])[0];
  EXPECT_EQ(HtmlDom::text(HtmlDom::child(head, "h2")), "R001 · 核验 1 · 图001 ↔ 图002");
  const GumboNode* badge = HtmlDom::child(head, "span");
  EXPECT_STREQ(HtmlDom::attr(badge, "class"), "badge risk-高");
  EXPECT_EQ(HtmlDom::text(badge), "高风险 · 87.6%");
  const auto figcaptions = HtmlDom::find_all(cards[0], [](const GumboNode* x) { return HtmlDom::tag(x) == "figcaption"; });
  ASSERT_EQ(figcaptions.size(), 2u);
  EXPECT_EQ(HtmlDom::text(figcaptions[0]), "图001 · R001A · fig1.png");
  EXPECT_EQ(HtmlDom::text(figcaptions[1]), "图002 · R001B · fig2.png");
  const auto located = HtmlDom::find_all(cards[0], [](const GumboNode* x) { return HtmlDom::has_class(x, "source-pair"); });
  ASSERT_EQ(located.size(), 1u);
  EXPECT_STREQ(HtmlDom::attr(located[0], "data-relation-id"), "R001");
  // Five zoom buttons: location, A, B, detail (with its extra class).
  const auto buttons = HtmlDom::find_all(cards[0], [](const GumboNode* x) { return HtmlDom::has_class(x, "zoom-trigger"); });
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_STREQ(HtmlDom::attr(buttons[3], "class"), "zoom-trigger detail-preview");
  // Without an extra class the trailing space stays in the attribute. The exact text is compared
  // here, while has_class accepts both forms.
  EXPECT_STREQ(HtmlDom::attr(buttons[1], "class"), "zoom-trigger ");
  EXPECT_STREQ(HtmlDom::attr(buttons[1], "aria-label"), "放大查看候选 A：fig1.png");
  EXPECT_STREQ(HtmlDom::attr(buttons[1], "data-preview-cap"), "2600x1800");
  EXPECT_NE(HtmlDom::attr(buttons[1], "data-korvel-zoom"), nullptr);
  const QImage full_a = decode_data_uri(HtmlDom::attr(buttons[1], "data-full"));
  EXPECT_EQ(full_a.size(), QSize(360, 270)) << "small pictures keep their size";
  EXPECT_EQ(HtmlDom::text(cards[0]).find("细节 · 展示 10 对经双向几何验证的特征点") != std::string::npos, true);
  // The box spans the full 360 by 270 of the picture, hence an area of 100.00%.
  EXPECT_NE(HtmlDom::text(cards[0]).find("A 坐标 (0, 0, 360, 270) · 定位框面积 100.00%"), std::string::npos);

  // The review card.
  const GumboNode* review_badge = HtmlDom::child(HtmlDom::children(cards[1])[0], "span");
  // The badge class carries the review wording in place of a risk grade and has to match the CSS
  // selector looked up earlier.
  EXPECT_STREQ(HtmlDom::attr(review_badge, "class"), "badge risk-同视野核验");
  EXPECT_EQ(HtmlDom::text(review_badge), "同视野核验 · 证据中");
  EXPECT_NE(HtmlDom::text(cards[1]).find("核验面板（非复制范围）"), std::string::npos);
}

TEST_F(HtmlReport, DataBlockIsTheMatchesAsJson) {
  const std::string text = _html_document(scene_.matches, 4, *index_);
  HtmlDom dom(_valid_utf8(text));
  const GumboNode* data = dom.by_id("korvel-data");
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(HtmlDom::attr(data, "type"), "application/json");
  const std::string raw = HtmlDom::text(data);
  // A closing sequence could end the script element early, and a comment opening could switch the
  // tokenizer to its escaped states, where the real end tag may go unnoticed.
  EXPECT_EQ(raw.find("</"), std::string::npos);
  EXPECT_EQ(raw.find("<!--"), std::string::npos);
  EXPECT_NE(raw.find("<\\/script>"), std::string::npos);
  EXPECT_NE(raw.find("\\u003c!--"), std::string::npos);

  // Two ordered_json objects are equal only with their keys in the same order, so the block must
  // also keep the order of as_dict.
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  for (const auto& m : scene_.matches) expected.push_back(m->as_dict());
  // By default dump throws on invalid UTF-8; the replace handler used for the expected value
  // writes U+FFFD instead.
  const auto parsed = nlohmann::ordered_json::parse(raw);
  // The page repairs invalid UTF-8, so compare against the repaired form.
  EXPECT_EQ(parsed, nlohmann::ordered_json::parse(_valid_utf8(expected.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace))));
  EXPECT_EQ(parsed.size(), 3u);
  // The explanation comes back unchanged, so the escapes in the raw text cost no data.
  EXPECT_EQ(parsed[2]["explanation"], "</script><!--<script>alert(1)</script> & \"quoted\" 'single'");
}

TEST_F(HtmlReport, HostileNamesStayText) {
  const std::string text = _valid_utf8(_html_document(scene_.matches, 4, *index_));
  HtmlDom dom(text);
  // Only the page's own two scripts exist, and the zoom viewer is still a child of body.
  EXPECT_EQ(dom.by_tag("script").size(), 2u);
  // An injected end tag or an element left open could move the viewer elsewhere in the tree, so
  // its parent is checked and not just its presence.
  const GumboNode* modal = dom.by_id("korvel-zoom-modal");
  ASSERT_NE(modal, nullptr);
  EXPECT_EQ(HtmlDom::tag(static_cast<const GumboNode*>(modal->parent)), "body");
  EXPECT_EQ(dom.by_tag("main").size(), 1u);

  // The page holds names and paths in repaired form, so the expected strings go through the same
  // repair before they are compared.
  const std::string shown_name = _valid_utf8(scene_.hostile_display_name);
  const std::string shown_path = _valid_utf8(scene_.hostile_path.string());
  // One match among many elements is enough, so each loop gathers a flag that is tested once after
  // it.
  bool caption_found = false;
  for (const auto* caption : dom.by_tag("figcaption"))
    caption_found = caption_found || HtmlDom::text(caption) == "图004 · R003B · " + shown_name;
  EXPECT_TRUE(caption_found);
  bool path_found = false;
  for (const auto* code : dom.by_tag("code")) path_found = path_found || HtmlDom::text(code) == shown_path;
  EXPECT_TRUE(path_found);
  bool alt_found = false;
  for (const auto* img : dom.by_tag("img")) {
    const char* alt = HtmlDom::attr(img, "alt");
    // An image without alt gives null, which must not reach the std::string constructor.
    alt_found = alt_found || (alt && std::string(alt) == "候选 B：" + shown_name);
  }
  EXPECT_TRUE(alt_found) << "the zoom label reaches alt unescaped once, escaped by the writer";
  bool explanation_found = false;
  for (const auto* p : dom.by_class("description"))
    explanation_found = explanation_found ||
                        HtmlDom::text(p) == "</script><!--<script>alert(1)</script> & \"quoted\" 'single'";
  EXPECT_TRUE(explanation_found);
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << "invalid bytes became U+FFFD";
}

TEST_F(HtmlReport, SubsetKeepsTaskNumbersAndTwiceListedRecordsTakeBothNumbers) {
  // The cards follow the order of the list passed, while the numbers come from the index of the
  // whole task: the third match leads and is still R003.
  const std::vector<MatchPtr> subset = {scene_.matches[2], scene_.matches[0]};
  HtmlDom dom(_valid_utf8(_html_document(subset, 4, *index_)));
  std::vector<std::string> headings;
  for (const auto* head : dom.by_class("candidate-head")) headings.push_back(HtmlDom::text(HtmlDom::child(head, "h2")));
  EXPECT_EQ(headings, (std::vector<std::string>{"R003 · 核验 3 · 图001 ↔ 图004", "R001 · 核验 1 · 图001 ↔ 图002"}));
  EXPECT_TRUE(dom.by_class("field-table").size() == 1u) << "only the catalogue: no review among the subset";

  const MatchPtr twice = scene_.matches[0];
  const std::vector<MatchPtr> doubled = {twice, twice};
  // With an empty item list, the picture numbers 图001 and 图002 in the headings can only stem from
  // the records. The same pointer stands at both places, so the index has to hold two numbers for
  // one record.
  const korvel::EvidenceIndex own(std::vector<ItemPtr>{}, doubled);
  HtmlDom twice_dom(_valid_utf8(_html_document(doubled, 2, own)));
  headings.clear();
  for (const auto* head : twice_dom.by_class("candidate-head"))
    headings.push_back(HtmlDom::text(HtmlDom::child(head, "h2")));
  EXPECT_EQ(headings, (std::vector<std::string>{"R001 · 核验 1 · 图001 ↔ 图002", "R002 · 核验 2 · 图001 ↔ 图002"}));
  const auto parsed = nlohmann::json::parse(HtmlDom::text(twice_dom.by_id("korvel-data")));
  ASSERT_EQ(parsed.size(), 2u);
  // Both entries are equal: the data describes the record, not its place in the list.
  EXPECT_EQ(parsed[0], parsed[1]);
}

TEST(HtmlReportEmpty, NoMatches) {
  testing::TempDir dir;
  // No index is passed, so the writer has to manage without one from the caller.
  const fs::path out = generate_html({}, dir.path() / "empty.html", 3);
  HtmlDom dom(read_all(out));
  std::vector<std::string> stats;
  for (const auto* s : dom.by_class("stat")) stats.push_back(HtmlDom::text(s));
  EXPECT_EQ(stats, (std::vector<std::string>{"0可靠候选", "0高风险", "0中风险", "0低风险", "0待复核"}));
  // The shares have a total of zero here; a plain 0 / 0 would give nan in place of 0.0%.
  for (const auto* i : dom.by_tag("i")) EXPECT_STREQ(HtmlDom::attr(i, "style"), "width:0.0%");
  // at(0) throws when the element is missing, which gtest reports as a failure, whereas [0] on an
  // empty vector is undefined.
  EXPECT_NE(HtmlDom::text(dom.by_class("conclusion").at(0)).find("未发现达到高/中风险门槛的候选"), std::string::npos);
  EXPECT_EQ(HtmlDom::text(dom.by_id("korvel-data")), "[]");
  EXPECT_EQ(dom.by_class("field-table").size(), 1u) << "the catalogue only";
  bool empty_article = false;
  for (const auto* a : dom.by_tag("article"))
    empty_article = empty_article || HtmlDom::text(a) == "未发现达到多证据门槛的可靠候选（严格多层过滤后为 0）。";
  EXPECT_TRUE(empty_article);
  EXPECT_TRUE(dom.by_class("candidate-head").empty());
}

TEST(ZoomPictures, PreviewAndFullBoxes) {
  struct Case {
    cv::Size in, preview, full;
  };
  // Sizes are width by height; the preview box is 1200 by 820 and the full one 2600 by 1800. A
  // picture of 4000 by 1000 is held by its width: 1200 / 4000 = 0.3, so the height is 300. One of
  // 1000 by 2000 is held by its height: 820 / 2000 = 0.41, so the width is 410. The picture of 600
  // by 400 fits both boxes and is not enlarged.
  for (const Case& c : {Case{{4000, 1000}, {1200, 300}, {2600, 650}}, Case{{1000, 2000}, {410, 820}, {900, 1800}},
                        Case{{600, 400}, {600, 400}, {600, 400}}}) {
    const cv::Mat picture(c.in, CV_8UC3, cv::Scalar(10, 200, 30));
    const std::string button = _zoomable_pil(picture, "a<b>&\"'", "detail-preview");
    HtmlDom dom(button);
    const GumboNode* b = dom.by_tag("button").at(0);
    const GumboNode* img = dom.by_tag("img").at(0);
    EXPECT_EQ(decode_data_uri(HtmlDom::attr(img, "src")).size(), QSize(c.preview.width, c.preview.height));
    EXPECT_EQ(decode_data_uri(HtmlDom::attr(b, "data-full")).size(), QSize(c.full.width, c.full.height));
    EXPECT_STREQ(HtmlDom::attr(b, "aria-label"), "放大查看a<b>&\"'");
    EXPECT_STREQ(HtmlDom::attr(img, "alt"), "a<b>&\"'");
    // The parsed attributes look alike for several spellings, so the raw markup is searched for
    // the exact escapes. A label escaped twice would already fail the two checks above.
    EXPECT_NE(button.find("alt=\"a&lt;b&gt;&amp;&quot;&#x27;\""), std::string::npos);
  }
}

TEST_F(HtmlReport, FailedBuildKeepsTheEarlierReport) {
  const fs::path out = dir_.path() / "report.html";
  {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // export starts.
    std::ofstream(out) << "earlier report";
  }
  // A unit whose file vanished cannot be drawn: the export fails before writing.
  const ItemPtr gone = testing::file_item("G", dir_.path() / "vanished.png", "vanished.png");
  const std::vector<MatchPtr> broken = {testing::make_match(gone, scene_.items[0], 0.9, korvel::wording::RiskGrade::kHigh)};
  // The type of the exception is left open; what counts is that one arrives and the old file
  // survives.
  EXPECT_ANY_THROW(generate_html(broken, out, 1));
  EXPECT_EQ(read_all(out), "earlier report");
  // A record the task's index never numbered: the lookup error reaches the caller.
  const MatchPtr stranger = testing::make_match(scene_.items[0], scene_.items[1], 0.9, korvel::wording::RiskGrade::kHigh);
  // Both pictures belong to the scene and only the record is unknown, so this fixes that numbers
  // are looked up by record and not by picture pair.
  EXPECT_THROW(generate_html({stranger}, out, 1, &*index_), std::out_of_range);
  EXPECT_EQ(read_all(out), "earlier report");
  // The page is streamed: the failures above came after its temporary file
  // was begun, and took it away again.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // The iterator does not enter subfolders; it covers the folder that the report was to be
    // written to.
    EXPECT_EQ(entry.path().filename().string().find(".korvel-"), std::string::npos) << entry.path();
  }
}

TEST_F(HtmlReport, ReportSetWritesHtmlAndSidecar) {
  // The name has two dots, and only the last extension may be replaced, giving Study.final.pdf and
  // Study.final.json. Cutting at the first dot would lead to Study.html.
  const fs::path base = dir_.path() / "set" / "Study.final.html";
  const ReportPaths paths = generate_all_reports(scene_.matches, base, 4, &*index_);
  EXPECT_EQ(paths.html(), dir_.path() / "set" / "Study.final.html");
  EXPECT_EQ(paths.pdf(), dir_.path() / "set" / "Study.final.pdf");
  EXPECT_EQ(read_all(paths.pdf()).substr(0, 5), "%PDF-");
  EXPECT_FALSE(fs::exists(dir_.path() / "set" / "Study.html"));
  const std::string sidecar = read_all(dir_.path() / "set" / "Study.final.json");
  // The scene's hostile name holds invalid bytes, so the sidecar has to be repaired just as the
  // page is.
  EXPECT_EQ(_valid_utf8(sidecar), sidecar);
  const auto json = nlohmann::ordered_json::parse(sidecar);
  EXPECT_EQ(json["total_images"], 4);
  EXPECT_EQ(json["image_catalog"].size(), 4u);
  // Positions count from 0 and relation numbers from 1, so entry 1 is R002.
  EXPECT_EQ(json["matches"][1]["relation_id"], "R002");
  EXPECT_EQ(json["matches"][0]["localization"]["b"]["box_percent"], 100.0);

  // The package's write_html is the same writer.
  const fs::path one = dir_.path() / "one.html";
  const fs::path two = dir_.path() / "two.html";
  EXPECT_EQ(generate_html(scene_.matches, one, 4, &*index_), one);
  EXPECT_EQ(reports::write_html(scene_.matches, two, 4, &*index_), two);
  // Equal bytes under two names also mean that the page does not carry the name of its own file.
  EXPECT_EQ(read_all(one), read_all(two));
}

TEST_F(HtmlReport, SkippedInputsHaveASectionOfTheirOwnAndNoneLeavesThePageAsItWas) {
  const auto skipped = testing::skipped_inputs(dir_.path() / "in");
  HtmlDom dom(_html_document(scene_.matches, 4, *index_, skipped));
  const auto sections = dom.by_class("skipped-inputs");
  ASSERT_EQ(sections.size(), 1u);
  const std::string text = HtmlDom::text(sections[0]);
  EXPECT_NE(text.find("未检查的输入（3 个）"), std::string::npos);
  // Searching inside the section keeps list items elsewhere in the page out of the count.
  const auto items = HtmlDom::find_all(sections[0], [](const GumboNode* n) { return HtmlDom::tag(n) == "li"; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(HtmlDom::text(items[0]), (dir_.path() / "in" / "broken.png").string() + "：无法解码图片");
  EXPECT_EQ(HtmlDom::text(items[1]), (dir_.path() / "in" / "scan.tif").string() + "（第 2 帧）：无法解码 TIFF");
  // Markup characters of a name stay text.
  EXPECT_EQ(HtmlDom::text(items[2]), (dir_.path() / "in" / "a&<b>\"c\".png").string() + "：文件不存在");
  // The section follows the summary, before the catalogue and the cards.
  const std::string page = _html_document(scene_.matches, 4, *index_, skipped);
  EXPECT_LT(page.find("class=\"summary\""), page.find("skipped-inputs"));
  EXPECT_LT(page.find("skipped-inputs"), page.find("<article>"));

  // Without skipped inputs the page is the one written before they existed.
  const std::string plain = _html_document(scene_.matches, 4, *index_);
  // The bare name is searched for, so a style rule for the section may appear only together with
  // the section.
  EXPECT_EQ(plain.find("skipped-inputs"), std::string::npos);
  EXPECT_EQ(plain.find("未检查的输入"), std::string::npos);
  // A pointer to an empty list and no pointer at all must give the same bytes.
  const std::vector<input::SkippedInput> none;
  const fs::path without = dir_.path() / "without.html", empty = dir_.path() / "empty.html";
  generate_html(scene_.matches, without, 4, &*index_);
  generate_html(scene_.matches, empty, 4, &*index_, &none);
  EXPECT_EQ(read_all(without), plain);
  EXPECT_EQ(read_all(empty), plain);

  // The report set lists them in the HTML page; the sidecar keeps its form.
  const ReportPaths listed = generate_all_reports(scene_.matches, dir_.path() / "a" / "r.html", 4, &*index_, &skipped);
  const ReportPaths unlisted = generate_all_reports(scene_.matches, dir_.path() / "b" / "r.html", 4, &*index_);
  EXPECT_NE(read_all(listed.html()).find("未检查的输入（3 个）"), std::string::npos);
  auto sidecar_a = nlohmann::ordered_json::parse(read_all(dir_.path() / "a" / "r.json"));
  auto sidecar_b = nlohmann::ordered_json::parse(read_all(dir_.path() / "b" / "r.json"));
  // Two runs may differ in created_at, so it is dropped. All else must agree although the sets lie
  // in folders a and b, so the sidecar records neither its output folder nor the skipped inputs.
  sidecar_a.erase("created_at");
  sidecar_b.erase("created_at");
  EXPECT_EQ(sidecar_a, sidecar_b);
}

TEST_F(HtmlReport, ReportNeverReplacesAnInputFile) {
  // Exporting "paper.html" next to the scanned paper.pdf would replace the paper with the PDF report.
  const fs::path paper = dir_.path() / "paper.pdf";
  {
    std::ofstream(paper) << "%PDF-1.4 the user's paper";
  }
  // The size is given by hand, since the file holds a single line and no page that could be
  // measured.
  const ItemPtr from_paper = testing::named_item("P", paper, std::nullopt, PixelSize{10, 10});
  const std::vector<MatchPtr> matches = {testing::make_match(from_paper, from_paper, 0.9, korvel::wording::RiskGrade::kHigh)};
  // The set derives paper.pdf from paper.html, and that is the file the match refers to. A refusal
  // must leave nothing behind, so the HTML page may not exist afterwards either.
  EXPECT_THROW(generate_all_reports(matches, dir_.path() / "paper.html", 1), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_.path() / "paper.html"));
  // The rule also holds for a single page whose own target is an input picture.
  EXPECT_THROW(generate_html(scene_.matches, dir_.path() / "fig1.png", 1), std::invalid_argument);
  EXPECT_EQ(read_all(paper), "%PDF-1.4 the user's paper");
  EXPECT_EQ(input::open_image(*scene_.items[0]).cols, 360) << "fig1.png is untouched";
}

}  // namespace
}  // namespace korvel
