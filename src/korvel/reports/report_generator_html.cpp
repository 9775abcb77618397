// The main HTML report: one self-contained page, assembled in its final order
// and streamed into an atomic write.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "korvel/evidence_index.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"
#include "korvel/visualization/details.hpp"
#include "korvel/visualization/overview.hpp"
#include "korvel/wording.hpp"

namespace korvel {

namespace report_generator {

namespace {

constexpr std::string_view kBaseStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;background:#f4f7fb;color:#172033;font:15px \"Microsoft YaHei\",system-ui,sans-serif}"
    "main{max-width:1180px;margin:auto;padding:32px}"
    "h1{margin:0 0 8px;font-size:30px}"
    ".sub{color:#627189}"
    ".summary{background:white;border:1px solid #dce5ef;border-radius:18px;padding:24px;box-shadow:0 8px 30px #17365b12}"
    ".stats{display:grid;grid-template-columns:repeat(5,1fr);gap:12px;margin:22px 0}"
    ".stat{background:#f7faff;border:1px solid #e3ebf4;border-radius:12px;padding:15px}"
    ".stat b{display:block;font-size:25px;color:#176dcc}"
    ".bar{height:14px;background:#e9eef5;border-radius:8px;overflow:hidden;display:flex}"
    ".bar i{display:block;height:100%}"
    ".high{background:#e5484d}.mid{background:#f5a524}.low{background:#3ba272}.review{background:#6f63d9}"
    ".conclusion{margin:18px 0 0;padding:13px 15px;background:#edf6ff;border-left:4px solid #2383dc;border-radius:8px}"
    "article,.overview{background:white;border:1px solid #dce5ef;border-radius:16px;padding:20px;margin-top:18px;break-inside:avoid}"
    ".candidate-head,.metrics{display:flex;justify-content:space-between;gap:12px;flex-wrap:wrap}"
    ".candidate-head h2{margin:0}"
    ".badge{padding:7px 12px;border-radius:20px;color:white;font-weight:700}"
    ".risk-高{background:#d9363e}.risk-中{background:#dc8515}.risk-低{background:#25865f}.risk-待复核{background:#6257c7}"
    ".pair{display:grid;grid-template-columns:1fr 1fr;gap:14px;margin-top:16px}"
    "figure{margin:0;background:#f2f5f9;border-radius:10px;padding:10px;min-width:0}"
    "figcaption{font-weight:700;color:#31506f;overflow-wrap:anywhere}"
    ".zoom-trigger{display:block;width:100%;margin-top:9px;border:0;padding:0;background:white;border-radius:8px;cursor:zoom-in}"
    "figure img,.overview img{display:block;width:100%;height:350px;object-fit:contain;background:white;border-radius:8px}"
    ".overview img{height:auto;max-height:760px}"
    ".description{line-height:1.8;background:#f7faff;padding:12px;border-radius:9px}"
    ".metrics span{background:#edf4fb;padding:8px 11px;border-radius:8px}"
    "details{margin-top:14px;color:#5d6b7d}"
    "code{overflow-wrap:anywhere}"
    ".zoom-modal{display:none;position:fixed;inset:0;z-index:100;padding:24px;background:#07101de8;align-items:center;justify-content:center}"
    ".zoom-modal.open{display:flex}"
    ".zoom-modal__frame{position:relative;width:min(1600px,100%);height:min(92vh,1100px);padding:46px 18px 18px;border-radius:14px;background:#101d2e;box-shadow:0 25px 90px #0008}"
    ".zoom-modal img{width:100%;height:100%;object-fit:contain}"
    ".zoom-close{position:absolute;right:14px;top:10px;border:1px solid #6380a0;border-radius:8px;padding:7px 11px;background:#fff;color:#17365b;font-weight:700;cursor:pointer}"
    "@media(max-width:760px){main{padding:15px}.stats,.pair{grid-template-columns:1fr}.zoom-modal{padding:10px}.zoom-modal__frame{height:94vh;padding:44px 8px 8px}}";

constexpr std::string_view kFirstStyleAddition =
    ".risk-同视野核验{background:#167d8d}"
    ".field-table{width:100%;border-collapse:collapse;font-size:13px}"
    ".field-table td,.field-table th{padding:9px;border-bottom:1px solid #dce5ef;text-align:left;overflow-wrap:anywhere}";

constexpr std::string_view kSecondStyleAddition =
    ".source-pair img{height:220px}"
    ".detail-preview img{display:block;width:100%;height:auto;max-height:550px;object-fit:contain}"
    ".detail-section{margin-top:20px;border-top:1px solid #dce5ef;padding-top:6px}"
    ".report-watermark{position:fixed;inset:0;pointer-events:none;z-index:3;display:grid;place-content:center;color:#17365b;opacity:.065;font:36px Arial;transform:rotate(-25deg);white-space:nowrap}"
    ".report-site{color:#627189;text-align:center;font-size:12px;margin-top:22px}"
    ".zoom-modal{z-index:100}"
    "@media print{body{background:white}main{padding:0}.zoom-modal{display:none!important}.report-watermark{position:fixed}}";

constexpr std::string_view kZoomViewer =
    "<div id=\"korvel-zoom-modal\" class=\"zoom-modal\" role=\"dialog\" aria-modal=\"true\" "
    "aria-label=\"放大证据图片\" hidden><div class=\"zoom-modal__frame\"><button type=\"button\" "
    "class=\"zoom-close\" aria-label=\"关闭放大查看\">关闭</button><img alt=\"放大证据图片\"></div></div>";

constexpr std::string_view kZoomScript =
    "<script>\n"
    "(function () {\n"
    "  var modal = document.getElementById('korvel-zoom-modal');\n"
    "  if (!modal) return;\n"
    "  var picture = modal.querySelector('img');\n"
    "  var closeButton = modal.querySelector('.zoom-close');\n"
    "  function close() {\n"
    "    modal.classList.remove('open');\n"
    "    modal.hidden = true;\n"
    "    picture.removeAttribute('src');\n"
    "  }\n"
    "  var triggers = document.querySelectorAll('[data-korvel-zoom]');\n"
    "  for (var i = 0; i < triggers.length; i++) {\n"
    "    triggers[i].addEventListener('click', function (event) {\n"
    "      picture.src = event.currentTarget.getAttribute('data-full');\n"
    "      modal.hidden = false;\n"
    "      modal.classList.add('open');\n"
    "      closeButton.focus();\n"
    "    });\n"
    "  }\n"
    "  closeButton.addEventListener('click', close);\n"
    "  modal.addEventListener('click', function (event) {\n"
    "    if (event.target === modal) close();\n"
    "  });\n"
    "  document.addEventListener('keydown', function (event) {\n"
    "    if (event.key === 'Escape' && !modal.hidden) close();\n"
    "  });\n"
    "})();\n"
    "</script>";

std::string share(std::int64_t count, std::int64_t total) {
  return util::fixed_text(static_cast<double>(count) / static_cast<double>(total) * 100.0, 1) + "%";
}

std::string summary_section(const std::vector<MatchPtr>& matches, std::int64_t total_images) {
  const wording::RiskCounts counts = wording::count_risks(matches);
  const std::int64_t reviews = _field_count(matches);
  const std::int64_t reliable = static_cast<std::int64_t>(matches.size()) - reviews;
  const std::int64_t total = std::max<std::int64_t>(1, counts.total());
  const char* note = reviews > 0 ? "复制候选执行原有证据门控；同视野核验单列，不计入复制风险"
                                 : "输出前已执行覆盖率、内点率和 pHash 多层过滤";
  const auto stat = [](std::int64_t value, const char* label) {
    return "<div class=\"stat\"><b>" + std::to_string(value) + "</b>" + label + "</div>";
  };
  return "<section class=\"summary\"><h1>Korvel 图片查重证据报告</h1><p class=\"sub\">本地离线分析 · 共检查 " +
         std::to_string(total_images) + " 个图像单元 · " + note + "</p><div class=\"stats\">" +
         stat(reliable, "可靠候选") + stat(counts.high, "高风险") + stat(counts.medium, "中风险") +
         stat(counts.low, "低风险") + stat(counts.review, "待复核") + "</div><div class=\"bar\">" +
         "<i class=\"high\" style=\"width:" + share(counts.high, total) + "\"></i>" +
         "<i class=\"mid\" style=\"width:" + share(counts.medium, total) + "\"></i>" +
         "<i class=\"low\" style=\"width:" + share(counts.low, total) + "\"></i>" +
         "<i class=\"review\" style=\"width:" + share(counts.review, total) + "\"></i></div>" +
         "<p class=\"conclusion\"><b>结论：</b>" + _html_escape(_conclusion(matches)) + "</p></section>";
}

std::string card(std::int64_t number, const MatchPtr& match, const korvel::EvidenceIndex& context) {
  const std::string label_a = _html_escape(context.image_label(*match->a));
  const std::string label_b = _html_escape(context.image_label(*match->b));
  const std::string relation = _relation_text(number);
  std::string out = "<article><div class=\"candidate-head\"><h2>" + relation + " · 核验 " +
                    std::to_string(number) + " · " + label_a + " ↔ " + label_b + "</h2><span class=\"badge risk-" +
                    _html_escape(match->risk()) + "\">" + _html_escape(_match_badge(*match)) + "</span></div>\n";
  out += _source_html(match, &context);
  out += "<h3>" + _html_escape(_region_heading(*match)) + "</h3>\n";
  const auto side = [&](const std::string& label, const char* letter, const ImageItem& item) {
    return "<figure><figcaption>" + label + " · " + relation + letter + " · " + _html_escape(item.display_name()) +
           "</figcaption>" + _zoomable_image(item, std::string("候选 ") + letter + "：" + item.display_name()) +
           "</figure>";
  };
  out += "<div class=\"pair\">" + side(label_a, "A", *match->a) + side(label_b, "B", *match->b) + "</div>\n";
  out += "<section class=\"detail-section\"><h3>细节</h3>" +
         _zoomable_pil(visualization::render_details(*match), "细节连线", "detail-preview") + "<p>" +
         _html_escape(visualization::detail_caption(*match)) + "</p></section>\n";
  out += "<p class=\"description\">" + _html_escape(match->explanation) + "</p>";
  out += "<div class=\"metrics\"><span>" + _html_escape(format_evidence_metrics(match->evidence)) + "</span></div>\n";
  out += "<p>" + _html_escape(_region_description(*match)) + "</p>";
  out += "<details><summary>来源与可追溯信息</summary><code>" + _html_escape(util::native_text(match->a->source())) +
         "</code><br><code>" + _html_escape(util::native_text(match->b->source())) + "</code></details></article>";
  return out;
}

}  // namespace

std::string _skipped_html(const std::vector<input::SkippedInput>& skipped) {
  if (skipped.empty()) return {};
  // Styled in place: a page without skipped inputs keeps its style sheet as it was.
  std::string out =
      "<section class=\"skipped-inputs\" style=\"background:white;border:1px solid #f1d9a6;"
      "border-left:4px solid #dc8515;border-radius:16px;padding:16px 20px;margin-top:18px\">"
      "<h2 style=\"margin:0 0 6px;font-size:19px\">未检查的输入（" +
      std::to_string(skipped.size()) +
      " 个）</h2><p class=\"sub\" style=\"margin:0 0 8px\">以下输入没有参与本次检测，报告中的结果不包含其内容。</p>"
      "<ul style=\"margin:0;padding-left:20px;line-height:1.7;overflow-wrap:anywhere\">";
  for (const input::SkippedInput& entry : skipped) out += "<li>" + _html_escape(skipped_input_line(entry)) + "</li>";
  return out + "</ul></section>";
}

void _write_data_text(const std::vector<MatchPtr>& matches, const TextSink& sink) {
  // Outside strings JSON has no "<", so both rewrites touch only string
  // contents, read back as the same characters, and never straddle two
  // elements of the list.
  util::JsonArrayStream stream(util::JsonLayout::OneLine, [&](std::string_view piece) {
    std::string text(piece);
    util::replace_all(text, "<!--", "\\u003c!--");
    util::replace_all(text, "</", "<\\/");
    sink(text);
  });
  for (const auto& match : matches) stream.add(match->as_dict());
  stream.finish();
}

std::string _data_text(const std::vector<MatchPtr>& matches) {
  std::string text;
  _write_data_text(matches, [&](std::string_view piece) { text += piece; });
  return text;
}

void _write_html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                          const korvel::EvidenceIndex& context, const std::vector<input::SkippedInput>& skipped,
                          const TextSink& sink) {
  // Pieces from the data are repaired one by one; the fixed texts are valid.
  const auto data = [&](std::string_view piece) { sink(_valid_utf8(piece)); };
  sink("<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width\"><title>Korvel 图片查重报告</title><style>\n");
  sink(kBaseStyle);
  sink(kFirstStyleAddition);
  sink(kSecondStyleAddition);
  sink(" </style></head>\n<body><div class=\"report-watermark\" aria-hidden=\"true\">");
  sink(visualization::kProductAddress);
  sink("</div><main>\n");
  data(summary_section(matches, total_images));
  if (!skipped.empty()) data(_skipped_html(skipped));
  data(_field_table(matches, &context));
  sink("\n");
  data(_catalog_html(context));
  _write_relation_overviews(context, matches, data);
  // One card at a time: its pictures are encoded, written and released
  // before the next card is drawn.
  const auto numbered = context.numbered(matches);
  for (const auto& [number, match] : numbered) data(card(number, match, context));
  if (numbered.empty()) sink("<article>未发现达到多证据门槛的可靠候选（严格多层过滤后为 0）。</article>");
  sink("<script type=\"application/json\" id=\"korvel-data\">");
  _write_data_text(matches, data);
  sink("</script><article><b>免责声明：</b>本报告为计算机辅助筛查结果，不构成学术不端、科研结论或法律事实认定；"
       "应结合原始数据、实验记录和图注由专业人员复核。</article><p class=\"report-site\">Korvel · ");
  sink(visualization::kProductAddress);
  sink(" · 本地离线证据报告</p></main>\n");
  sink(kZoomViewer);
  sink(kZoomScript);
  sink("</body></html>\n");
}

std::string _html_document(const std::vector<MatchPtr>& matches, std::int64_t total_images,
                           const korvel::EvidenceIndex& context, const std::vector<input::SkippedInput>& skipped) {
  std::string doc;
  _write_html_document(matches, total_images, context, skipped, [&](std::string_view piece) { doc += piece; });
  return doc;
}

}  // namespace report_generator

std::filesystem::path generate_html(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                    std::int64_t total_images, const korvel::EvidenceIndex* context,
                                    const std::vector<input::SkippedInput>* skipped) {
  using namespace report_generator;
  static const std::vector<input::SkippedInput> none;
  const std::vector<input::SkippedInput>& listed = skipped ? *skipped : none;
  std::optional<korvel::EvidenceIndex> own;
  if (!context) context = &own.emplace(std::vector<ItemPtr>{}, matches);
  if (output.filename().empty()) throw std::invalid_argument("report output must name a file");
  _refuse_input_targets({output}, matches, context);
  _create_report_folder(output);
  // The page goes to the disk as it is assembled: however many cards it
  // holds, only the one being drawn is in memory.
  reports::write_file_atomically(
      output,
      [&](const reports::ByteSink& sink) { _write_html_document(matches, total_images, *context, listed, sink); },
      reports::FileMode::Text);
  return output;
}

}  // namespace korvel
