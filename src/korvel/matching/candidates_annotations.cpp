// Coloured annotation groups, the retrieval mask and the proposal-feature test.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>

#include "korvel/features/pixels.hpp"
#include "korvel/matching/candidates_internal.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::candidates {

namespace {

// The whole-number bounds and paddings derived from image or text size all pass through here, so
// they share one rounding rule. The limits that stay fractional are compared as doubles instead.
std::int64_t rounded(double value) { return util::round_half_even(value); }


// Checks layout only, not depth: a boolean-like plane of another depth still passes, and callers
// turn it into 0/1 with as_bits before doing arithmetic on it.
bool same_shape(const cv::Mat& plane, const cv::Mat& picture) {
  return plane.dims == 2 && plane.channels() == 1 && plane.rows == picture.rows && plane.cols == picture.cols;
}

void require_rgb(const cv::Mat& rgb) {
  if (rgb.dims != 2 || rgb.type() != CV_8UC3) throw std::invalid_argument("rgb must have shape (height, width, 3)");
}

// One line of coloured text, as a box in image pixels. hue_family is the index of the 15-step hue
// band it was found in; the stack tests compare it to tell differently coloured lines apart.
struct Candidate {
  int hue_family;
  int x;
  int y;
  int width;
  int height;
};

double median_of(std::vector<double> values) { return util::median(values); }

// Sets the padded box of a label stack in `annotation`, clipped to the image.
void set_box(cv::Mat& annotation, int left, int top, int right, int bottom, std::int64_t pad_x, std::int64_t pad_y) {
  const auto height = static_cast<std::int64_t>(annotation.rows);
  const auto width = static_cast<std::int64_t>(annotation.cols);
  // Clipping comes before the cv::Rect is built, because taking a region outside the matrix
  // throws. With left 3 and pad_x 10, x0 becomes 0 rather than -7. right and bottom are exclusive
  // edges, so they may equal the image size.
  const auto y0 = static_cast<int>(std::max<std::int64_t>(0, top - pad_y));
  const auto y1 = static_cast<int>(std::min<std::int64_t>(height, bottom + pad_y));
  const auto x0 = static_cast<int>(std::max<std::int64_t>(0, left - pad_x));
  const auto x1 = static_cast<int>(std::min<std::int64_t>(width, right + pad_x));
  if (y1 > y0 && x1 > x0) annotation(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(1);
}

// The coloured word groups of one hue family, appended to `out`.
void family_candidates(const cv::Mat& saturated, const cv::Mat& hue, int family, std::int64_t max_component_area,
                       std::vector<Candidate>& out) {
  const int height = saturated.rows;
  // OpenCV stores 8-bit hue as 0 to 179, so twelve half-open bands of 15 cover it without overlap:
  // hue 14 belongs to family 0, hue 15 to family 1 and hue 179 to family 11.
  const int low = 15 * family;
  const int high = 15 * (family + 1);
  cv::Mat hue_pixels = saturated & (hue >= low) & (hue < high);
  hue_pixels = as_bits(hue_pixels);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(hue_pixels, labels, stats, centroids, 8);

  // Stroke height limit of 9% of the image, with a floor for small pictures: a height of 200 gives
  // 18, while 80 would give 7 and is raised to 9.
  const std::int64_t height_bound = std::max<std::int64_t>(9, rounded(height * 0.09));
  // Indexed by component label. Label 0 is the background and its slot stays 0, so the lookup that
  // paints the stroke plane needs no separate background test.
  std::vector<std::uint8_t> selected(static_cast<std::size_t>(std::max(count, 1)), 0);
  int strokes_found = 0;
  for (int label = 1; label < count; ++label) {
    const int cw = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int ch = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    const double fill =
        static_cast<double>(area) / static_cast<double>(std::max<std::int64_t>(1, std::int64_t(cw) * ch));
    if (area < 2 || area > max_component_area) continue;
    if (ch < 2 || ch > height_bound) continue;
    // Drops solid blobs but keeps thin full strokes. A filled 6 by 6 square has fill 1.0 and a
    // short side of 6, so it goes; an upright bar 3 wide and 12 high also has fill 1.0 but stays.
    if (fill > 0.72 && std::min(cw, ch) > 4) continue;
    selected[static_cast<std::size_t>(label)] = 1;
    ++strokes_found;
  }
  // A group needs three strokes further down, so with fewer than two there is nothing to find and
  // the second labelling can be skipped.
  if (strokes_found < 2) return;

  cv::Mat strokes(labels.size(), CV_8UC1);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    std::uint8_t* s = strokes.ptr<std::uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) s[x] = selected[static_cast<std::size_t>(l[x])];
  }
  cv::Mat grouped;
  // The kernel is 3 rows by 13 columns, so each stroke grows 6 pixels sideways and 1 up and down.
  // Strokes on one line merge across up to 12 blank columns, whereas lines of text merge only
  // across 2 blank rows or fewer.
  cv::dilate(strokes, grouped, cv::Mat::ones(3, 13, CV_8U));
  cv::Mat groups, group_stats, group_centroids;
  const int group_count = cv::connectedComponentsWithStats(grouped, groups, group_stats, group_centroids, 8);

  const std::int64_t group_height_bound = std::max<std::int64_t>(12, rounded(height * 0.1));
  for (int group = 1; group < group_count; ++group) {
    // The group box is measured on the dilated plane, so it can be up to 6 pixels wider on each
    // side and 1 pixel taller at top and bottom than the ink. The size limits below and the stored
    // Candidate use this grown box.
    const int x = group_stats.at<int>(group, cv::CC_STAT_LEFT);
    const int y = group_stats.at<int>(group, cv::CC_STAT_TOP);
    const int gw = group_stats.at<int>(group, cv::CC_STAT_WIDTH);
    const int gh = group_stats.at<int>(group, cv::CC_STAT_HEIGHT);
    // Collects the original stroke labels under the group. The group test is needed because
    // another group may reach into the same box, and the selected test because a rejected
    // component may lie under the dilated area.
    std::set<int> members;
    for (int yy = y; yy < y + gh; ++yy) {
      const int* g = groups.ptr<int>(yy);
      const int* l = labels.ptr<int>(yy);
      for (int xx = x; xx < x + gw; ++xx)
        if (g[xx] == group && selected[static_cast<std::size_t>(l[xx])]) members.insert(l[xx]);
    }
    if (members.size() < 3) continue;
    if (gw < 12) continue;
    if (gh < 4) continue;
    if (gh > group_height_bound) continue;
    if (static_cast<double>(gw) / static_cast<double>(std::max(1, gh)) < 1.35) continue;

    std::vector<double> heights;
    // Strokes of one text line should end at about the same height. The lowest and highest bottom
    // edges may differ by 35% of the median stroke height, but at least 4 pixels are allowed: with
    // a median of 20, a spread of 7 passes and 8 fails.
    int lowest_baseline = 0, highest_baseline = 0;
    bool first = true;
    for (int member : members) {
      const int top = stats.at<int>(member, cv::CC_STAT_TOP);
      const int mh = stats.at<int>(member, cv::CC_STAT_HEIGHT);
      heights.push_back(mh);
      const int baseline = top + mh;
      if (first || baseline < lowest_baseline) lowest_baseline = baseline;
      if (first || baseline > highest_baseline) highest_baseline = baseline;
      first = false;
    }
    const double median_height = median_of(heights);
    if (highest_baseline - lowest_baseline > std::max<std::int64_t>(4, rounded(median_height * 0.35))) continue;

    // Hue is sampled only at the strokes' own pixels, since dilated pixels would bring in
    // background colour. Comparing the 10th and 90th percentiles ignores a few stray edge pixels,
    // and a spread above 5 means the group is not one ink colour.
    std::vector<double> member_hues;
    for (int yy = y; yy < y + gh; ++yy) {
      const int* l = labels.ptr<int>(yy);
      const std::uint8_t* h = hue.ptr<std::uint8_t>(yy);
      for (int xx = x; xx < x + gw; ++xx)
        if (members.count(l[xx]) != 0) member_hues.push_back(h[xx]);
    }
    if (!member_hues.empty() && util::percentile(member_hues, 90.0) - util::percentile(member_hues, 10.0) > 5.0)
      continue;
    out.push_back(Candidate{family, x, y, gw, gh});
  }
}

}  // namespace

// Returns a 0/1 plane of the image size, with 1 over stacks of two or three coloured text lines.
// Lines are found per hue family, then every line acts as a seed that gathers left-aligned lines
// of similar height, reduces them to one per row and tests neighbouring rows. With fewer than two
// lines the plane is blank.
cv::Mat _chromatic_annotation_groups(const cv::Mat& rgb) {
  require_rgb(rgb);
  const int height = rgb.rows;
  const int width = rgb.cols;
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  std::vector<cv::Mat> channels;
  cv::split(hsv, channels);
  const cv::Mat saturated = as_bits((channels[1] >= 120) & (channels[2] >= 100));
  // Largest area a single stroke may have: 0.25% of the image, so 400 by 300 gives 300 pixels, and
  // never below 24. The product is formed in 64 bits so a large picture cannot overflow int.
  const std::int64_t max_component_area =
      std::max<std::int64_t>(24, rounded(static_cast<double>(std::int64_t(height) * width) * 0.0025));

  std::vector<Candidate> candidates;
  for (int family = 0; family < 12; ++family)
    family_candidates(saturated, channels[0], family, max_component_area, candidates);

  cv::Mat annotation = cv::Mat::zeros(height, width, CV_8UC1);
  if (candidates.size() < 2) return annotation;

  const std::int64_t align_bound = std::max<std::int64_t>(6, rounded(width * 0.06));
  const std::int64_t width_bound = rounded(width * 0.48);
  auto centre_of = [](const Candidate& c) { return c.y + c.height / 2.0; };

  // Several seeds can lead to the same stack. That does no harm, as marking a box sets its pixels
  // to 1 again.
  for (const Candidate& seed : candidates) {
    std::vector<Candidate> aligned;
    for (const Candidate& c : candidates) {
      if (std::abs(c.x - seed.x) > align_bound) continue;
      const double ratio = static_cast<double>(std::max(c.height, seed.height)) /
                           static_cast<double>(std::max(1, std::min(c.height, seed.height)));
      if (ratio > 1.75) continue;
      if (c.width > width_bound) continue;
      aligned.push_back(c);
    }
    // Top to bottom by centre, with x and then hue family breaking ties, so the row merge below
    // sees neighbours in a fixed order.
    std::stable_sort(aligned.begin(), aligned.end(), [&](const Candidate& p, const Candidate& q) {
      return std::tuple(centre_of(p), p.x, p.hue_family) < std::tuple(centre_of(q), q.x, q.hue_family);
    });
    // Lines whose centres lie within this tolerance count as one row, and the wider one is kept.
    // The comparison is with the line kept so far: with tolerance 6 and centres 50, 55 and 60, the
    // third joins the row if 55 replaced 50, but starts a new row if 50 was kept.
    const std::int64_t row_tolerance = std::max<std::int64_t>(3, rounded(seed.height * 0.3));
    std::vector<Candidate> rows;
    for (const Candidate& c : aligned) {
      if (!rows.empty() && std::abs(centre_of(c) - centre_of(rows.back())) <= static_cast<double>(row_tolerance)) {
        if (c.width > rows.back().width) rows.back() = c;
      } else {
        rows.push_back(c);
      }
    }

    // Row arrays are single precision; their ratios and differences too.
    auto height_ratio = [](std::span<const Candidate> block) {
      float lo = static_cast<float>(block[0].height), hi = lo;
      for (const Candidate& c : block) {
        lo = std::min(lo, static_cast<float>(c.height));
        hi = std::max(hi, static_cast<float>(c.height));
      }
      return static_cast<double>(hi / std::max(1.0f, lo));
    };
    // Smallest width over largest, the reverse of height_ratio, so here a low value means a poor
    // match: widths 40 and 100 give 0.4 and pass the 0.34 limit, 30 and 100 give 0.3 and fail.
    auto width_ratio = [](std::span<const Candidate> block) {
      float lo = static_cast<float>(block[0].width), hi = lo;
      for (const Candidate& c : block) {
        lo = std::min(lo, static_cast<float>(c.width));
        hi = std::max(hi, static_cast<float>(c.width));
      }
      return static_cast<double>(lo / std::max(1.0f, hi));
    };
    auto x_spread = [](std::span<const Candidate> block) {
      int lo = block[0].x, hi = lo;
      for (const Candidate& c : block) {
        lo = std::min(lo, c.x);
        hi = std::max(hi, c.x);
      }
      return static_cast<double>(static_cast<float>(hi) - static_cast<float>(lo));
    };
    struct Bounds {
      int left, top, right, bottom;
    };
    auto bounds_of = [](std::span<const Candidate> block) {
      Bounds b{block[0].x, block[0].y, block[0].x + block[0].width, block[0].y + block[0].height};
      for (const Candidate& c : block) {
        b.left = std::min(b.left, c.x);
        b.top = std::min(b.top, c.y);
        b.right = std::max(b.right, c.x + c.width);
        b.bottom = std::max(b.bottom, c.y + c.height);
      }
      return b;
    };
    auto centre_f = [&](const Candidate& c) { return static_cast<float>(centre_of(c)); };

    // The sum index + 1 is compared, rather than size minus one, so an empty list does not wrap
    // round. The spans point into rows, which must therefore not change during these two loops.
    for (std::size_t index = 0; index + 1 < rows.size(); ++index) {
      const std::span<const Candidate> block(&rows[index], 2);
      if (block[0].hue_family == block[1].hue_family) continue;
      const double median_height =
          static_cast<double>((static_cast<float>(block[0].height) + static_cast<float>(block[1].height)) / 2.0f);
      if (height_ratio(block) > 1.65) continue;
      // Row distance between centres. For median height 20 in an image 600 high, it must lie
      // between about 11 and 96: far enough apart to be separate lines, close enough to belong
      // together.
      const double gap = static_cast<double>(centre_f(block[1]) - centre_f(block[0]));
      if (!(std::max(5.0, median_height * 0.55) <= gap && gap <= std::max(height * 0.16, median_height * 3.6)))
        continue;
      if (width_ratio(block) < 0.34) continue;
      if (x_spread(block) > std::max(6.0, width * 0.045)) continue;
      const Bounds b = bounds_of(block);
      // A pair counts only if its box reaches the outer part of the picture. At 1000 by 1000 that
      // means starting left of 220 or above 180, or ending right of 780 or below 820. The
      // three-row pass has no such condition.
      const bool near_edge =
          b.left < width * 0.22 || b.right > width * 0.78 || b.top < height * 0.18 || b.bottom > height * 0.82;
      if (!near_edge) continue;
      // Padding for a pair follows the image size, 10% of the width and 12% of the height, so it
      // covers much more than the text itself. A stack of three is padded by its text height
      // instead.
      set_box(annotation, b.left, b.top, b.right, b.bottom, std::max<std::int64_t>(5, rounded(width * 0.1)),
              std::max<std::int64_t>(5, rounded(height * 0.12)));
    }

    for (std::size_t index = 0; index + 2 < rows.size(); ++index) {
      const std::span<const Candidate> block(&rows[index], 3);
      // Two different hues among three rows are enough, so a stack with one repeated colour still
      // qualifies.
      const std::set<int> families = {block[0].hue_family, block[1].hue_family, block[2].hue_family};
      if (families.size() < 2) continue;
      std::array<float, 3> heights = {static_cast<float>(block[0].height), static_cast<float>(block[1].height),
                                      static_cast<float>(block[2].height)};
      std::sort(heights.begin(), heights.end());
      const double median_height = heights[1];
      if (height_ratio(block) > 1.65) continue;
      const float gap_1 = centre_f(block[1]) - centre_f(block[0]);
      const float gap_2 = centre_f(block[2]) - centre_f(block[1]);
      const double smallest = std::min(gap_1, gap_2);
      const double largest = std::max(gap_1, gap_2);
      if (smallest < std::max(5.0, median_height * 0.55)) continue;
      if (largest > std::max(height * 0.16, median_height * 3.6)) continue;
      // The rows must also be evenly spaced. With a median height of 20 the two gaps may differ by
      // 13: gaps of 30 and 42 pass, 30 and 44 do not.
      if (static_cast<double>(std::max(gap_1, gap_2) - std::min(gap_1, gap_2)) > std::max(6.0, median_height * 0.65))
        continue;
      if (width_ratio(block) < 0.34) continue;
      if (x_spread(block) > std::max(6.0, width * 0.045)) continue;
      const Bounds b = bounds_of(block);
      set_box(annotation, b.left, b.top, b.right, b.bottom, std::max<std::int64_t>(4, rounded(median_height * 0.45)),
              std::max<std::int64_t>(4, rounded(median_height * 0.35)));
    }
  }
  return annotation;
}

// Derives a mask with coloured content added to the valid area and annotation marks added to the
// text area. A null base_mask is built from the picture. Marks passed in replace detection
// entirely, even when they are blank. The base mask is not modified, since the planes are worked
// on as copies.
ContentMaskPtr _retrieval_mask(const cv::Mat& rgb, const ContentMaskPtr& base_mask,
                               const std::optional<cv::Mat>& confirmed_annotations) {
  require_rgb(rgb);
  ContentMaskPtr mask = base_mask ? base_mask : std::make_shared<const ContentMask>(build_scientific_mask(rgb));
  // A given base mask must fit the image: its planes are read pixel by pixel below.
  if (!same_shape(mask->valid, rgb) || !same_shape(mask->text_like, rgb) || !same_shape(mask->border_like, rgb))
    throw std::invalid_argument("ContentMask shape must match the source image");
  const cv::Mat base_valid = as_bits(mask->valid);
  const cv::Mat base_text = as_bits(mask->text_like);
  const cv::Mat base_border = as_bits(mask->border_like);

  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  // Measured under the base mask, before colour widens the valid area, because the result decides
  // further down whether that base area is kept at all.
  const double structure = _gradient_summary(_masked_gray(gray, base_valid), base_valid).structure_strength;

  cv::Mat high, low;
  features::channel_max(rgb).convertTo(high, CV_16S);
  features::channel_min(rgb).convertTo(low, CV_16S);
  const cv::Mat chroma = high - low;

  cv::Mat annotations;
  if (confirmed_annotations) {
    if (!same_shape(*confirmed_annotations, rgb))
      throw std::invalid_argument("confirmed annotation shape must match the source image");
    annotations = as_bits(*confirmed_annotations);
  } else {
    annotations = _chromatic_annotation_groups(rgb);
  }

  const cv::Mat text_like = base_text | annotations;
  const cv::Mat border_like = base_border.clone();
  // Both planes hold only 0 and 1, so subtracting from 1 gives their complement. It is applied
  // again after each dilation, as growing the coloured area could otherwise spill into text or
  // borders.
  const cv::Mat eligible = 1 - (text_like | border_like);
  const cv::Mat coloured = as_bits((chroma >= 14) & (high >= 18)) & eligible;
  cv::Mat expanded;
  cv::dilate(coloured, expanded, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
  cv::Mat valid = (base_valid | as_bits(expanded)) & eligible;

  // With almost no structure under the base mask, the valid area is rebuilt from colour alone with
  // a wider dilation, dropping the base pixels. This needs 0.03% coloured pixels, 300 in a 1000 by
  // 1000 image; below that the earlier result stands.
  if (structure < 0.003) {
    const double coloured_fraction =
        static_cast<double>(cv::countNonZero(coloured)) / static_cast<double>(coloured.total());
    if (coloured_fraction >= 0.0003) {
      cv::Mat recovered;
      cv::dilate(coloured, recovered, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
      valid = as_bits(recovered) & eligible;
    }
  }

  const int rows = valid.rows;
  const int cols = valid.cols;
  // Clears a two-pixel frame at the image edge. The min and max keep the ranges inside the matrix
  // when a side is shorter than two pixels.
  valid.rowRange(0, std::min(2, rows)).setTo(0);
  valid.rowRange(std::max(0, rows - 2), rows).setTo(0);
  valid.colRange(0, std::min(2, cols)).setTo(0);
  valid.colRange(std::max(0, cols - 2), cols).setTo(0);

  auto equal = [](const cv::Mat& p, const cv::Mat& q) { return cv::countNonZero(p != q) == 0; };
  // When nothing changed, the caller gets the same shared object back instead of an equal copy.
  // The comparison uses the 0/1 forms, so a base mask stored with other non-zero values can still
  // count as unchanged.
  if (equal(valid, base_valid) && equal(text_like, base_text) && equal(border_like, base_border)) return mask;
  const double ratio = static_cast<double>(cv::countNonZero(valid)) / static_cast<double>(valid.total());
  return std::make_shared<const ContentMask>(ContentMask{valid, text_like, border_like, ratio});
}

// Answers true when an excluded region near the image edge shows nearly the whole range of hues,
// as a sign that coloured content was masked away. If annotation marks are given or found, the
// answer is false straight away.
bool _needs_proposal_features(const cv::Mat& rgb, const ContentMask& mask,
                              const std::optional<cv::Mat>& confirmed_annotations) {
  require_rgb(rgb);
  if (!same_shape(mask.text_like, rgb) || !same_shape(mask.border_like, rgb))
    throw std::invalid_argument("ContentMask shape must match the source image");
  cv::Mat annotations;
  if (confirmed_annotations) {
    if (!same_shape(*confirmed_annotations, rgb))
      throw std::invalid_argument("confirmed annotation shape must match the source image");
    annotations = as_bits(*confirmed_annotations);
  } else {
    annotations = _chromatic_annotation_groups(rgb);
  }
  if (cv::countNonZero(annotations) > 0) return false;
  const cv::Mat excluded = (as_bits(mask.text_like) | as_bits(mask.border_like)) & (1 - annotations);
  if (cv::countNonZero(excluded) == 0) return false;

  const int height = excluded.rows;
  const int width = excluded.cols;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(excluded, labels, stats, centroids, 8);
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  // Smallest region worth testing: 0.3% of the image, so 500 by 400 gives 600 pixels, with a floor
  // of 64.
  const std::int64_t minimum_area =
      std::max<std::int64_t>(64, rounded(static_cast<double>(std::int64_t(height) * width) * 0.003));
  const std::int64_t left_bound = rounded(width * 0.2);
  const std::int64_t top_bound = rounded(height * 0.2);
  const std::int64_t right_bound = rounded(width * 0.8);
  const std::int64_t bottom_bound = rounded(height * 0.8);

  for (int label = 1; label < count; ++label) {
    const int x = stats.at<int>(label, cv::CC_STAT_LEFT);
    const int y = stats.at<int>(label, cv::CC_STAT_TOP);
    const int cw = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int ch = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    if (area < minimum_area || std::min(cw, ch) < 12) continue;
    const bool near_edge = x < left_bound || y < top_bound || x + cw > right_bound || y + ch > bottom_bound;
    if (!near_edge) continue;
    std::array<std::int64_t, 9> hue_counts{};
    std::int64_t colourful = 0;
    for (int yy = y; yy < y + ch; ++yy) {
      const int* l = labels.ptr<int>(yy);
      const cv::Vec3b* px = hsv.ptr<cv::Vec3b>(yy);
      for (int xx = x; xx < x + cw; ++xx) {
        // The label test keeps out other regions that overlap this box. Pale or very dark pixels
        // are skipped because their hue is unreliable.
        if (l[xx] != label || px[xx][1] < 70 || px[xx][2] < 25) continue;
        // Nine bins of 20 hue steps: hue 179 divided by 20 gives 8, the last bin, and the clamp
        // keeps the index within the array.
        ++hue_counts[std::min<std::size_t>(8, px[xx][0] / 20)];
        ++colourful;
      }
    }
    if (colourful < 18) continue;
    // A bin counts once it holds three pixels, so single noisy pixels do not fill it. Eight of the
    // nine bins must be filled, which lets one hue range be missing.
    const auto filled = std::count_if(hue_counts.begin(), hue_counts.end(), [](std::int64_t n) { return n >= 3; });
    if (filled >= 8) return true;
  }
  return false;
}

}  // namespace korvel::matching::candidates
