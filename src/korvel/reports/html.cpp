/*
 * Builds one self-contained HTML page from a list of matches, with the pictures embedded as JPEG
 * data URIs. The write function first collects the card markup, then the JSON data and the
 * overview blocks, and joins them into one string that is written last, so an error thrown while
 * gathering leaves the output untouched. Cards open the two units themselves, while the location
 * and overview pictures decode the original source file and draw on it. Match numbers are counted
 * separately for cards and overviews, and the two agree because both walk the same list from 1.
 */
#include "korvel/reports/html_internal.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/reports/atomic_file.hpp"
#include "korvel/reports/report_generator.hpp"
#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/visualization/annotations.hpp"
#include "korvel/visualization/drawing.hpp"
#include "korvel/wording.hpp"

namespace korvel::reports::html {

namespace {

using report_generator::_html_escape;
using report_generator::jpeg_data_uri;

// Ends with the closing style tag, while the opening tag is written by write_html just before this
// text; the two must stay paired.
constexpr std::string_view kStyle =
    "body{font:15px system-ui;background:#0b1220;color:#dbeafe;max-width:1200px;margin:auto;padding:34px}"
    "h1{color:#60a5fa}.notice{background:#172554;padding:14px;border-radius:10px}"
    "article{background:#111827;margin:18px 0;padding:18px;border:1px solid #26364f;border-radius:12px;break-inside:avoid}"
    "header,.pair,.metrics{display:flex;gap:12px;justify-content:space-between}"
    ".pair section{flex:1;background:#0b1220;padding:12px;border-radius:8px;min-width:0}"
    ".pair img{display:block;width:100%;height:360px;object-fit:contain;background:#030712;margin-top:10px;border-radius:6px}"
    ".location{margin-top:12px;background:#0b1220;padding:12px;border-radius:8px}"
    ".location img,.overview{display:block;width:100%;max-height:720px;object-fit:contain;background:#030712;margin-top:10px}"
    ".risk{color:#fbbf24}.metrics{flex-wrap:wrap;color:#93c5fd}small{color:#60a5fa;overflow-wrap:anywhere}"
    "@media(max-width:760px){.pair{display:block}.pair section{margin:10px 0}}</style>";

// Takes a fraction, not a percentage: 0.806 is multiplied to 80.6 and gives "80.6%".
std::string percent(double value) { return util::fixed_text(value * 100.0, 1) + "%"; }

// A source file decoded directly (not through the unit): upright, alpha
// dropped, first frame. Nothing when it cannot be read as an image or holds
// more pixels than any image unit may; other errors pass.
std::optional<cv::Mat> read_source(const std::filesystem::path& path) {
  try {
    auto image = imageio::Image::open_file(path);
    const imageio::FrameInfo frame = image.frame();
    // Checked before decode() is called, so an oversized picture is refused without decoding its
    // pixels here. A picture of exactly MAX_PIXELS is still accepted.
    if (frame.width * frame.height > input::MAX_PIXELS) return std::nullopt;
    const imageio::DecodedImage decoded = image.decode();
    cv::Mat pixels = decoded.pixels;
    // convertTo rounds and saturates without rescaling, so a float sample of 300 becomes 255 and
    // -5 becomes 0. This must come before the channel tests below, which look for 8-bit types.
    if (pixels.type() == CV_32FC1) {
      cv::Mat clipped;
      pixels.convertTo(clipped, CV_8U);
      pixels = clipped;
    }
    cv::Mat rgb;
    if (pixels.type() == CV_8UC4) cv::cvtColor(pixels, rgb, cv::COLOR_RGBA2RGB);
    else if (pixels.type() == CV_8UC1) cv::cvtColor(pixels, rgb, cv::COLOR_GRAY2RGB);
    else rgb = pixels;
    // Orientation is applied last, so that regions, which are in upright pixels, fall on the right
    // place when they are drawn.
    return imageio::apply_orientation(rgb, decoded.orientation);
  } catch (const OsError&) {
  } catch (const imageio::ImageDataError&) {
  } catch (const imageio::DecompressionBomb&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  // Reached after one of the four caught errors; callers then leave the picture out and carry on.
  return std::nullopt;
}

// An inverted box cannot be outlined: such a candidate gets no location
// picture rather than failing the whole page.
bool usable(const std::optional<Box>& region) {
  // Equal edges pass: x1 = 10 with x2 = 10 is usable, x2 = 9 is not. The presence test comes first
  // because the comparisons dereference the region.
  return region && region->x2 >= region->x1 && region->y2 >= region->y1;
}

}  // namespace

std::string _preview(const ImageItem& item) {
  return jpeg_data_uri(visualization::thumbnail(input::open_image(item), cv::Size(1400, 1000)), 90, true);
}

std::string _location_preview(const Match& match) {
  if (!util::paths_equal(match.a->source(), match.b->source())) return {};
  // Both regions must pass here, since the outline calls below dereference them without another
  // test.
  if (!usable(match.a->region()) || !usable(match.b->region())) return {};
  const std::optional<cv::Mat> source = read_source(match.a->source());
  if (!source) return {};
  visualization::Canvas canvas(*source);
  // The stroke grows with the picture because it is drawn before shrinking. A source 3600 pixels
  // wide gets 20 pixels, still about 9 once reduced to 1600 wide; sources narrower than 900 get
  // the minimum of 4.
  const int width = std::max(4, canvas.width() / 180);
  const auto outline = [&](const Box& b, visualization::Rgba colour) {
    canvas.outline_rect({double(b.x1), double(b.y1), double(b.x2), double(b.y2)}, colour, width);
  };
  outline(*match.a->region(), {255, 218, 25, 255});
  // Drawn second, so red covers yellow where the two outlines overlap.
  outline(*match.b->region(), {255, 64, 76, 255});
  const cv::Mat reduced = visualization::thumbnail(canvas.to_mat(), cv::Size(1600, 1100));
  return "<div class=location><small>原图定位 · 黄色 A / 红色 B</small><img src=\"" + jpeg_data_uri(reduced, 91, true) +
         "\" alt=\"原图区域定位\"></div>";
}

std::string _overview(const std::vector<MatchPtr>& matches) {
  // (source, parent, whether the relation is a cross-channel registration)
  using Key = std::tuple<std::string, std::string, bool>;
  // A vector searched in order, not a map, so that blocks appear in the order in which their first
  // qualifying match stands in the list.
  std::vector<std::pair<Key, std::vector<std::pair<int, MatchPtr>>>> groups;
  int number = 0;
  for (const auto& match : matches) {
    // Counted before the filter below, so skipped matches still use up a number: if match 2 is
    // skipped, the next is drawn as 3, like its card.
    ++number;
    const std::optional<std::string> parent = visualization::relation_parent_id(*match);
    // Written as a negated comparison so that a NaN score is skipped too; exactly 0.65 is kept.
    if (!parent || !(match->score >= 0.65)) continue;
    const bool registration = match->transform().cross_channel();
    Key key{util::native_text(match->a->source()), *parent, registration};
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    // insert returns the new group's position, so `group` is valid on both paths. The relation is
    // added right after, so no group stays empty and front() below is safe to call.
    if (group == groups.end()) group = groups.insert(groups.end(), {key, {}});
    group->second.emplace_back(number, match);
  }
  std::string out;
  for (const auto& [key, relations] : groups) {
    const auto& [source_text, parent, registration] = key;
    // Any relation of the group would serve, as they share the source text in the key.
    const std::filesystem::path source = relations.front().second->a->source();
    const std::optional<cv::Mat> image = read_source(source);
    if (!image) continue;
    const cv::Mat drawn = visualization::annotate_relations(*image, relations);
    const cv::Mat reduced = visualization::thumbnail(drawn, cv::Size(1800, 1300));
    const char* title = registration ? "可能的跨通道共注册总览" : "疑似局部复制关系总览";
    out += "<article><header><b>";
    out += title;
    out += "</b><span>" + _html_escape(source.filename().string()) +
           "</span></header><p>同组 A/B 使用相同颜色，编号对应候选列表，箭头连接两处区域。跨通道共注册是科学语义提示，不直接代表不当复用。</p>"
           "<img class=overview src=\"" +
           jpeg_data_uri(reduced, 92, true) + "\" alt=\"整图关系总览\"></article>";
  }
  return out;
}

std::filesystem::path write_html(const std::vector<MatchPtr>& matches, const std::filesystem::path& output,
                                 std::int64_t total_images) {
  std::string cards;
  std::int64_t number = 0;
  for (const auto& match : matches) {
    ++number;
    const std::string image_a = _preview(*match->a);
    const std::string image_b = _preview(*match->b);
    const std::string location = _location_preview(*match);
    const Evidence& e = match->evidence;
    cards += "<article><header><b>候选 " + std::to_string(number) + "</b><span class=risk>" +
             _html_escape(match->risk()) + "风险 · " + percent(match->score) + "</span></header>\n";
    cards += "<div class=pair><section><small>A · " + _html_escape(match->a->display_name()) + "</small><img src=\"" +
             image_a + "\" alt=\"候选A\"></section><section><small>B · " + _html_escape(match->b->display_name()) +
             "</small><img src=\"" + image_b + "\" alt=\"候选B\"></section></div>\n";
    // The location is an empty string when there is no such picture, which leaves just a blank
    // line in the card.
    cards += location + "\n";
    cards += "<p>" + _html_escape(match->transformation()) + " — " + _html_escape(match->explanation) + "</p>\n";
    cards += "<div class=metrics><span>pHash " + percent(e.phash_similarity) + "</span><span>局部内点 " +
             percent(e.inlier_ratio) + "</span><span>覆盖 " + percent(e.coverage) + "</span><span>边缘 " +
             percent(e.edge_similarity) + "</span></div></article>";
  }
  const std::string data = report_generator::_data_text(matches);
  const std::string overview = _overview(matches);

  std::string doc;
  // A capacity hint to avoid regrowth while appending; the extra 4096 bytes cover the fixed
  // markup, and the text may exceed it without harm.
  doc.reserve(cards.size() + overview.size() + data.size() + 4096);
  doc += "<!doctype html><html lang=zh-CN><meta charset=utf-8><title>Korvel 证据报告</title><style>\n";
  doc += kStyle;
  doc += "\n<h1>Korvel 离线证据报告</h1><p class=notice>共检查 " + std::to_string(total_images) + " 个图像单元，发现 " +
         std::to_string(matches.size()) + " 组可靠候选。结果表示视觉复用风险，不直接构成学术不端结论，需人工复核。</p>";
  doc += overview;
  // The cards are empty exactly when the match list is, as each match adds markup; the page then
  // shows a notice instead.
  doc += cards.empty() ? std::string("<article>未发现达到多证据门槛的可靠重复候选。</article>") : cards;
  doc += "<script type=application/json id=korvel-data>" + data + "</script></html>";
  // UTF-8 repair runs on the finished document, so it covers names and paths in the cards and
  // overviews as well as the JSON block.
  write_file_atomically(output, report_generator::_valid_utf8(doc), FileMode::Text);
  return output;
}

}  // namespace korvel::reports::html
