// The PDF evidence report: its font registry, pictures and page decoration,
// the document's pages as laid out, and the written file read back through
// MuPDF (page size, text, fonts, images, rendering).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <cmath>
#include <random>

#include <QBuffer>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <QPdfWriter>

#include "korvel/evidence_index.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_pdf.hpp"
#include "korvel/reports/reports.hpp"
#include "korvel/visualization/fonts.hpp"
#include "reports/report_fixtures.hpp"
#include "reports/report_scene.hpp"
#include "support/pdf_inspection.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::report_generator {
namespace {

namespace fs = std::filesystem;
using reports::mm;
using reports::PageModel;
using reports::Picture;
using reports::TextRun;

// Checks the report at three depths: single helpers called directly, the page model that the
// layout returns in memory, and finished files parsed again from disk. The fixture writes a small
// scene of figures and matches into a temporary folder, numbers it with an index and obtains the
// font name, and the document tests build on these. The page model answers questions of order,
// wording and page breaks, while the parsed file answers what was really stored, such as fonts,
// image filters and text. Text is compared with its spaces removed, since layout and extraction
// both change them. Both font files named here must be installed, because the font test copies
// them.
const fs::path kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Reads in binary mode, so a comparison with the earlier content covers the exact bytes.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Text without its spaces and line ends (MuPDF reads spaces back as tabs).
std::string without_spaces(std::string text) {
  // Works byte by byte, which is harmless to UTF-8 because bytes of multi-byte characters never
  // equal these ASCII values. The expected text needs the same treatment, or be written without
  // spaces, before it is compared.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
  return text;
}

// ---- fonts ------------------------------------------------------------------

TEST(PdfFont, FirstExistingCandidateIsRegisteredOnceForTheProcess) {
  testing::TempDir dir;
  // The names are only slots in the candidate list. The content copied into them decides the
  // family, so a DejaVu copy under this name still reports "DejaVu Sans".
  const fs::path first = dir.path() / "simhei.ttf";
  const fs::path second = dir.path() / "msyh.ttc";
  {
    PdfFontRegistry registry;
    // A search that finds nothing must not be remembered, otherwise the call after the copy below
    // would still answer "Helvetica".
    EXPECT_EQ(registry.font({first, second}), "Helvetica") << "neither file: nothing registered";
    EXPECT_FALSE(registry.family());
    fs::copy_file(kDejaVu, first);
    EXPECT_EQ(registry.font({first, second}), "KorvelChinese") << "a later call looks again";
    EXPECT_EQ(registry.family(), "DejaVu Sans");
    // Removing the file shows that the second answer comes from the registration and not from
    // another look at the disk.
    fs::remove(first);
    EXPECT_EQ(registry.font({first, second}), "KorvelChinese") << "registered: no file is looked at";
  }
  {
    fs::copy_file(kDejaVu, first);
    fs::copy_file(kMicroHei, second);
    // A new registry is needed because the one above has already settled on its font and would
    // ignore both files.
    PdfFontRegistry both;
    EXPECT_EQ(both.font({first, second}), "KorvelChinese");
    EXPECT_EQ(both.family(), "DejaVu Sans") << "the first file wins";
    fs::remove(first);
    PdfFontRegistry only_second;
    EXPECT_EQ(only_second.font({first, second}), "KorvelChinese");
    EXPECT_EQ(only_second.family(), "WenQuanYi Micro Hei") << "face 0 of the collection";
  }
  {
    // A damaged file that exists is an error; the good file after it is not tried.
    std::mt19937 random(7);
    std::string noise(512, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const fs::path broken = dir.path() / "broken.ttf";
    // The temporary stream closes at the end of this statement, so the noise is on disk before the
    // registry opens the file.
    std::ofstream(broken, std::ios::binary) << noise;
    PdfFontRegistry damaged;
    // The second candidate is a good font here, so falling through to it would return a name
    // instead of throwing. The registry must also stay empty after the failure.
    EXPECT_THROW(damaged.font({broken, second}), visualization::FontError);
    EXPECT_FALSE(damaged.family());
  }
  // The process's own registry uses the system's Chinese font from here on.
  EXPECT_EQ(_font(), "KorvelChinese");
}

// ---- pictures ---------------------------------------------------------------

TEST(PdfPicture, ReducedToTheLimitAndFittedIntoItsBox) {
  struct Case {
    cv::Size pixels;
    double box_w, box_h;
    cv::Size embedded;
    double drawn_w, drawn_h;
  };
  // Two limits act one after the other. Pixels are reduced to at most 1800 x 1200, so 1000 x 3000
  // is scaled by 0.4 to 400 x 1200. The result is then fitted into the box in points with its
  // proportions kept, so that picture is 58 mm high and a third as wide. A small picture is not
  // enlarged: 100 x 80 pixels are drawn as 100 x 80 points although the box is larger.
  const Case cases[] = {
      {{3600, 1200}, mm(176), mm(180), {1800, 600}, mm(176), mm(176) / 3},
      {{1000, 1000}, mm(176), mm(48), {1000, 1000}, mm(48), mm(48)},
      {{100, 80}, kPdfBoxWidth, kPdfBoxHeight, {100, 80}, 100, 80},
      {{2000, 1000}, mm(176), mm(180), {1800, 900}, 498.90, 249.45},
      {{1000, 3000}, mm(78), mm(58), {400, 1200}, mm(58) / 3, mm(58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pixels.width << "x" << c.pixels.height);
    const Picture p = _pdf_pil(testing::make_texture(c.pixels, 3), c.box_w, c.box_h);
    EXPECT_EQ(p.image.width(), c.embedded.width);
    EXPECT_EQ(p.image.height(), c.embedded.height);
    EXPECT_NEAR(p.width, c.drawn_w, 0.01);
    EXPECT_NEAR(p.height, c.drawn_h, 0.01);
  }
  // Defaults: 78 x 58 mm.
  const Picture wide = _pdf_pil(testing::make_texture({1200, 300}, 4));
  // At 1200 x 300 the width is the tighter side: 78 mm wide gives 19.5 mm high, well under the 58
  // mm limit.
  EXPECT_NEAR(wide.width, mm(78), 1e-9);
  EXPECT_NEAR(wide.height, mm(78) / 4, 1e-9);
}

TEST(PdfPicture, AcceptsGrayAndAlphaAndLeavesTheCallersImage) {
  // Alpha 0 makes every pixel fully transparent, so blending with a background would change the
  // colour. The expected 10, 20, 30 also shows that the channels are taken in the order red,
  // green, blue.
  cv::Mat rgba(20, 30, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  // A clone is needed because assigning a cv::Mat shares its pixels, and a change made in place
  // would then go unnoticed.
  const cv::Mat before = rgba.clone();
  const Picture p = _pdf_pil(rgba);
  EXPECT_EQ(p.image.pixel(5, 5), qRgb(10, 20, 30)) << "alpha dropped, colour kept";
  EXPECT_FALSE(p.image.hasAlphaChannel());
  EXPECT_EQ(cv::norm(rgba, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(rgba.type(), CV_8UC4);
  const Picture g = _pdf_pil(cv::Mat(8, 8, CV_8UC1, cv::Scalar(77)));
  EXPECT_EQ(g.image.pixel(0, 0), qRgb(77, 77, 77));
  // Both 16-bit channels and an empty matrix are refused with an exception instead of being
  // converted or drawn as nothing.
  EXPECT_THROW(_pdf_pil(cv::Mat(8, 8, CV_16UC3)), std::invalid_argument);
  EXPECT_THROW(_pdf_pil(cv::Mat()), std::invalid_argument);
}

// ---- page decoration --------------------------------------------------------

TEST(PdfDecoration, WatermarkAndFooterLineFromTheA4Page) {
  EXPECT_EQ(_footer_text(1), "korvel.example  |  Korvel 离线报告  |  第 1 页");
  EXPECT_EQ(_footer_text(12), "korvel.example  |  Korvel 离线报告  |  第 12 页");
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  const reports::PageGeometry geometry;
  std::vector<reports::PagePrimitive> drawn;
  // The canvas records each primitive in the vector as it draws, so the decoration can be checked
  // without parsing a file.
  reports::PageCanvas canvas(geometry, writer, drawn);
  // The call with the font name returns the decorator, which is then applied to the canvas with
  // the page number.
  _footer("KorvelChinese")(canvas, 12);
  ASSERT_EQ(drawn.size(), 2u);
  // Order matters: the watermark comes first so that the footer line is painted over it.
  const auto& mark = std::get<TextRun>(drawn[0]);
  EXPECT_EQ(mark.text, "korvel.example");
  EXPECT_EQ(mark.font, (reports::TextFont{"Helvetica", 32.0}));
  EXPECT_EQ(mark.color, QColor(233, 237, 243));
  EXPECT_NEAR(mark.angle, 30.0, 1e-9);
  // Its baseline's middle is the page centre.
  const double rad = 30.0 * std::numbers::pi / 180.0;
  // The run's x and y are the start of its baseline. Going half the width along the 30 degree
  // slope must reach the centre, and as y grows downwards, rising text subtracts the sine part.
  EXPECT_NEAR(mark.x + mark.width / 2 * std::cos(rad), geometry.width / 2, 1e-9);
  EXPECT_NEAR(mark.y - mark.width / 2 * std::sin(rad), geometry.height / 2, 1e-9);
  const auto& line = std::get<TextRun>(drawn[1]);
  EXPECT_EQ(line.text, _footer_text(12));
  EXPECT_EQ(line.font, (reports::TextFont{"KorvelChinese", 8.0}));
  EXPECT_EQ(line.color, QColor(113, 128, 150));
  EXPECT_EQ(line.angle, 0.0);
  EXPECT_NEAR(line.x + line.width / 2, geometry.width / 2, 1e-9);
  // The distance is measured from the bottom edge while y counts from the top. On A4 that is
  // 841.89 - 22.68, about 819.2 points.
  EXPECT_NEAR(line.y, geometry.height - mm(8), 1e-9);
}

// ---- the document -----------------------------------------------------------

class PdfReport : public ::testing::Test {
 protected:
  // The order is fixed: the scene needs the temporary folder, and the index needs the scene's
  // items and matches. The index sits in an optional because it can only be built at this point.
  void SetUp() override {
    scene_ = testing::make_report_scene(dir_.path());
    index_.emplace(scene_.items, scene_.matches);
    font_ = _font();
    // Stops a test early when no Chinese font was registered, since its later checks would all
    // fail for that one reason.
    ASSERT_EQ(font_, "KorvelChinese");
  }

  // Runs the real story and layout but keeps only the page model, so nothing is written to disk.
  // The title "t" is a filler that these tests do not read. The total is the number of checked
  // units printed under the report title and is passed separately from the index.
  std::vector<PageModel> pages(const std::vector<MatchPtr>& matches, const korvel::EvidenceIndex& index,
                               std::int64_t total = 4) {
    return reports::write_pdf(_pdf_story(matches, total, index, font_), {}, _footer(font_), "t").pages;
  }

  // The texts of the page's content, in order, spaces removed.
  static std::vector<std::string> lines(const PageModel& page) {
    std::vector<std::string> out;
    // Only text runs from the content are taken. Pictures are skipped, and watermark and footer
    // are held in the page's decoration, so the first entry is the first text of the body.
    for (const auto& p : page.content)
      if (const auto* t = std::get_if<TextRun>(&p)) out.push_back(without_spaces(t->text));
    return out;
  }
  static std::string joined(const PageModel& page) {
    std::string all;
    for (const auto& l : lines(page)) all += l;
    return all;
  }
  // Searches the runs joined together, so a sentence that the layout wrapped over several lines is
  // still found.
  static bool has(const PageModel& page, const std::string& text) {
    return joined(page).find(without_spaces(text)) != std::string::npos;
  }

  // Declared first and therefore destroyed last, so the folder outlives the scene and the index
  // made from it.
  testing::TempDir dir_;
  testing::ReportScene scene_;
  std::optional<korvel::EvidenceIndex> index_;
  std::string font_;
};

TEST_F(PdfReport, EmptyReportIsOnePage) {
  const korvel::EvidenceIndex none(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  // The total of 7 with an empty index shows that the count in the heading comes from this
  // argument and not from the numbered units.
  const auto empty = pages({}, none, 7);
  ASSERT_EQ(empty.size(), 1u);
  const auto text = lines(empty[0]);
  const std::vector<std::string> expected = {
      "Korvel图片查重证据报告", "本地离线分析-检查7个图像单元-可靠候选0组", "高风险", "中风险", "低风险", "待复核",
      "结论", "0", "0", "0", "0"};
  // Guards the comparison below, which reads as many entries from the page as there are expected
  // ones.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), text.begin())) << joined(empty[0]);
  EXPECT_TRUE(has(empty[0], "未发现达到高/中风险门槛的候选；低风险结果仍需结合科研语境判断。"));
  EXPECT_TRUE(has(empty[0], "未发现通过严格多层过滤的候选。"));
  EXPECT_TRUE(has(empty[0], "图片编号索引（编号沿用本次任务，不因筛选改变）"));
  EXPECT_TRUE(has(empty[0], "免责声明："));
  EXPECT_FALSE(has(empty[0], "同视野核验"));

  // With numbered units but no matches the disclaimer stands alone after the index.
  const auto listed = pages({}, *index_);
  ASSERT_EQ(listed.size(), 2u);
  // The hostile name as written, its invalid byte shown as U+FFFD.
  EXPECT_TRUE(has(listed[0], "图004 · </script><!--<script>x\"y'z&\xEF\xBF\xBD.png"));
  EXPECT_TRUE(has(listed[0], "图001 · fig1.png · " + (dir_.path() / "fig1.png").string() + " · 页／帧 —"));
  // The heading is five characters of three UTF-8 bytes each, so 15 bytes cover exactly the whole
  // word and its full-width colon.
  EXPECT_EQ(lines(listed[1]).front().substr(0, 15), "免责声明：");
}

TEST_F(PdfReport, OnlyFieldReviewsCountNoReliableCandidates) {
  // Only the scene's second match is reported, while the index still covers all of them. It
  // therefore keeps R002 although it is the only entry in the list.
  const std::vector<MatchPtr> reviews = {scene_.matches[1]};
  const auto doc = pages(reviews, *index_);
  EXPECT_TRUE(has(doc[0], "可靠候选 0 组"));
  EXPECT_TRUE(has(doc[0], "同视野核验 1 组（含全部强弱结果，单列、不计入复制风险）。"));
  EXPECT_TRUE(has(doc[0], "本次包含同视野／跨通道形态核验，证据强弱不等同于复制风险；弱证据和未通过的组合不能认定对应。"));
  // The section's page number is not assumed, so each page is searched and the flag proves that
  // one of them matched.
  bool found = false;
  for (const auto& page : doc) {
    if (has(page, "R002 · 核验 2 · 图003 与 图003 - 同视野核验 · 证据中")) {
      found = true;
      EXPECT_TRUE(has(page, "核验面板（非复制范围）"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PdfReport, SectionsStartNewPagesAndHeadingsKeepWithTheirPictures) {
  // The first relation listed twice: two sections, R001 and R004 numbering.
  std::vector<MatchPtr> matches = scene_.matches;
  // The same pointer is appended, so the list has four entries and the repeat must get a number
  // and a section of its own. A new index is built because the fixture's one was made from the
  // three original matches.
  matches.push_back(scene_.matches[0]);
  const korvel::EvidenceIndex index(scene_.items, matches);
  const auto doc = pages(matches, index);
  ASSERT_GE(doc.size(), 3u);
  // Page 1 ends with the reading-order note, the index fills page 2.
  EXPECT_TRUE(joined(doc[0]).ends_with(without_spaces(
      "阅读顺序：整体定位 → 重复区域 → 细节连线。连线仅代表已验证的对应特征，不等同于逐像素重复；"
      "正常合并通道、放大展示等应结合图注判断。")));
  EXPECT_EQ(lines(doc[1]).front(), without_spaces("图片编号索引（编号沿用本次任务，不因筛选改变）"));
  std::vector<std::string> firsts;
  // Collection begins at the third page, since the first two are the summary and the index. A
  // heading found in this list is thereby known to open its page.
  for (std::size_t i = 2; i < doc.size(); ++i) firsts.push_back(lines(doc[i]).front());
  // Every relation section starts a page with its heading; so does every overview page.
  for (const std::string heading : {"R001·核验1·图001与图002-高风险·87.6%", "R002·核验2·图003与图003-同视野核验·证据中",
                                    "R003·核验3·图001与图004-中风险·70.0%", "R004·核验4·图001与图002-高风险·87.6%"}) {
    EXPECT_NE(std::find(firsts.begin(), firsts.end(), heading), firsts.end()) << heading;
  }
  std::size_t overview_pages = 0;
  for (std::size_t i = 2; i < doc.size(); ++i) {
    const auto& page = doc[i];
    const auto text = lines(page);
    // A relation section is recognised by a first line that begins with "R00" and contains 核验. Any
    // other page from the third on is counted as an overview page and must carry the legend.
    if (text.front().rfind("R00", 0) == 0 && text.front().find("核验") != std::string::npos) {
      // Heading, 整体定位 and the location picture on one page; the detail picture too.
      std::size_t images = 0;
      // holds_alternative gives a bool, so each picture adds one. Four means that no picture of
      // the section slipped to another page.
      for (const auto& p : page.content) images += std::holds_alternative<reports::ImageRun>(p);
      EXPECT_EQ(images, 4u) << text.front() << ": location, A, B and detail on the section's page";
      EXPECT_EQ(text[1], "整体定位");
    } else {
      ++overview_pages;
      EXPECT_TRUE(has(page, "同色方框与双向箭头对应同一 R 编号")) << text.front();
    }
  }
  EXPECT_GE(overview_pages, 2u);
  // The disclaimer follows the last section directly.
  EXPECT_TRUE(joined(doc.back()).ends_with(without_spaces(
      "免责声明：本报告为计算机辅助筛查结果，不构成学术不端、科研结论或法律事实认定；"
      "应结合原始数据、实验记录和图注由专业人员复核。")));
  // The disclaimer ends this page and the last section's heading is on it too, so no page break
  // lies between them.
  EXPECT_TRUE(has(doc.back(), "R004 · 核验 4"));
  // Every page, the first included, has the watermark beneath and its own footer line.
  for (const auto& page : doc) {
    // The decoration is tied to the page's own number, so a counter that lagged or started at the
    // wrong page would show up here.
    ASSERT_EQ(page.decoration.size(), 2u);
    EXPECT_EQ(std::get<TextRun>(page.decoration[0]).text, "korvel.example");
    EXPECT_EQ(std::get<TextRun>(page.decoration[1]).text, _footer_text(page.number));
  }
}

// The samples of a picture as the PDF writer embeds them (RGB).
pdf::ImageSamples samples_of(const QImage& image) {
  // Filled row by row with three bytes per pixel and no padding, which allows a direct comparison
  // with decoded PDF samples. Reading through pixel() gives RGB for gray images as well.
  pdf::ImageSamples s{image.width(), image.height(), 3, {}};
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      s.samples.insert(s.samples.end(), {std::uint8_t(qRed(p)), std::uint8_t(qGreen(p)), std::uint8_t(qBlue(p))});
    }
  }
  return s;
}

TEST_F(PdfReport, PicturesAreStoredAsJpegAtTheirReducedSize) {
  // Reduced by 0.75 to 1800 x 750, the size expected of the stored image further down.
  const Picture big = _pdf_pil(testing::make_texture({2400, 1000}, 9), mm(176), mm(180));
  // OpenCV takes rows before columns, so this is 400 wide and 300 high. The brighter block covers
  // x 100 to 249 and y 100 to 179.
  cv::Mat flat(300, 400, CV_8UC1, cv::Scalar(90));
  flat(cv::Rect(100, 100, 150, 80)).setTo(200);
  const Picture gray = _pdf_pil(flat, mm(176), mm(48));
  const reports::Story story = {big, gray};
  const fs::path lossless = dir_.path() / "lossless.pdf";
  const fs::path out = dir_.path() / "picture.pdf";
  const auto write = [](const fs::path& path, const reports::PdfDocument& document) {
    // The stream is a temporary and closes when the statement ends, so the file is complete before
    // it is inspected.
    std::ofstream(path, std::ios::binary).write(document.bytes.constData(), document.bytes.size());
  };
  write(lossless, reports::write_pdf(story, {}, {}, "t"));
  // The same story is written twice and differs only in the encoder, so differences in filter and
  // size come from the encoder alone.
  write(out, reports::write_pdf(story, {}, {}, "t", _pdf_jpeg));
  {
    // Without an encoder the flow layout embeds the pixels as they are.
    const auto kept = testing::inspect_pdf(lossless);
    ASSERT_EQ(kept.pages.size(), 1u);
    ASSERT_EQ(kept.pages[0].images.size(), 2u);
    for (const auto& image : kept.pages[0].images) EXPECT_EQ(image.filters, std::vector<std::string>{"FlateDecode"});
    // Flate is lossless, so the decoded samples must match exactly.
    EXPECT_EQ(kept.pages[0].images[0].rgb, samples_of(big.image).samples);
  }
  const auto pdf = testing::inspect_pdf(out);
  ASSERT_EQ(pdf.pages.size(), 1u);
  ASSERT_EQ(pdf.pages[0].images.size(), 2u);
  const auto& image = pdf.pages[0].images[0];
  EXPECT_EQ(image.width, 1800);
  EXPECT_EQ(image.height, 750);
  EXPECT_EQ(image.filters, std::vector<std::string>{"DCTDecode"});
  // The stored stream is the quality-88 JPEG of the picture's own pixels.
  const pdf::ImageSamples pixels = samples_of(big.image);
  std::vector<std::uint8_t> expected;
  cv::Mat bgr;
  // The matrix wraps the sample buffer without copying it. Its constructor wants a non-const
  // pointer, but cvtColor only reads the source and writes to a separate matrix. The swap is
  // needed because imencode expects blue first.
  cv::cvtColor(cv::Mat(750, 1800, CV_8UC3, const_cast<std::uint8_t*>(pixels.samples.data())), bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imencode(".jpg", bgr, expected, {cv::IMWRITE_JPEG_QUALITY, 88}));
  // Byte equality shows that the encoder's output goes into the file unchanged and is not
  // compressed a second time.
  EXPECT_EQ(image.stored, expected);
  EXPECT_EQ(_pdf_jpeg(pixels), expected);
  double error = 0.0;
  // Adds up the absolute difference of every sample. The limit is the mean, here over 1800 x 750 x
  // 3 values, so single larger JPEG errors are tolerated.
  for (std::size_t i = 0; i < pixels.samples.size(); ++i) error += std::abs(int(image.rgb[i]) - int(pixels.samples[i]));
  EXPECT_LT(error / static_cast<double>(pixels.samples.size()), 6.0) << "decodes close to the picture";
  // A gray picture is stored as JPEG too, whatever colour space the writer chose.
  const auto& second = pdf.pages[0].images[1];
  EXPECT_EQ(second.filters, std::vector<std::string>{"DCTDecode"});
  EXPECT_EQ(second.width, 400);
  EXPECT_EQ(second.height, 300);
  // The pixel at 150, 150 lies inside the brighter block and the one at 20, 20 outside it. The
  // index is (row x width + column) x 3, and the tolerance of 3 allows for JPEG loss.
  EXPECT_NEAR(second.rgb[(150 * 400 + 150) * 3], 200, 3);
  EXPECT_NEAR(second.rgb[(20 * 400 + 20) * 3], 90, 3);
  // The JPEG file must be less than a third of the size of the lossless one.
  EXPECT_LT(fs::file_size(out) * 3, fs::file_size(lossless));
  ASSERT_EQ(pdf.pages[0].image_boxes.size(), 2u);
  const auto& box = pdf.pages[0].image_boxes[0];
  EXPECT_NEAR(box.x1 - box.x0, mm(176), 0.05);
  // The width is the tighter side: 176 mm x 1000 / 2400 is about 73.3 mm, below the 180 mm
  // allowed.
  EXPECT_NEAR(box.y1 - box.y0, mm(176) * 1000 / 2400, 0.05);
  EXPECT_NEAR((box.x0 + box.x1) / 2, pdf.pages[0].width / 2, 0.05);
  EXPECT_EQ(testing::render_pdf_pages(out, 0.5), 0) << "no MuPDF warnings";
}

TEST_F(PdfReport, WrittenFileReadsBackThroughMupdf) {
  // Neither folder exists yet, so the writer has to create them. The unusual extension shows that
  // the name is not altered.
  const fs::path out = dir_.path() / "nested" / "folders" / "report.bin";
  EXPECT_EQ(generate_pdf(scene_.matches, out, 4, &*index_), out) << "written at exactly that name";
  const auto pdf = testing::inspect_pdf(out);
  EXPECT_EQ(pdf.title, "Korvel 图片查重证据报告");
  // Laying out the same input in memory gives the expected page count without fixing a number
  // here.
  const auto model = pages(scene_.matches, *index_);
  ASSERT_EQ(pdf.pages.size(), model.size());
  for (std::size_t i = 0; i < pdf.pages.size(); ++i) {
    const auto& page = pdf.pages[i];
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_NEAR(page.width, 595.28, 0.5);
    EXPECT_NEAR(page.height, 841.89, 0.5);
    const std::string text = without_spaces(page.text());
    EXPECT_NE(text.find("korvel.example|Korvel离线报告|第" + std::to_string(i + 1) + "页"), std::string::npos);
    // The footer line: centred, its baseline 8 mm above the bottom edge.
    const auto footer = std::find_if(page.lines.begin(), page.lines.end(), [](const testing::PdfTextLine& l) {
      return l.text.find("离线报告") != std::string::npos;
    });
    ASSERT_NE(footer, page.lines.end());
    EXPECT_NEAR((footer->bbox.x0 + footer->bbox.x1) / 2, page.width / 2, 2.0);
    EXPECT_NEAR(footer->origin_y, page.height - mm(8), 1.0);
    // The watermark rises to the right at 30 degrees.
    const auto mark = std::find_if(page.lines.begin(), page.lines.end(), [](const testing::PdfTextLine& l) {
      return without_spaces(l.text) == "korvel.example";
    });
    ASSERT_NE(mark, page.lines.end());
    EXPECT_NEAR(mark->dir_x, std::cos(std::numbers::pi / 6), 0.01);
    // The vertical part is negative because y grows downwards on the page: 30 degrees gives about
    // 0.87 across and 0.5 up.
    EXPECT_NEAR(mark->dir_y, -std::sin(std::numbers::pi / 6), 0.01);
    for (const auto& font : page.fonts) EXPECT_TRUE(font.embedded) << font.base_font;
    for (const auto& image : page.images) {
      EXPECT_LE(image.width, 1800);
      EXPECT_LE(image.height, 1200);
      EXPECT_EQ(image.filters, std::vector<std::string>{"DCTDecode"}) << "every picture is a JPEG";
    }
  }
  const std::string first = without_spaces(pdf.pages[0].text());
  EXPECT_NE(first.find("Korvel图片查重证据报告"), std::string::npos);
  // The scene has three matches, but the same-field review is not counted, which leaves two
  // reliable candidates.
  EXPECT_NE(first.find("本地离线分析-检查4个图像单元-可靠候选2组"), std::string::npos);
  bool chinese_font = false;
  for (const auto& font : pdf.pages[0].fonts) chinese_font |= font.base_font.find("WenQuanYi") != std::string::npos;
  EXPECT_TRUE(chinese_font) << "the report font is embedded";
  // Display names with markup characters stand as written.
  std::string all;
  for (const auto& page : pdf.pages) all += without_spaces(page.text());
  EXPECT_NE(all.find("</script><!--<script>x\"y'z&"), std::string::npos);
  EXPECT_NE(all.find("alert(1)</script>&\"quoted\"'single'"), std::string::npos);
}

TEST_F(PdfReport, EveryPageRendersThroughMupdf) {
  const fs::path out = dir_.path() / "report.pdf";
  generate_pdf(scene_.matches, out, 4, &*index_);
  // The output goes to the build's test folder and not the temporary one, so the pages can still
  // be looked at after the run.
  const fs::path pictures = fs::path(KORVEL_TEST_OUTPUT_DIR) / "pdf_report";
  fs::create_directories(pictures);
  EXPECT_EQ(testing::render_pdf_pages(out, 1.0, pictures), 0) << "no MuPDF warnings";
  // A previous run may have left this file, and copy_file fails on an existing target unless
  // overwriting is requested.
  fs::copy_file(out, pictures / "report.pdf", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(fs::exists(pictures / "page-1.png"));
}

TEST_F(PdfReport, FailuresLeaveTheEarlierReport) {
  const fs::path out = dir_.path() / "report.pdf";
  std::ofstream(out, std::ios::binary) << "earlier report";
  // No Chinese font: refused with a Chinese message instead of an unreadable file.
  PdfFontRegistry nothing;
  // With no file to register this yields "Helvetica", which the generator must turn into an error
  // before it touches the output.
  const auto missing = [&] { return nothing.font({dir_.path() / "none.ttf"}); };
  try {
    _generate_pdf(scene_.matches, out, 4, &*index_, missing);
    ADD_FAILURE() << "no error";
  } catch (const ReportFontError& error) {
    EXPECT_NE(std::string(error.what()).find("中文字体"), std::string::npos);
  }
  EXPECT_EQ(read_all(out), "earlier report");
  // A unit whose file vanished: the error reaches the caller, nothing is replaced.
  const ItemPtr gone = testing::file_item("G", dir_.path() / "vanished.png", "vanished.png");
  const std::vector<MatchPtr> broken = {testing::make_match(gone, scene_.items[0], 0.9, korvel::wording::RiskGrade::kHigh)};
  EXPECT_ANY_THROW(generate_pdf(broken, out, 1));
  // A record the index never numbered.
  const MatchPtr stranger = testing::make_match(scene_.items[0], scene_.items[1], 0.9, korvel::wording::RiskGrade::kHigh);
  EXPECT_THROW(generate_pdf({stranger}, out, 1, &*index_), std::out_of_range);
  EXPECT_EQ(read_all(out), "earlier report");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++files;
  // Counts the folder's direct entries after all three failures, so a leftover from any of them
  // would raise the number.
  EXPECT_EQ(files, 5u) << "the four figures and the earlier report: no temporary file left";
}

TEST_F(PdfReport, AFolderThatCannotBeMadeIsNamedInChinese) {
  const fs::path blocker = dir_.path() / "notes.txt";
  std::ofstream(blocker) << "a file where the folder should be";
  // The parent path runs through an ordinary file, so creating the folders must fail whatever the
  // user's permissions are.
  const fs::path out = blocker / "deeper" / "report.pdf";
  try {
    generate_pdf(scene_.matches, out, 4, &*index_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("无法创建报告所在的文件夹"), std::string::npos) << text;
    EXPECT_NE(text.find(out.string()), std::string::npos) << "names the report: " << text;
  }
  EXPECT_EQ(read_all(blocker), "a file where the folder should be");
}

TEST_F(PdfReport, SkippedInputsAreListedAfterTheSummaryTable) {
  const auto skipped = testing::skipped_inputs(dir_.path() / "in");
  const auto doc = reports::write_pdf(_pdf_story(scene_.matches, 4, *index_, font_, skipped), {}, _footer(font_), "t").pages;
  const auto first = lines(doc[0]);
  // Returns the position of a run that equals the whole text. A text that is not there gives the
  // size of the list, so a comparison fails when its left-hand text is absent.
  const auto at = [&](const std::string& text) {
    return std::find(first.begin(), first.end(), without_spaces(text)) - first.begin();
  };
  EXPECT_LT(at("结论"), at("未检查的输入（3 个）"));
  EXPECT_LT(at("未检查的输入（3 个）"), at("以下输入没有参与本次检测，报告中的结果不包含其内容。"));
  for (const auto& entry : skipped) EXPECT_TRUE(has(doc[0], "· " + skipped_input_line(entry))) << entry.path;
  EXPECT_TRUE(has(doc[0], "阅读顺序：整体定位"));
  // Without any, page 1 has no such section.
  EXPECT_FALSE(has(pages(scene_.matches, *index_)[0], "未检查的输入"));

  // Written through the report set and read back through MuPDF.
  const ReportPaths paths = generate_all_reports(scene_.matches, dir_.path() / "set" / "r.html", 4, &*index_, &skipped);
  const auto pdf = testing::inspect_pdf(paths.pdf(), false);
  const std::string text = without_spaces(pdf.pages.at(0).text());
  EXPECT_NE(text.find("未检查的输入（3个）"), std::string::npos);
  for (const auto& entry : skipped) EXPECT_NE(text.find(without_spaces(skipped_input_line(entry))), std::string::npos);
}

TEST_F(PdfReport, ClosingLinesNeverSplitOverTwoPages) {
  // Entries of one and of two lines move the disclaimer down in steps of a
  // few points, across the foot of the first and second pages.
  const korvel::EvidenceIndex none(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  std::string folder = "/数据";
  // Fifty wide characters make the path too long for one line, which yields the two-line entries.
  for (int i = 0; i < 50; ++i) folder += "图";
  const std::string opening = without_spaces("免责声明：");
  // These are the disclaimer's last words. If the block were split, the last page would hold them
  // without the opening.
  const std::string closing = without_spaces("图注由专业人员复核。");
  int moved = 0;
  // Tries 4 x 40 = 160 layouts. One-line entries move the text in even steps, and the two-line
  // ones shift those steps, so more positions near the page foot are reached.
  for (int twos = 0; twos < 4; ++twos) {
    for (int ones = 0; ones < 40; ++ones) {
      std::vector<input::SkippedInput> skipped;
      for (int i = 0; i < ones; ++i) skipped.push_back({"/in/" + std::to_string(i) + ".png", "", "无法解码图片", nullptr});
      for (int i = 0; i < twos; ++i) skipped.push_back({folder + std::to_string(i) + ".png", "", "无法解码图片", nullptr});
      const auto doc = reports::write_pdf(_pdf_story({}, 1, none, font_, skipped), {}, _footer(font_), "t").pages;
      const PageModel& last = doc.back();
      SCOPED_TRACE(std::to_string(ones) + " + " + std::to_string(twos) + " entries");
      EXPECT_NE(joined(last).find(closing), std::string::npos);
      EXPECT_NE(joined(last).find(opening), std::string::npos) << "the closing line stands alone";
      // Counts the layouts where the whole disclaimer moved to a new page. Without one of these
      // the sweep would not have reached the case it is meant to cover.
      if (doc.size() > 1 && lines(last).front().rfind(opening, 0) == 0) ++moved;
    }
  }
  EXPECT_GT(moved, 0) << "some layouts start a page with the disclaimer";
}

TEST_F(PdfReport, ReportSetWritesThePdfBesideTheHtml) {
  const ReportPaths paths = generate_all_reports(scene_.matches, dir_.path() / "out" / "Study.html", 4, &*index_);
  // The HTML path sets the folder and base name for the whole set, and only the extension changes.
  EXPECT_EQ(paths.pdf(), dir_.path() / "out" / "Study.pdf");
  EXPECT_EQ(paths.path("pdf"), paths.pdf());
  const auto pdf = testing::inspect_pdf(paths.pdf(), false);
  // The summary page, the index page and a page for each of the three relations already make five.
  EXPECT_GE(pdf.pages.size(), 5u);
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "Study.json"));
  // The package offers the same writer.
  const fs::path again = dir_.path() / "again.pdf";
  EXPECT_EQ(reports::generate_pdf(scene_.matches, again, 4, &*index_), again);
  // Compares page counts and not bytes, so it holds whether or not two runs write identical files.
  EXPECT_EQ(testing::inspect_pdf(again, false).pages.size(), pdf.pages.size());
}

}  // namespace
}  // namespace korvel::report_generator
