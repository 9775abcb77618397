/*
 * Separates the picture content of a figure from its annotation, as 0/1 planes.
 * build_scientific_mask marks pixels near local contrast, edges or colour as candidates, then
 * takes away the margin frame, the text plane and the border plane. Those two planes come from
 * _annotation_components, which labels the ink, gathers neighbouring marks into groups and lets
 * classify_group judge each group as a whole. On mostly white pages a second pass adds long dark
 * rules to the border plane, and it has to run before the planes are combined. The functions share
 * no state beyond their arguments and results.
 */
#include "korvel/matching/masks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "korvel/features/pixels.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching {

namespace {

using util::round_half_even;

// R(side x fraction), the product formed in double precision.
long long side_fraction(int side, double fraction) {
  // Ties go to the even neighbour: a side of 10 at 0.05 gives 0.5 and becomes 0, a side of 30
  // gives 1.5 and becomes 2.
  return static_cast<long long>(round_half_even(static_cast<double>(side) * fraction));
}

// 0/1 plane of an OpenCV comparison result (which holds 0/255).
cv::Mat as_unit(const cv::Mat& comparison) {
  cv::Mat unit;
  cv::threshold(comparison, unit, 0, 1, cv::THRESH_BINARY);
  return unit;
}

// 1 minus a 0/1 plane.
cv::Mat negated(const cv::Mat& mask) {
  cv::Mat result;
  // The input has to be 0/1 already: in 8 bits the subtraction saturates, so 0 and 255 would come
  // out as 1 and 0, but a plane of 2s would also become 0.
  cv::subtract(cv::Scalar::all(1), mask, result);
  return result;
}

// 0/1 plane of the 8-bit `gray` values for which `test` holds, through a lookup table
// so that fractional limits are compared exactly.
template <typename Test>
cv::Mat gray_test(const cv::Mat& gray, Test test) {
  // The test runs once for each of the 256 possible values, whatever the image size, and the
  // lookup then needs an 8-bit plane.
  cv::Mat table(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) table.at<std::uint8_t>(0, v) = test(v) ? 1 : 0;
  cv::Mat result;
  cv::LUT(gray, table, result);
  return result;
}

// Median of all values of an 8-bit plane; for an even count the mean of the two middle ones.
double median_gray(const cv::Mat& gray) {
  std::array<std::int64_t, 256> counts{};
  for (int r = 0; r < gray.rows; ++r) {
    const auto* row = gray.ptr<std::uint8_t>(r);
    for (int c = 0; c < gray.cols; ++c) ++counts[row[c]];
  }
  // An empty plane would end up at 127.5 here (ranks -1 and 0 give 0 and 255), so the caller
  // returns before asking for its median.
  const std::int64_t total = static_cast<std::int64_t>(gray.rows) * gray.cols;
  // The value at 0-based rank k in sorted order.
  auto value_at = [&](std::int64_t k) {
    // Walks the histogram until more than k samples have been passed. For the values 10, 10, 200
    // and k = 1, two samples are seen at 10, so the answer is 10.
    std::int64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += counts[v];
      if (seen > k) return v;
    }
    return 255;
  };
  // With four samples 10, 20, 30, 200 the ranks 1 and 2 give 20 and 30, hence 25. The result can
  // therefore end in .5.
  if (total % 2 == 1) return value_at(total / 2);
  return (static_cast<double>(value_at(total / 2 - 1)) + static_cast<double>(value_at(total / 2))) / 2.0;
}

// Samples of another type are cast to 8 bits: fractions truncated toward zero,
// values outside 0 to 255 saturated.
cv::Mat as_8bit(const cv::Mat& rgb) { return features::clip_to_8bit(rgb); }

// Rows come first, the reverse of cv::Size: ones_kernel(5, 17) is 17 pixels wide and 5 tall.
cv::Mat ones_kernel(int rows, int cols) { return cv::Mat::ones(rows, cols, CV_8U); }

// Morphological opening of a 0/1 plane with a straight all-ones kernel: the runs of
// set pixels at least as long as the kernel, in place. The dilation uses the
// mirrored anchor, so that an even-length kernel does not shift the runs by one
// pixel (as an erosion and dilation about the same off-centre anchor would).
cv::Mat runs_of(const cv::Mat& plane, const cv::Mat& kernel) {
  // For a row kernel of 120 the anchor is 60 and the mirrored one 59. Erosion at p then looks at
  // p-60 to p+59, and dilation spreads each survivor over exactly that same span.
  const cv::Point anchor(kernel.cols / 2, kernel.rows / 2);
  const cv::Point mirrored(kernel.cols - 1 - anchor.x, kernel.rows - 1 - anchor.y);
  cv::Mat eroded, opened;
  cv::erode(plane, eroded, kernel, anchor);
  cv::dilate(eroded, opened, kernel, mirrored);
  return opened;
}

// The 0/1 plane of the pixels whose label is selected, widened by an all-ones kernel.
cv::Mat widened_members(const cv::Mat& labels, const std::vector<std::uint8_t>& selected, int side) {
  // `selected` is indexed by label, so it needs an entry for every label in the plane, the
  // background label 0 included. The callers leave entry 0 unset, which keeps the background out.
  cv::Mat plane(labels.size(), CV_8U);
  for (int r = 0; r < labels.rows; ++r) {
    const auto* in = labels.ptr<std::int32_t>(r);
    auto* out = plane.ptr<std::uint8_t>(r);
    for (int c = 0; c < labels.cols; ++c) out[c] = selected[static_cast<std::size_t>(in[c])];
  }
  cv::Mat widened;
  // A side of 5 reaches 2 pixels each way and a side of 15 reaches 7. The side should be odd, so
  // that the widening is symmetric.
  cv::dilate(plane, widened, ones_kernel(side, side));
  return as_unit(widened);
}

// Bounding box of one ink component, before any widening. `area` is its number of ink pixels, not
// width times height, which is what makes the fill ratio meaningful.
struct Member {
  int left, top, width, height, area;
};

// The decision for one group of ink components.
enum class GroupKind { border, text, neither };

// Tries three rules in a fixed order and returns at the first that holds, so a group with a
// qualifying line is border even if it also looks like text. `members` must not be empty, because
// its size is a divisor. `box` bounds the widened group and so reaches up to 8 columns and 2 rows
// beyond the ink on each side.
GroupKind classify_group(const cv::Rect& box, const std::vector<Member>& members, const cv::Mat& gray,
                         double background) {
  const int W = gray.cols;
  const int H = gray.rows;
  const auto n = static_cast<double>(members.size());

  // On a width of 1000 the limits are 150 and 850. The comparisons are strict: a box starting at
  // 149 is in the band, one that starts at 150 and ends at 850 is not.
  const long long band_left = side_fraction(W, 0.15);
  const long long band_top = side_fraction(H, 0.15);
  const long long band_right = side_fraction(W, 0.85);
  const long long band_bottom = side_fraction(H, 0.85);
  auto in_outer_band = [&](long long left, long long top, long long right, long long bottom) {
    return left < band_left || top < band_top || right > band_right || bottom > band_bottom;
  };

  // Rule 1: a long straight line among the members, and a member in the outer band.
  bool line_near_figure_edge = false;
  // The member found here need not be the line itself; any mark of the group in the band opens the
  // search for a line below.
  for (const Member& m : members) {
    if (in_outer_band(m.left, m.top, static_cast<long long>(m.left) + m.width,
                      static_cast<long long>(m.top) + m.height)) {
      line_near_figure_edge = true;
      break;
    }
  }
  if (line_near_figure_edge) {
    // On a 1000 x 800 image a horizontal line is at least 80 wide and at most 40 tall. On a 100 x
    // 100 image the fractions give only 8 and 5, so the floors 12 and 8 apply.
    const long long long_w = std::max(12LL, side_fraction(W, 0.08));
    const long long thin_h = std::max(8LL, side_fraction(H, 0.05));
    const long long long_h = std::max(12LL, side_fraction(H, 0.08));
    const long long thin_w = std::max(8LL, side_fraction(W, 0.05));
    for (const Member& m : members) {
      const bool long_horizontal = m.width >= long_w && m.height <= thin_h;
      const bool long_vertical = m.height >= long_h && m.width <= thin_w;
      if (long_horizontal || long_vertical) return GroupKind::border;
    }
  }

  // Shape of the members: glyphs and their baseline.
  std::vector<double> heights;
  heights.reserve(members.size());
  for (const Member& m : members) heights.push_back(m.height);
  const double med_height = util::median(heights);
  std::vector<bool> glyph(members.size());
  std::vector<double> glyph_bottoms;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const double fill = static_cast<double>(m.area) / static_cast<double>(std::max(1LL, 1LL * m.width * m.height));
    // With a median height of 10, heights from 6 to 15 pass. The fill limit keeps out solid
    // blocks: 30 ink pixels in a 6 x 10 box give 0.5 and pass, 45 give 0.75 and fail.
    glyph[i] = m.height >= 0.6 * med_height && m.height <= 1.5 * med_height && fill < 0.64;
    if (glyph[i]) glyph_bottoms.push_back(static_cast<double>(m.top) + m.height);
  }
  // The fallback value has no effect on the outcome: without glyphs the loop below counts nothing
  // as aligned.
  const double baseline = glyph_bottoms.empty() ? -100.0 : util::median(glyph_bottoms);
  // A median height of 10 would allow only 1.2 pixels, so the floor of 1.5 applies; a height of 20
  // allows 2.4.
  const double tolerance = std::max(1.5, 0.12 * med_height);
  std::size_t aligned_count = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const double bottom = static_cast<double>(members[i].top) + members[i].height;
    if (glyph[i] && std::abs(bottom - baseline) <= tolerance) ++aligned_count;
  }
  // The share is taken over all members, not just the glyphs, so dots and dashes count against it:
  // 7 aligned marks out of 10 are just enough.
  const bool aligned = static_cast<double>(aligned_count) / n >= 0.7;

  const long long gw = box.width;
  const long long gh = box.height;
  // Two ways to span like text: a long run of many marks, at least six times as wide as tall,
  // needs no common baseline, while a shorter run of 6 or more marks must also be aligned.
  const bool text_span =
      (members.size() >= 10 && gw >= 120 && gw >= 6 * gh) ||
      (members.size() >= 6 && gw >= 40 && static_cast<double>(gw) >= 2.5 * static_cast<double>(gh) && aligned);

  // Rule 2: a paragraph of text on a white page.
  bool paragraph = background >= 220.0 && text_span && med_height >= 6.0 && med_height <= 70.0 &&
                   static_cast<double>(glyph_bottoms.size()) / n >= 0.7;
  // Letters differ in width, rows of equal marks do not. Widths 4, 10, 6, 8 have mean 7 and
  // deviation about 2.24, a ratio of 0.32, which passes; identical widths give 0 and fail.
  if (paragraph) {
    std::vector<double> widths;
    widths.reserve(members.size());
    double width_sum = 0.0;
    for (const Member& m : members) {
      widths.push_back(m.width);
      width_sum += m.width;
    }
    const double mean_width = width_sum / n;
    paragraph = util::population_stddev(widths) / std::max(1.0, mean_width) >= 0.2;
  }
  // The pixel scan comes last, so it runs only for groups that passed the cheaper tests. A 200 x
  // 20 box needs more than 2600 of its 4000 pixels above 220.
  if (paragraph) {
    std::int64_t bright = 0;
    for (int r = box.y; r < box.y + box.height; ++r) {
      const auto* row = gray.ptr<std::uint8_t>(r);
      for (int c = box.x; c < box.x + box.width; ++c) bright += row[c] > 220 ? 1 : 0;
    }
    const double share = static_cast<double>(bright) / (static_cast<double>(box.width) * box.height);
    paragraph = share > 0.65;
  }
  if (paragraph) return GroupKind::text;

  // Rule 3: a small label of several marks near the edge of the figure.
  const bool near_figure_edge = in_outer_band(box.x, box.y, static_cast<long long>(box.x) + box.width,
                                              static_cast<long long>(box.y) + box.height);
  // Neither the background nor the glyph shape matters here, so labels on dark figures qualify
  // too. On a 1000 x 800 image the widened box may measure up to 400 x 160.
  if (near_figure_edge && members.size() >= 2 && gw >= 14 && gw <= side_fraction(W, 0.4) && gh >= 6 &&
      gh <= side_fraction(H, 0.2)) {
    return GroupKind::text;
  }
  return GroupKind::neither;
}

}  // namespace

namespace masks {

cv::Mat _perimeter(cv::Size size) {
  const int height = size.height;
  const int width = size.width;
  // A side of 10 rounds to a margin of 0 and is raised to 1; a side of 200 gets 10.
  const long long margin_y = std::max(1LL, side_fraction(height, 0.05));
  const long long margin_x = std::max(1LL, side_fraction(width, 0.05));
  cv::Mat interior = cv::Mat::zeros(height, width, CV_8U);
  const long long inner_rows = height - 2 * margin_y;
  const long long inner_cols = width - 2 * margin_x;
  // A side of 1 or 2 leaves nothing between the margins. The plane then stays all zero and no
  // rectangle of zero or negative size is formed.
  if (inner_rows > 0 && inner_cols > 0) {
    interior(cv::Rect(static_cast<int>(margin_x), static_cast<int>(margin_y), static_cast<int>(inner_cols),
                      static_cast<int>(inner_rows)))
        .setTo(1);
  }
  return interior;
}

// Labels the ink twice: once as it is, for the single marks, and once widened, for the groups they
// form. Each group gets one verdict, which is then carried back to the labels of its unwidened
// marks.
std::pair<cv::Mat, cv::Mat> _annotation_components(const cv::Mat& gray, const cv::Mat& interior) {
  if (gray.dims != 2 || gray.type() != CV_8UC1) {
    throw std::invalid_argument("gray must be a two-dimensional 8-bit plane");
  }
  cv::Mat text_like = cv::Mat::zeros(interior.size(), CV_8U);
  cv::Mat border_like = cv::Mat::zeros(interior.size(), CV_8U);
  if (gray.empty()) return {text_like, border_like};

  const double background = median_gray(gray);
  // On a light page ink is darker than the limit: 90 for a background of 255, but 80 for 140, so
  // that ink stays at least 60 levels away from the background. On a dark page of 30, ink is
  // anything above 90.
  const cv::Mat ink = background >= 128.0
                          ? gray_test(gray, [limit = std::min(90.0, background - 60.0)](int v) { return v < limit; })
                          : gray_test(gray, [limit = background + 60.0](int v) { return v > limit; });

  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  cv::Mat grouped;
  // The kernel reaches 8 columns and 2 rows each way, so marks in one row join across a gap of up
  // to 16 blank columns, and stacked marks across up to 4 blank rows.
  cv::dilate(ink, grouped, ones_kernel(5, 17));
  cv::Mat groups, group_stats, group_centroids;
  const int group_count = cv::connectedComponentsWithStats(grouped, groups, group_stats, group_centroids, 8, CV_32S);

  // Every ink component lies inside one group (the widening connects it), so any
  // of its pixels tells the group.
  std::vector<int> group_of(static_cast<std::size_t>(count), 0);
  for (int r = 0; r < labels.rows; ++r) {
    const auto* lab = labels.ptr<std::int32_t>(r);
    const auto* grp = groups.ptr<std::int32_t>(r);
    for (int c = 0; c < labels.cols; ++c) {
      if (lab[c] > 0) group_of[static_cast<std::size_t>(lab[c])] = grp[c];
    }
  }
  // Members of each group, ascending by label.
  std::vector<std::vector<int>> members_of(static_cast<std::size_t>(group_count));
  // Starts at 1 because label 0 is the background, which belongs to no group.
  for (int label = 1; label < count; ++label) {
    members_of[static_cast<std::size_t>(group_of[static_cast<std::size_t>(label)])].push_back(label);
  }

  std::vector<std::uint8_t> is_text(static_cast<std::size_t>(count), 0);
  std::vector<std::uint8_t> is_border(static_cast<std::size_t>(count), 0);
  bool any_text = false;
  bool any_border = false;
  for (int group_label = 1; group_label < group_count; ++group_label) {
    const auto& component_ids = members_of[static_cast<std::size_t>(group_label)];
    // Keeps the precondition of classify_group, which divides by the number of members.
    if (component_ids.empty()) continue;
    // The box is that of the widened group, while the members below carry the statistics of the
    // original ink.
    const cv::Rect box(
        group_stats.at<int>(group_label, cv::CC_STAT_LEFT), group_stats.at<int>(group_label, cv::CC_STAT_TOP),
        group_stats.at<int>(group_label, cv::CC_STAT_WIDTH), group_stats.at<int>(group_label, cv::CC_STAT_HEIGHT));
    std::vector<Member> members;
    members.reserve(component_ids.size());
    for (int id : component_ids) {
      members.push_back({stats.at<int>(id, cv::CC_STAT_LEFT), stats.at<int>(id, cv::CC_STAT_TOP),
                         stats.at<int>(id, cv::CC_STAT_WIDTH), stats.at<int>(id, cv::CC_STAT_HEIGHT),
                         stats.at<int>(id, cv::CC_STAT_AREA)});
    }
    const GroupKind kind = classify_group(box, members, gray, background);
    if (kind == GroupKind::neither) continue;
    auto& selected = kind == GroupKind::border ? is_border : is_text;
    // The whole group follows the verdict, including marks that were themselves neither glyph nor
    // line.
    for (int id : component_ids) selected[static_cast<std::size_t>(id)] = 1;
    (kind == GroupKind::border ? any_border : any_text) = true;
  }

  if (any_border) cv::bitwise_or(border_like, widened_members(labels, is_border, 5), border_like);
  if (any_text) cv::bitwise_or(text_like, widened_members(labels, is_text, 15), text_like);
  return {text_like, border_like};
}

cv::Mat _long_line_zone(const cv::Mat& ink, int horizontal_length, int vertical_length) {
  cv::Mat lines = cv::Mat::zeros(ink.size(), CV_8U);
  const std::array<cv::Mat, 2> elements = {cv::Mat::ones(1, horizontal_length, CV_8U),
                                           cv::Mat::ones(vertical_length, 1, CV_8U)};
  for (const cv::Mat& element : elements) {
    cv::Mat opened;
    // Opening and dilation only pick minima and maxima of existing values, so 0/1 ink gives a 0/1
    // zone without a threshold. Each direction is opened on its own, and a pixel counts if either
    // keeps it.
    cv::morphologyEx(ink, opened, cv::MORPH_OPEN, element);
    cv::bitwise_or(lines, opened, lines);
  }
  cv::Mat zone;
  cv::dilate(lines, zone, cv::Mat::ones(7, 7, CV_8U));
  return zone;
}

}  // namespace masks

ContentMask build_scientific_mask(const cv::Mat& rgb) {
  if (rgb.dims != 2 || rgb.channels() != 3) throw std::invalid_argument("rgb must have shape (height, width, 3)");
  if (rgb.rows < 3 || rgb.cols < 3) throw std::invalid_argument("rgb must be at least 3 by 3 pixels");

  const cv::Mat image = as_8bit(rgb);
  const int height = image.rows;
  const int width = image.cols;
  const double pixels = static_cast<double>(height) * width;

  cv::Mat gray;
  cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
  cv::Mat gray_float;
  gray.convertTo(gray_float, CV_32F);

  // Local deviation as the root of the mean square minus the squared mean, both under the same
  // Gaussian weights. A size of (0, 0) lets OpenCV derive the kernel from sigma.
  cv::Mat local_mean, local_square_mean;
  cv::GaussianBlur(gray_float, local_mean, cv::Size(0, 0), 2.2, 2.2);
  cv::GaussianBlur(gray_float.mul(gray_float), local_square_mean, cv::Size(0, 0), 2.2, 2.2);
  cv::Mat local_var = local_square_mean - local_mean.mul(local_mean);
  // Rounding in 32-bit floats can leave a slightly negative variance in flat areas, which has no
  // real square root.
  cv::max(local_var, 0.0, local_var);
  cv::Mat local_std;
  cv::sqrt(local_var, local_std);

  cv::Mat gradient_x, gradient_y, gradient_energy;
  cv::Sobel(gray_float, gradient_x, CV_32F, 1, 0, 3);
  cv::Sobel(gray_float, gradient_y, CV_32F, 0, 1, 3);
  cv::magnitude(gradient_x, gradient_y, gradient_energy);

  // The spread is formed in signed 16-bit so that max - min never wraps.
  cv::Mat high, low;
  features::channel_max(image).convertTo(high, CV_16S);
  features::channel_min(image).convertTo(low, CV_16S);
  const cv::Mat chroma = high - low;

  const cv::Mat interior = masks::_perimeter(cv::Size(width, height));
  auto [text_like, border_like] = masks::_annotation_components(gray, interior);

  // On a mostly white page, long dark rules and their surroundings count as border.
  const double white_share = static_cast<double>(cv::countNonZero(gray > 245)) / pixels;
  if (white_share > 0.65) {
    // This limit is fixed at 100 and does not depend on the median background used for the
    // annotation ink.
    const cv::Mat ink = gray_test(gray, [](int v) { return v < 100; });
    for (bool horizontal : {true, false}) {
      const int side = horizontal ? width : height;
      // A side of 600 would give 90 and is raised to 120; a side of 1000 gives 150.
      const int length = static_cast<int>(std::max(120LL, side_fraction(side, 0.15)));
      const cv::Mat kernel = horizontal ? ones_kernel(1, length) : ones_kernel(length, 1);
      const cv::Mat lines = runs_of(ink, kernel);
      cv::Mat neighbourhood;
      // The widening goes mainly across the line: 12 pixels to either side of it and 2 beyond its
      // ends, enough to take in tick marks close to an axis.
      cv::dilate(lines, neighbourhood, horizontal ? ones_kernel(25, 5) : ones_kernel(5, 25));
      cv::bitwise_or(border_like, as_unit(neighbourhood), border_like);
    }
  }

  // The Sobel sums are not normalised: a straight vertical step of 5 gray levels gives 20 and
  // passes, one of 4 gives 16 and does not.
  const cv::Mat structural = as_unit((local_std >= 8.0) | (gradient_energy >= 18.0));
  // The spread between the largest and smallest channel counts: (200, 180, 178) has 22 and passes,
  // (200, 190, 180) has 20 and does not.
  const cv::Mat chromatic = as_unit(chroma >= 22);
  const cv::Mat ellipse = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15));
  cv::Mat structural_support, chromatic_support;
  cv::dilate(structural, structural_support, ellipse);
  cv::dilate(chromatic, chromatic_support, ellipse);

  // Bitwise AND works as a logical one here because all three planes hold only 0 and 1.
  const cv::Mat allowed = interior & negated(text_like) & negated(border_like);
  const cv::Mat candidate = as_unit(structural_support | chromatic_support) & allowed;
  cv::Mat closed;
  cv::morphologyEx(candidate, closed, cv::MORPH_CLOSE, ones_kernel(3, 3));
  // Closing can set pixels again inside the margin or the annotation, so the exclusion is applied
  // a second time.
  cv::Mat valid = as_unit(closed) & allowed;

  // The share is of the whole image, margin included, so it stays below 1: a 100 x 100 image has
  // an interior of 90 x 90 and reaches 0.81 at most.
  const double information_ratio = static_cast<double>(cv::countNonZero(valid)) / pixels;
  return ContentMask{valid, text_like, border_like, information_ratio};
}

}  // namespace korvel::matching
