/*
 * Builds the side-by-side picture of one match and its caption. render_details scales both sides,
 * places them with details_layout and then splits: a field review gets numbered boxes and returns
 * early, while other matches get lines between point pairs. Marks are stored as fractions of a
 * side and become canvas points through fraction_point, so they do not depend on the scale.
 * detail_caption makes the same split on is_field_review, which keeps text and picture about the
 * same kind of evidence.
 */
#include "korvel/visualization/details.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "korvel/evidence_index.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/visualization/fonts.hpp"

namespace korvel::visualization {

namespace {

const Rgba kBackground = hex_color("#edf3fa");
const Rgba kFrame = hex_color("#2474ce");
const Rgba kLine = hex_color("#ef4444");
const std::array<Rgba, 4> kReviewPalette = {hex_color("#f59e0b"), hex_color("#06b6d4"), hex_color("#a855f7"),
                                             hex_color("#22c55e")};

// The upper limit depends on the use: edges of field regions may reach 1, coordinates of point
// pairs must stay below it.
bool fraction_in(double v, bool one_allowed) {
  return std::isfinite(v) && v >= 0.0 && (one_allowed ? v <= 1.0 : v < 1.0);
}

cv::Mat prepared_side(const ImageItem& item, bool grayscale) {
  cv::Mat side = thumbnail(input::open_image(item), {details::kSideBound, details::kSideBound});
  // Going to gray and back keeps three channels, which Canvas::paste demands.
  if (grayscale) {
    cv::Mat gray;
    cv::cvtColor(side, gray, cv::COLOR_RGB2GRAY);
    cv::cvtColor(gray, side, cv::COLOR_GRAY2RGB);
  }
  return side;
}

}  // namespace

namespace details {

// Leaves 8 pixels around and between the sides. Originals of 1560 x 780 and 400 x 300 become 780 x
// 390 and 400 x 300, so b starts at (796, 8) and the canvas is 1204 x 406.
Layout details_layout(cv::Size a, cv::Size b) {
  Layout l;
  l.side_a = thumbnail_size(a, {kSideBound, kSideBound});
  l.side_b = thumbnail_size(b, {kSideBound, kSideBound});
  l.origin_a = {8, 8};
  l.origin_b = {l.side_a.width + 16, 8};
  l.canvas = {l.side_a.width + l.side_b.width + 24, std::max(l.side_a.height, l.side_b.height) + 16};
  return l;
}

PointF fraction_point(Point origin, cv::Size size, double fx, double fy) {
  return {origin.x + fx * (size.width - 1), origin.y + fy * (size.height - 1)};
}

}  // namespace details

cv::Mat render_details(const Match& match, bool show_lines, bool grayscale, bool show_boxes) {
  const cv::Mat a = prepared_side(*match.a, grayscale);
  const cv::Mat b = prepared_side(*match.b, grayscale);
  // Both sides already fit the bound, so the layout takes their sizes over unchanged and matches
  // the pasted pixels.
  const details::Layout layout = details::details_layout(a.size(), b.size());
  Canvas canvas(layout.canvas.width, layout.canvas.height, kBackground);
  const Point origins[2] = {layout.origin_a, layout.origin_b};
  const cv::Size sizes[2] = {a.size(), b.size()};
  for (int s = 0; s < 2; ++s) {
    canvas.paste(s == 0 ? a : b, origins[s].x, origins[s].y);
    if (show_boxes) {
      // outline_rect counts both corners as part of the box, hence the - 1: the frame covers the
      // outermost pixels of the side.
      canvas.outline_rect({double(origins[s].x), double(origins[s].y), double(origins[s].x + sizes[s].width - 1),
                           double(origins[s].y + sizes[s].height - 1)},
                          kFrame, 2);
    }
  }

  if (is_field_review(match)) {
    if (!show_boxes) return canvas.to_mat();
    const QFont font = label_font();
    const auto& regions = match.evidence.field_regions;
    for (std::size_t n = 0; n < regions.size(); ++n) {
      const std::vector<double>& entry = regions[n];
      // Values 0 to 3 are left, top, right and bottom on side a, values 4 to 7 the same on side b.
      // The length is tested here, before any indexing below.
      if (entry.size() != 8 || !std::all_of(entry.begin(), entry.end(), [](double v) { return fraction_in(v, true); }))
        continue;
      // A field whose right edge lies left of its left edge (or its bottom
      // above its top), or that has no extent, is no rectangle: skipped like
      // other malformed entries.
      if (entry[0] >= entry[2] || entry[1] >= entry[3] || entry[4] >= entry[6] || entry[5] >= entry[7]) continue;
      // Colour and number follow the position in the full list: if the second entry is skipped,
      // the labels read 1 and 3. The colours repeat from the fifth entry on.
      const Rgba color = kReviewPalette[n % kReviewPalette.size()];
      const std::string label = std::to_string(n + 1);
      for (int s = 0; s < 2; ++s) {
        const PointF tl = details::fraction_point(origins[s], sizes[s], entry[4 * s], entry[4 * s + 1]);
        const PointF br = details::fraction_point(origins[s], sizes[s], entry[4 * s + 2], entry[4 * s + 3]);
        canvas.outline_rect({tl.x, tl.y, br.x, br.y}, color, 2);
        canvas.outlined_text({tl.x + 2, tl.y + 2}, label, font, {255, 255, 255, 255}, {0, 0, 0, 255}, 1);
      }
    }
    return canvas.to_mat();
  }

  if (show_lines) {
    const auto& pairs = match.evidence.detail_pairs;
    // The limit counts pairs looked at, not lines drawn. A malformed pair among the first 48 uses
    // up its place, and no later pair moves up.
    const std::size_t considered = std::min(pairs.size(), details::kMaxLines);
    for (std::size_t i = 0; i < considered; ++i) {
      const auto& pair = pairs[i];
      if (!std::all_of(pair.begin(), pair.end(), [](double v) { return fraction_in(v, false); })) continue;
      const PointF p = details::fraction_point(origins[0], sizes[0], pair[0], pair[1]);
      const PointF q = details::fraction_point(origins[1], sizes[1], pair[2], pair[3]);
      canvas.line(p, q, kLine, 1);
      for (const PointF& c : {p, q}) canvas.ellipse_outline({c.x - 3, c.y - 3, c.x + 3, c.y + 3}, kLine, 1);
    }
  }
  return canvas.to_mat();
}

std::string detail_caption(const Match& match) {
  if (is_field_review(match)) {
    return "形态核验细节 · " + std::to_string(match.evidence.field_regions.size()) +
           " 个直接支持分块；同号框对应，非逐像素复制范围，不生成推测特征连线。无框表示没有分块通过核验。";
  }
  const std::size_t n = match.evidence.detail_pairs.size();
  if (n > 0) return "细节 · 展示 " + std::to_string(n) + " 对经双向几何验证的特征点（为清晰展示，最多 48 对）";
  return "细节 · 此结果未保留点级证据，仅展示区域对照，不生成推测连线";
}

}  // namespace korvel::visualization
