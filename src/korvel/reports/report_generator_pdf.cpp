// The PDF evidence report: fonts, pictures, page decoration and the content of
// the document, laid out by the flow layout and written atomically.
#include "korvel/reports/report_generator_pdf.hpp"

#include <string>
#include <system_error>

#include <QFont>
#include <QImage>
#include <QString>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/visualization/details.hpp"
#include "korvel/visualization/drawing.hpp"
#include "korvel/visualization/fonts.hpp"
#include "korvel/visualization/overview.hpp"
#include "korvel/wording.hpp"

namespace korvel {

namespace report_generator {

using reports::Cell;
using reports::HAlign;
using reports::LineBreaking;
using reports::Paragraph;
using reports::ParagraphStyle;
using reports::Picture;
using reports::Story;
using reports::Table;
using reports::VAlign;
using reports::mm;
namespace ts = reports::table_style;

namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

QColor hex(const char* text) { return QColor(QString::fromLatin1(text)); }

struct Styles {
  ParagraphStyle title, heading, section, body;
};

Styles make_styles(const std::string& font) {
  Styles s;
  s.title = {"cn-title", {font, 22.0}, 22.0, hex("#17365b"), HAlign::Centre, 0.0, 12.0, false, LineBreaking::Words};
  s.heading = {"cn-heading", {font, 14.0}, 18.0, hex("#176dcc"), HAlign::Left, 12.0, 8.0, true, LineBreaking::Words};
  s.section = s.heading;
  s.section.name = "cn-section";
  s.section.font.size = 10.0;
  s.section.leading = 13.0;
  s.section.space_before = 5.0;
  s.section.space_after = 5.0;
  s.body = {"cn-body", {font, 9.5}, 15.0, hex("#26364a"), HAlign::Left, 6.0, 0.0, false, LineBreaking::Cjk};
  return s;
}

Table summary_table(const std::vector<MatchPtr>& matches, const std::string& font, const Styles& styles) {
  const wording::RiskCounts counts = wording::count_risks(matches);
  Table table;
  table.col_widths = {mm(20), mm(20), mm(20), mm(22), mm(93)};
  table.rows = {
      {std::string("高风险"), std::string("中风险"), std::string("低风险"), std::string("待复核"), std::string("结论")},
      {std::to_string(counts.high), std::to_string(counts.medium), std::to_string(counts.low),
       std::to_string(counts.review), Paragraph{_conclusion(matches), styles.body}},
  };
  table.style = {
      ts::Font{{0, 0, -1, -1}, font},
      ts::Background{{0, 0, -1, 0}, hex("#eaf3fc")},
      ts::TextColor{{0, 0, -1, 0}, hex("#17365b")},
      ts::Grid{{0, 0, -1, -1}, 0.5, hex("#cad8e7")},
      ts::Vertical{{0, 0, -1, -1}, VAlign::Middle},
      ts::Horizontal{{0, 0, 3, -1}, HAlign::Centre},
      ts::Horizontal{{4, 0, 4, -1}, HAlign::Left},
      ts::Padding{{0, 0, -1, -1}, 7.0},
  };
  return table;
}

Table pair_table(const Match& match, int number, const korvel::EvidenceIndex& context, const Styles& styles) {
  const std::string relation = _relation_text(number);
  const auto caption = [&](const ImageItem& unit, const char* side) {
    return Paragraph{context.image_label(unit) + " · " + relation + side + ": " + unit.display_name(), styles.body};
  };
  Table table;
  table.col_widths = {mm(88), mm(88)};
  table.rows = {
      {_pdf_image(*match.a, kPdfBoxWidth, mm(42)), _pdf_image(*match.b, kPdfBoxWidth, mm(42))},
      {caption(*match.a, "A"), caption(*match.b, "B")},
  };
  table.style = {
      ts::Background{{0, 0, -1, -1}, hex("#f7f9fc")},
      ts::Box{{0, 0, -1, -1}, 0.6, hex("#d3deea")},
      ts::Vertical{{0, 0, -1, -1}, VAlign::Middle},
      ts::Horizontal{{0, 0, -1, 0}, HAlign::Centre},
      ts::Padding{{0, 0, -1, -1}, 5.0},
  };
  return table;
}

}  // namespace

// ---- fonts ------------------------------------------------------------------

std::string PdfFontRegistry::font(const std::vector<std::filesystem::path>& candidates) {
  std::lock_guard<std::mutex> guard(lock_);
  if (family_) return visualization::kReportFontAlias;
  for (const auto& path : candidates) {
    if (!file_exists(path)) continue;
    // A file that exists but does not load throws here: no later candidate.
    const std::string family = visualization::register_font_file(path);
    QFont::removeSubstitutions(QString::fromLatin1(visualization::kReportFontAlias));
    visualization::bind_font_alias(visualization::kReportFontAlias, family);
    family_ = family;
    return visualization::kReportFontAlias;
  }
  return kFallbackFont;
}

std::optional<std::string> PdfFontRegistry::family() const {
  std::lock_guard<std::mutex> guard(lock_);
  return family_;
}

std::string _font() {
  static PdfFontRegistry registry;
  return registry.font(visualization::font_candidates(visualization::FontUse::Document));
}

// ---- pictures ---------------------------------------------------------------

Picture _pdf_pil(const cv::Mat& image, double width, double height) {
  if (image.empty() || image.depth() != CV_8U) throw std::invalid_argument("picture must be an 8-bit image");
  cv::Mat rgb;
  switch (image.channels()) {
    case 1: cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB); break;
    case 3: rgb = image; break;
    case 4: cv::cvtColor(image, rgb, cv::COLOR_RGBA2RGB); break;
    default: throw std::invalid_argument("picture must have 1, 3 or 4 channels");
  }
  const cv::Mat reduced = visualization::thumbnail(rgb, kPdfPictureLimit);  // always a new Mat
  QImage pixels = QImage(reduced.data, reduced.cols, reduced.rows, static_cast<qsizetype>(reduced.step),
                         QImage::Format_RGB888)
                      .convertToFormat(QImage::Format_RGB32);
  Picture picture;
  picture.image = std::move(pixels);
  const double w = reduced.cols, h = reduced.rows;
  const double scale = std::min({1.0, width / w, height / h});
  picture.width = w * scale;
  picture.height = h * scale;
  return picture;
}

Picture _pdf_image(const ImageItem& item, double width, double height) {
  return _pdf_pil(input::open_image(item), width, height);
}

std::vector<std::uint8_t> _pdf_jpeg(const pdf::ImageSamples& image) {
  const int type = image.components == 1 ? CV_8UC1 : CV_8UC3;
  if ((image.components != 1 && image.components != 3) ||
      image.samples.size() != static_cast<std::size_t>(image.width) * image.height * image.components) {
    throw std::invalid_argument("report picture samples of an unexpected layout");
  }
  const cv::Mat samples(image.height, image.width, type, const_cast<std::uint8_t*>(image.samples.data()));
  cv::Mat bgr;  // a new Mat: the samples are not the writer's to change
  if (type == CV_8UC3) cv::cvtColor(samples, bgr, cv::COLOR_RGB2BGR);
  else bgr = samples;
  std::vector<std::uint8_t> jpeg;
  if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, kPdfJpegQuality}) || jpeg.empty()) {
    throw std::runtime_error("JPEG encoding of a report picture failed");
  }
  return jpeg;
}

// ---- page decoration --------------------------------------------------------

std::string _footer_text(int page) {
  return std::string(visualization::kProductAddress) + "  |  Korvel 离线报告  |  第 " + std::to_string(page) + " 页";
}

reports::PageDecoration _footer(const std::string& font) {
  return [font](reports::PageCanvas& canvas, int page) {
    const std::string site(visualization::kProductAddress);
    // Measured from the A4 page itself, not from the margins.
    const double page_width = canvas.geometry().width;
    const double page_height = canvas.geometry().height;
    canvas.save_state();
    canvas.set_fill_color(hex("#e9edf3"));
    canvas.translate(page_width / 2.0, page_height / 2.0);
    canvas.rotate(30.0);
    canvas.set_font(kFallbackFont, 32.0);
    canvas.draw_centred_string(0.0, 0.0, site);
    canvas.restore_state();
    canvas.save_state();
    canvas.set_font(font, 8.0);
    canvas.set_fill_color(hex("#718096"));
    canvas.draw_centred_string(page_width / 2.0, mm(8), _footer_text(page));
    canvas.restore_state();
  };
}

// ---- content ----------------------------------------------------------------

Story _pdf_story(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                 const korvel::EvidenceIndex& context, const std::string& font,
                 const std::vector<input::SkippedInput>& skipped) {
  const Styles styles = make_styles(font);
  const std::int64_t field_count = _field_count(matches);
  const auto body = [&](std::string text) { return Paragraph{std::move(text), styles.body}; };
  const auto spacer = [](double height) { return reports::Spacer{1.0, height}; };

  Story story;
  story.push_back(Paragraph{"Korvel 图片查重证据报告", styles.title});
  story.push_back(body("本地离线分析 - 检查 " + std::to_string(total_images) + " 个图像单元 - 可靠候选 " +
                       std::to_string(static_cast<std::int64_t>(matches.size()) - field_count) + " 组"));
  story.push_back(spacer(mm(6)));
  if (field_count != 0) {
    story.push_back(body("同视野核验 " + std::to_string(field_count) +
                         " 组（含全部强弱结果，单列、不计入复制风险）。形态对应不代表像素复制，请结合图注与原始数据判断。"));
  }
  story.push_back(summary_table(matches, font, styles));
  story.push_back(spacer(mm(7)));
  if (!skipped.empty()) {
    story.push_back(Paragraph{"未检查的输入（" + std::to_string(skipped.size()) + " 个）", styles.heading});
    story.push_back(body("以下输入没有参与本次检测，报告中的结果不包含其内容。"));
    for (const input::SkippedInput& entry : skipped) story.push_back(body("· " + skipped_input_line(entry)));
    story.push_back(spacer(mm(5)));
  }
  if (matches.empty()) {
    story.push_back(body("未发现通过严格多层过滤的候选。"));
  } else {
    story.push_back(body("阅读顺序：整体定位 → 重复区域 → 细节连线。连线仅代表已验证的对应特征，不等同于逐像素重复；"
                         "正常合并通道、放大展示等应结合图注判断。"));
    story.push_back(reports::PageBreak{});
  }

  story.push_back(Paragraph{"图片编号索引（编号沿用本次任务，不因筛选改变）", styles.heading});
  const std::vector<ItemPtr> entries = index_entries(context);
  for (const ItemPtr& unit : entries) {
    const auto page = unit->page();
    story.push_back(body(context.image_label(*unit) + " · " + unit->display_name() + " · " +
                         util::native_text(unit->source()) + " · 页／帧 " +
                         (page && *page != 0 ? std::to_string(*page) : std::string("—"))));
  }
  if (!entries.empty()) story.push_back(reports::PageBreak{});

  visualization::for_each_overview_page(context, matches, [&](const visualization::OverviewPage& page) {
    story.push_back(Paragraph{page.title, styles.heading});
    story.push_back(_pdf_pil(page.image, mm(176), mm(180)));
    story.push_back(body("同色方框与双向箭头对应同一 R 编号；分图完整列出所有导出关系。定位框不是逐像素重复范围；"
                         "原图无法还原时不推测位置。"));
    story.push_back(reports::PageBreak{});
  });

  const std::vector<korvel::NumberedRelation> numbered = context.numbered(matches);
  for (std::size_t position = 0; position < numbered.size(); ++position) {
    const auto& [index, match] = numbered[position];
    const Evidence& e = match->evidence;
    story.push_back(Paragraph{_relation_text(index) + " · 核验 " + std::to_string(index) + " · " +
                                  context.image_label(*match->a) + " 与 " + context.image_label(*match->b) + " - " +
                                  _match_badge(*match),
                              styles.heading});
    story.push_back(Paragraph{"整体定位", styles.section});
    story.push_back(_pdf_pil(visualization::relation_location(context, match).image, mm(176), mm(52)));
    story.push_back(Paragraph{_region_heading(*match), styles.section});
    story.push_back(pair_table(*match, index, context, styles));
    story.push_back(Paragraph{"细节", styles.section});
    story.push_back(_pdf_pil(visualization::render_details(*match), mm(176), mm(48)));
    story.push_back(body(visualization::detail_caption(*match)));
    story.push_back(spacer(mm(3)));
    story.push_back(body(match->explanation));
    story.push_back(spacer(mm(2)));
    story.push_back(body(format_evidence_metrics(e)));
    story.push_back(spacer(mm(3)));
    story.push_back(body(_region_description(*match)));
    if (position + 1 < numbered.size()) story.push_back(reports::PageBreak{});
  }

  story.push_back(spacer(mm(4)));
  // The closing lines stay together: never a last page with one line of them.
  ParagraphStyle closing = styles.body;
  closing.keep_together = true;
  story.push_back(Paragraph{"免责声明：本报告为计算机辅助筛查结果，不构成学术不端、科研结论或法律事实认定；"
                            "应结合原始数据、实验记录和图注由专业人员复核。",
                            closing});
  return story;
}

std::filesystem::path _generate_pdf(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                    std::int64_t total_images, const korvel::EvidenceIndex* context,
                                    const std::function<std::string()>& font_source,
                                    const std::vector<input::SkippedInput>* skipped) {
  std::optional<korvel::EvidenceIndex> own;
  if (!context) context = &own.emplace(std::vector<ItemPtr>{}, matches);
  if (output.filename().empty()) throw std::invalid_argument("report output must name a file");
  _refuse_input_targets({output}, matches, context);
  _create_report_folder(output);
  const std::string font = font_source();
  if (font != visualization::kReportFontAlias) {
    // Every heading and note of the report is Chinese: in a font without
    // those glyphs it would be unreadable, so no file is written.
    throw ReportFontError(
        "未找到可用的中文字体（黑体、微软雅黑或文泉驿微米黑），无法生成 PDF 报告；请安装中文字体后重试。");
  }
  const Story story = skipped ? _pdf_story(matches, total_images, *context, font, *skipped)
                              : _pdf_story(matches, total_images, *context, font);
  reports::PageGeometry geometry;
  const reports::PdfDocument document =
      reports::write_pdf(story, geometry, _footer(font), "Korvel 图片查重证据报告", _pdf_jpeg);
  reports::write_file_atomically(
      output, std::string_view(document.bytes.constData(), static_cast<std::size_t>(document.bytes.size())),
      reports::FileMode::Binary);
  return output;
}

}  // namespace report_generator

std::filesystem::path generate_pdf(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                   std::int64_t total_images, const korvel::EvidenceIndex* context,
                                   const std::vector<input::SkippedInput>* skipped) {
  return report_generator::_generate_pdf(matches, output, total_images, context,
                                         [] { return report_generator::_font(); }, skipped);
}

}  // namespace korvel
