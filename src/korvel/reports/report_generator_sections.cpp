// The inline pictures of the HTML report and its sections: zoom buttons, the
// image catalogue, the overview sections, the review table and the location
// block of each card.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/visualization/drawing.hpp"
#include "korvel/visualization/overview.hpp"

namespace korvel::report_generator {

namespace {

// Hands back a CV_8UC3 input as it is, so the result then shares its pixels with the caller's
// image and must not be drawn on. Gray and RGBA inputs are converted into a new buffer, the alpha
// being dropped; another type throws std::invalid_argument.
cv::Mat as_rgb(const cv::Mat& image) {
  if (image.type() == CV_8UC3) return image;
  cv::Mat rgb;
  if (image.type() == CV_8UC1) cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB);
  else if (image.type() == CV_8UC4) cv::cvtColor(image, rgb, cv::COLOR_RGBA2RGB);
  else throw std::invalid_argument("report pictures must be 8-bit gray, RGB or RGBA");
  return rgb;
}

}  // namespace

// Keeps the order of context.entries(), so the HTML catalogue and the sidecar's image_catalog list
// the units in the same sequence.
std::vector<ItemPtr> index_entries(const korvel::EvidenceIndex& context) {
  std::vector<ItemPtr> items;
  items.reserve(context.entries().size());
  for (const auto& entry : context.entries()) items.push_back(entry.second);
  return items;
}

std::string jpeg_data_uri(const cv::Mat& rgb, int quality, bool optimize_huffman, bool progressive) {
  cv::Mat bgr;
  // OpenCV's encoder takes three-channel pixels as BGR; without this swap red and blue would trade
  // places in the report. as_rgb comes first so that gray and RGBA pictures are accepted too.
  cv::cvtColor(as_rgb(rgb), bgr, cv::COLOR_RGB2BGR);
  std::vector<int> options = {cv::IMWRITE_JPEG_QUALITY, quality};
  // imencode reads the options as a flat list of key and value pairs, so each flag is appended
  // together with its value.
  if (optimize_huffman) options.insert(options.end(), {cv::IMWRITE_JPEG_OPTIMIZE, 1});
  if (progressive) options.insert(options.end(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  std::vector<std::uint8_t> jpeg;
  if (!cv::imencode(".jpg", bgr, jpeg, options) || jpeg.empty()) {
    throw std::runtime_error("JPEG encoding of a report picture failed");
  }
  // fromRawData does not copy: the QByteArray only points into `jpeg`, which has to stay alive and
  // unchanged until toBase64 has built its own array.
  const QByteArray base64 =
      QByteArray::fromRawData(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()))
          .toBase64();
  return "data:image/jpeg;base64," + base64.toStdString();
}

std::string _image_data(const cv::Mat& image, cv::Size box) {
  // Every card carries several of these: the smallest encoding of quality 90.
  return jpeg_data_uri(visualization::thumbnail(as_rgb(image), box), 90, true, true);
}

// Encodes the picture twice, as a preview in the default box of _image_data and as a larger
// version for zooming, and puts both inline as data URIs. The label is escaped here, so callers
// pass it raw; css_class goes into the attribute unescaped and must be plain class names.
std::string _zoomable_pil(const cv::Mat& image, std::string_view label, std::string_view css_class) {
  const std::string preview = _image_data(image);
  // This box is repeated as text in data-preview-cap below; change the two together.
  const std::string full = _image_data(image, cv::Size(2600, 1800));
  const std::string safe_label = _html_escape(label);
  std::string out;
  // The two base64 strings make up nearly all of the text; 256 leaves room for the markup, and a
  // long label merely costs a reallocation.
  out.reserve(preview.size() + full.size() + 256);
  out += "<button type=\"button\" class=\"zoom-trigger ";
  out += css_class;
  out += "\" data-korvel-zoom data-preview-cap=\"2600x1800\" data-full=\"";
  out += full;
  out += "\" aria-label=\"放大查看";
  out += safe_label;
  out += "\"><img src=\"";
  out += preview;
  out += "\" alt=\"";
  out += safe_label;
  out += "\"></button>";
  return out;
}

std::string _zoomable_image(const ImageItem& item, std::string_view label, std::string_view css_class) {
  return _zoomable_pil(input::open_image(item), label, css_class);
}

std::string _catalog_html(const korvel::EvidenceIndex& context) {
  std::string rows;
  for (const ItemPtr& item : index_entries(context)) {
    rows += "<tr><td>" + _html_escape(context.image_label(*item)) + "</td><td>" +
            _html_escape(item->display_name()) + "</td><td>" + _html_escape(util::native_text(item->source())) +
            "</td><td>" + (item->page() && *item->page() != 0 ? std::to_string(*item->page()) : "—") +
            "</td></tr>";
  }
  return "<section class=\"overview\"><h2>图片编号索引</h2><p>图片编号沿用本次任务，不因筛选改变；R编号对应候选关系，不是图片数量。</p>"
         "<table class=\"field-table\"><tr><th>图片编号</th><th>图片</th><th>来源</th><th>页／帧</th></tr>" +
         rows + "</table></section>";
}

// Works in two passes: the first keeps a description for each relation number and notes which
// numbers are field reviews, the second builds one section per overview page and looks these up by
// number. Each section goes to `sink` as soon as it is ready, so this function never holds the
// encoded pictures of more than one page.
void _write_relation_overviews(const korvel::EvidenceIndex& context, const std::vector<MatchPtr>& matches,
                               const std::function<void(std::string_view)>& sink) {
  std::map<std::int64_t, std::string> descriptions;
  std::set<std::int64_t> reviews;
  for (const auto& [number, match] : context.numbered(matches)) {
    descriptions[number] = _relation_text(number) + "：" + visualization::relation_kind(*match);
    if (is_field_review(*match)) reviews.insert(number);
  }
  visualization::for_each_overview_page(context, matches, [&](const visualization::OverviewPage& page) {
    bool shows_review = false;
    std::string line;
    for (std::size_t i = 0; i < page.relation_numbers.size(); ++i) {
      const std::int64_t number = page.relation_numbers[i];
      // One field review among the page's relations is enough to change the wording for the whole
      // page.
      shows_review = shows_review || reviews.count(number) > 0;
      if (i > 0) line += "；";
      const auto found = descriptions.find(number);
      // A page number without a description still appears, as its bare relation label.
      line += found != descriptions.end() ? found->second : _relation_text(number);
    }
    const char* kind = shows_review ? "候选与核验关系总览" : "疑似局部复制关系总览";
    std::string out = "<section class=\"overview\"><h2>" + _html_escape(page.title) + "</h2>";
    out += _zoomable_pil(page.image, page.title);
    out += "<p>" + _html_escape(line) + "</p><p>" + kind +
           "：同色方框表示对应区域，双向箭头连接对应位置。总图包含全部导出关系；分图每页最多2组，未截断关系。"
           "同视野核验单独标明，不计作复制。无法还原的原图不绘制推测位置。</p></section>";
    // The sink gets a view of the local string `out`, so it must write or copy the text before it
    // returns.
    sink(out);
  });
}

// Joins every section into one string, pictures included; _write_relation_overviews with a sink of
// its own avoids holding them all at once.
std::string _relation_overviews_html(const korvel::EvidenceIndex& context,
                                     const std::vector<MatchPtr>& matches) {
  std::string out;
  _write_relation_overviews(context, matches, [&](std::string_view section) { out += section; });
  return out;
}

std::string _field_table(const std::vector<MatchPtr>& matches, const korvel::EvidenceIndex* context) {
  std::optional<korvel::EvidenceIndex> own;
  // emplace returns a reference to the index stored in `own`. That optional is declared at
  // function scope so that `context` stays valid after this statement.
  if (!context) context = &own.emplace(std::vector<ItemPtr>{}, matches);
  std::string rows;
  std::int64_t count = 0;
  for (const auto& [number, match] : context->numbered(matches)) {
    // The filter runs after numbering, so rows keep their relation numbers: if relations 1 to 3
    // are numbered and only 2 and 3 are reviews, the rows show 2 and 3 while the heading counts 2.
    if (!is_field_review(*match)) continue;
    ++count;
    const Evidence& e = match->evidence;
    rows += "<tr><td>" + _relation_text(number) + "</td><td>" + _html_escape(context->image_label(*match->a)) +
            " ↔ " + _html_escape(context->image_label(*match->b)) + " · " + _html_escape(match->a->display_name()) +
            " ↔ " + _html_escape(match->b->display_name()) + "</td><td>证据" + _html_escape(e.field_strength()) +
            "</td><td>" + util::fixed_text(e.registration_correlation, 3) + "</td><td>" +
            std::to_string(e.validated_tiles) + "/16</td></tr>";
  }
  // Without any field review the result is empty, so no heading stands over an empty table.
  if (count == 0) return {};
  return "<section class=\"overview\"><h2>同视野核验 " + std::to_string(count) +
         " 组</h2><p>以下每对均独立核验，包含弱证据及未通过结果。形态相关不是重复率或复制概率；同视野多通道实验可能是正常展示，请结合图注判断。</p>"
         "<div style=\"overflow-x:auto\"><table class=\"field-table\"><thead><tr><th>编号</th><th>核验面板</th>"
         "<th>证据</th><th>形态相关</th><th>支持分块</th></tr></thead><tbody>" +
         rows + "</tbody></table></div></section>";
}

std::string _source_html(const MatchPtr& match, const korvel::EvidenceIndex* context) {
  std::optional<korvel::EvidenceIndex> own;
  // This substitute index knows only the one match, so its labels come from that match alone. Pass
  // the report's own index to keep them in step with the other sections.
  if (!context) context = &own.emplace(std::vector<ItemPtr>{}, std::vector<MatchPtr>{match});
  const visualization::OverviewPage page = visualization::relation_location(*context, match);
  return "<h3>整体定位</h3><div class=\"overview source-pair\" data-relation-id=\"" +
         _html_escape(context->relation_label(match)) + "\">" + _zoomable_pil(page.image, page.title) +
         "<p>同色方框与双向箭头连接对应区域；同视野核验框仅表示待核验面板，不直接认定复制。</p></div>";
}

}  // namespace korvel::report_generator
