/*
 * Finds the panels of a figure and returns them as child units. propose_panels opens the image,
 * and _panels_from_rgb collects candidate boxes from brightness masks, dark shapes and crossing
 * ruled lines. The candidates are then deduplicated, cleared of title blocks and of boxes that
 * merely enclose other panels, and joined by thin strips. Boxes hold whole-image pixel coordinates
 * with the right and bottom edges exclusive. The order of these steps matters, because the filters
 * count and compare the boxes that earlier steps left.
 */
#include "korvel/segmentation/proposals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/input/child_units.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::segmentation {
namespace proposals {
namespace {

// Every element of a matrix (all channels, any layout) as doubles.
std::vector<double> values_of(const cv::Mat& m) {
  std::vector<double> out;
  out.reserve(m.total() * static_cast<std::size_t>(m.channels()));
  const int cols = m.cols * m.channels();
  // Rows are addressed one at a time because a cropped view is not contiguous: its rows keep the
  // stride of the larger matrix.
  for (int r = 0; r < m.rows; ++r) {
    switch (m.depth()) {
      case CV_8U: {
        const auto* row = m.ptr<std::uint8_t>(r);
        for (int c = 0; c < cols; ++c) out.push_back(row[c]);
        break;
      }
      case CV_32F: {
        const auto* row = m.ptr<float>(r);
        for (int c = 0; c < cols; ++c) out.push_back(row[c]);
        break;
      }
      default:
        throw std::invalid_argument("unsupported matrix depth");
    }
  }
  return out;
}

// The part of a matrix that a box covers, clipped to the matrix; a view.
cv::Mat crop_view(const cv::Mat& m, const Box& box) {
  // OpenCV throws for a rectangle that leaves the matrix, hence the clipping. A box wholly outside
  // gives an empty view.
  const cv::Rect rect = cv::Rect(box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1) &
                        cv::Rect(0, 0, m.cols, m.rows);
  return m(rect);
}

// Nearly equal parts of n items, the first n mod k parts one longer: [begin, end).
std::vector<std::pair<int, int>> split_even(int n, int k) {
  std::vector<std::pair<int, int>> parts;
  // For n = 10 and k = 4, base is 2 and two parts are longer: [0,3), [3,6), [6,8), [8,10). When n
  // is below k the last parts are empty.
  const int base = n / k;
  const int longer = n % k;
  int start = 0;
  for (int i = 0; i < k; ++i) {
    const int len = base + (i < longer ? 1 : 0);
    parts.emplace_back(start, start + len);
    start += len;
  }
  return parts;
}

// The 2 x 4 tile grid of an image of the given size, rows outer.
std::vector<cv::Rect> tile_grid(int rows, int cols) {
  std::vector<cv::Rect> tiles;
  for (const auto& [r0, r1] : split_even(rows, 2)) {
    for (const auto& [c0, c1] : split_even(cols, 4)) {
      tiles.emplace_back(c0, r0, c1 - c0, r1 - r0);
    }
  }
  return tiles;
}

// The mode decides what is found: RETR_EXTERNAL gives outermost outlines only, RETR_LIST also
// gives holes and nested shapes. Adding width and height makes the far edges exclusive.
std::vector<Box> contour_boxes(const cv::Mat& mask, int mode) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, mode, cv::CHAIN_APPROX_SIMPLE);
  std::vector<Box> boxes;
  boxes.reserve(contours.size());
  for (const auto& contour : contours) {
    const cv::Rect r = cv::boundingRect(contour);
    boxes.push_back(Box{r.x, r.y, r.x + r.width, r.y + r.height});
  }
  return boxes;
}

// An empty matrix counts as 0, which avoids dividing by zero.
double share_nonzero(const cv::Mat& m) {
  return m.total() == 0 ? 0.0 : static_cast<double>(cv::countNonZero(m)) / m.total();
}

// The size test runs first, so the crops below are never empty. The box must then have a median
// grey below 80 and more than 85% of its pixels set in raw_dark, which marks everything darker
// than near-white.
bool is_dark_box(const Box& box, const cv::Mat& gray, const cv::Mat& raw_dark) {
  if (!_valid_box(box, gray.cols, gray.rows)) return false;
  if (!(byte_histogram(crop_view(gray, box)).median() < 80.0)) return false;
  return share_nonzero(crop_view(raw_dark, box)) > 0.85;
}

// Thin, wide, textured horizontal bands that are panels of their own.
bool is_strip(const Box& box, const cv::Mat& gray) {
  const int sw = box.x2 - box.x1;
  const int sh = box.y2 - box.y1;
  // These limits admit bands that _valid_box refuses for being at most 72 high or wider than 4 to
  // 1. A 600 x 40 band has aspect 15 and goes on; a 300 x 80 one has 3.75 and fails.
  if (sh < 24 || sh > 100 || sw < 120) return false;
  const double aspect = static_cast<double>(sw) / sh;
  if (aspect < 4.0 || aspect > 20.0) return false;
  const cv::Mat crop = crop_view(gray, box);
  cv::Mat below;
  cv::compare(crop, 240, below, cv::CMP_LT);
  if (share_nonzero(below) < 0.85) return false;
  const double med = byte_histogram(crop).median();
  if (!(med > 40.0 && med < 225.0)) return false;
  // convertTo makes a fresh array, so the blur reflects at the crop's own
  // border instead of reading the figure around it.
  cv::Mat crop_float;
  crop.convertTo(crop_float, CV_32F);
  cv::Mat blurred;
  cv::GaussianBlur(crop_float, blurred, cv::Size(0, 0), 2.0);
  // Subtracting the blur leaves only fine detail. A uniform bar leaves almost nothing and fails
  // the deviation test, while a textured band passes.
  const cv::Mat residual = crop_float - blurred;
  return util::population_stddev(values_of(residual)) >= 3.0;
}

}  // namespace

// Both ends are included, hence the extra counter: 0 to 255 needs 256 of them, -255 to 255 needs
// 511.
IntegerHistogram::IntegerHistogram(int lo, int hi)
    : lo_(lo), counts_(static_cast<std::size_t>(hi - lo + 1), 0) {}

// The same arithmetic as util::median and util::percentile on the sorted
// values, so that thresholds compared at exact values agree bit for bit.
double IntegerHistogram::median() const {
  return util::histogram_median(counts_, lo_, static_cast<std::int64_t>(total_));
}

double IntegerHistogram::percentile(double p) const {
  return util::histogram_percentile(counts_, lo_, static_cast<std::int64_t>(total_), p);
}

double IntegerHistogram::population_stddev() const {
  return util::histogram_population_stddev(counts_, lo_, static_cast<std::int64_t>(total_));
}

// All channels are pooled into one histogram. Other depths throw, because the rows are read as
// bytes.
IntegerHistogram byte_histogram(const cv::Mat& m) {
  if (m.depth() != CV_8U) throw std::invalid_argument("byte histogram of a non-8-bit matrix");
  IntegerHistogram histogram(0, 255);
  const int cols = m.cols * m.channels();
  for (int r = 0; r < m.rows; ++r) {
    const auto* row = m.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c) histogram.add(row[c]);
  }
  return histogram;
}

double _iou(const Box& first, const Box& second) { return box_iou(first, second); }

// Nested outlines are wanted here, so that panels inside a common frame are proposed along with
// the frame. _suppress_containers later decides between them.
std::vector<Box> _component_boxes(const cv::Mat& mask) {
  return contour_boxes(mask, cv::RETR_LIST);
}

// Gatekeeper for all candidates except strips. Both sides must exceed 72 pixels and stay within
// 92% of the image, the area must reach 1% of it, and the aspect must lie from 0.2 to 4. On a 2000
// x 1000 image the area floor is 20000, so a 100 x 100 box fails.
bool _valid_box(const Box& box, int width, int height) {
  const int box_width = box.x2 - box.x1;
  const int box_height = box.y2 - box.y1;
  if (box_width <= 72) return false;
  if (box_height <= 72) return false;
  const std::int64_t area = box.area();
  const std::int64_t image_area = std::int64_t(width) * std::int64_t(height);
  if (static_cast<double>(area) < static_cast<double>(image_area) * 0.01) return false;
  if (box_width > width * 0.92) return false;
  if (box_height > height * 0.92) return false;
  const double aspect = static_cast<double>(box_width) / box_height;
  if (aspect < 0.2 || aspect > 4.0) return false;
  // Refuses banner shapes near the top. On a 1000 x 1000 image, a 500 x 130 box (aspect 3.85) is
  // refused at y = 50 but accepted at y = 300.
  if (box.y1 < height * 0.2 && box_width > width * 0.4 && aspect > 3.5) return false;
  return true;
}

// Sorts by top, then left edge, and keeps a box only if it is not close to one already kept, so
// the upper one survives. Rejected boxes are not compared against. The sorted order of the result
// also sets the panel numbers.
std::vector<Box> _deduplicate(const std::vector<Box>& boxes) {
  std::vector<Box> sorted = boxes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Box& a, const Box& b) {
    return std::tie(a.y1, a.x1, a.x2, a.y2) < std::tie(b.y1, b.x1, b.x2, b.y2);
  });
  std::vector<Box> result;
  for (const Box& box : sorted) {
    const bool duplicate = std::any_of(result.begin(), result.end(),
                                       [&](const Box& kept) { return _iou(box, kept) >= 0.82; });
    if (!duplicate) result.push_back(box);
  }
  return result;
}

namespace {

// A rule's top left corner and size. full_page marks one that nearly reaches both ends of the
// image, which _line_split_boxes requires before it stretches cells to the image edge.
struct Rule {
  int x, y, w, h;
  bool full_page;
};

// The dark rules of one direction that run (nearly) across the image: full
// page, or inset by about the same gap at both ends, and thin against the
// other side of the image.
std::vector<Rule> find_rules(const cv::Mat& lines, int width, int height, bool vertical) {
  std::vector<Rule> rules;
  for (const Box& b : contour_boxes(lines, cv::RETR_EXTERNAL)) {
    const int w = b.x2 - b.x1;
    const int h = b.y2 - b.y1;
    // Along the rule: start, length and the image's extent; across it:
    // thickness and the image's other extent.
    const int start = vertical ? b.y1 : b.x1;
    const int length = vertical ? h : w;
    const int extent = vertical ? height : width;
    const int thickness = vertical ? w : h;
    const int across = vertical ? width : height;
    // For an extent of 1000, the rule must be at least 850 long, start by 80 and end at 920 or
    // later.
    const bool full_page = length >= 0.85 * extent && start <= 0.08 * extent &&
                           start + length >= 0.92 * extent;
    // Compares the gaps at both ends. With extent 1000, start 100 and length 780 the far gap is
    // 120; the difference of 20 is within 80, so the rule counts.
    const bool symmetric_inset =
        length >= 0.75 * extent && std::abs(start - ((extent - start) - length)) <= 0.08 * extent;
    // The thickness limit keeps long dark panels from passing as rules: across 1000 pixels, a rule
    // may be at most 50 thick.
    if ((full_page || symmetric_inset) && thickness <= 0.05 * across) {
      rules.push_back(Rule{b.x1, b.y1, w, h, full_page});
    }
  }
  return rules;
}

}  // namespace

// Proposes the cells around each crossing of a vertical and a horizontal dark rule. An image with
// rules in one direction only yields nothing.
std::vector<Box> _line_split_boxes(const cv::Mat& gray) {
  const int height = gray.rows;
  const int width = gray.cols;
  cv::Mat dark;
  cv::inRange(gray, 0, 75, dark);
  cv::Mat horizontal;
  cv::Mat vertical;
  // Opening with a long flat kernel erases dark runs shorter than a third of the width (at least
  // 80 pixels) or thinner than 3 pixels, so text and small marks vanish and long rules remain.
  cv::morphologyEx(dark, horizontal, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(std::max(80, width / 3), 3)));
  cv::morphologyEx(dark, vertical, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, std::max(80, height / 3))));
  const std::vector<Rule> vertical_lines = find_rules(vertical, width, height, true);
  const std::vector<Rule> horizontal_lines = find_rules(horizontal, width, height, false);

  std::vector<Box> boxes;
  for (const Rule& v : vertical_lines) {
    for (const Rule& h : horizontal_lines) {
      const int center_x = v.x + v.w / 2;
      const int center_y = h.y + h.h / 2;
      // Each centre line must fall within the other rule's span, and the pixel where they meet
      // must itself be dark. Bounding boxes that merely overlap therefore make no grid.
      const bool crosses = h.x <= center_x && center_x <= h.x + h.w && v.y <= center_y &&
                           center_y <= v.y + v.h && dark.at<std::uint8_t>(center_y, center_x) > 0;
      if (!crosses) continue;
      // A horizontal rule sets the left and right limits of the cells. At width 1000, a rule from
      // 15 to 990 is within 2% of both edges, so the cells run from 0 to 1000; a shorter rule
      // limits them to its own ends.
      const bool page_width_gutter =
          h.full_page && h.x <= 0.02 * width && h.x + h.w >= 0.98 * width;
      const bool page_height_gutter =
          v.full_page && v.y <= 0.02 * height && v.y + v.h >= 0.98 * height;
      const int xs[3] = {page_width_gutter ? 0 : h.x, center_x,
                         page_width_gutter ? width : h.x + h.w};
      const int ys[3] = {page_height_gutter ? 0 : v.y, center_y,
                         page_height_gutter ? height : v.y + v.h};
      // Each crossing yields up to four cells and ignores other rules. With several parallel rules
      // a cell can thus span more than one panel, which is left to _suppress_containers.
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 2; ++col) {
          const Box cell{xs[col], ys[row], xs[col + 1], ys[row + 1]};
          if (_valid_box(cell, width, height)) boxes.push_back(cell);
        }
      }
    }
  }
  return boxes;
}

// Greedy choice, largest first: a region stays only if its overlap ratio with every region already
// chosen is at most 0.2. Some overlap can remain, so callers measure the result with _union_area
// instead of adding up areas.
std::vector<Box> independent(const std::vector<Box>& regions) {
  std::vector<Box> ordered = regions;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Box& a, const Box& b) { return a.area() > b.area(); });
  std::vector<Box> selected;
  for (const Box& region : ordered) {
    const bool overlaps = std::any_of(selected.begin(), selected.end(),
                                      [&](const Box& s) { return _iou(region, s) > 0.2; });
    if (!overlaps) selected.push_back(region);
  }
  return selected;
}

// Cuts the plane into vertical slabs at every box edge and adds the covered height of each. Boxes
// (0,0,10,10) and (5,0,15,10) give three slabs of 5 x 10, so 150 and not 200.
std::int64_t _union_area(const std::vector<Box>& boxes) {
  if (boxes.empty()) return 0;
  std::vector<int> x_edges;
  for (const Box& b : boxes) {
    x_edges.push_back(b.x1);
    x_edges.push_back(b.x2);
  }
  std::sort(x_edges.begin(), x_edges.end());
  x_edges.erase(std::unique(x_edges.begin(), x_edges.end()), x_edges.end());
  std::int64_t area = 0;
  for (std::size_t i = 0; i + 1 < x_edges.size(); ++i) {
    const int left = x_edges[i];
    const int right = x_edges[i + 1];
    std::vector<std::pair<int, int>> intervals;
    for (const Box& b : boxes) {
      if (b.x1 < right && b.x2 > left) intervals.emplace_back(b.y1, b.y2);
    }
    std::sort(intervals.begin(), intervals.end());
    // Starts above every pixel row. Coordinates must not be negative, as anything above row -1
    // would be left out of the area.
    std::int64_t covered_until = -1;
    for (const auto& [top, bottom] : intervals) {
      // Intervals are sorted by top, so one that ends within the covered part adds nothing;
      // otherwise only its part below covered_until is added.
      if (bottom <= covered_until) continue;
      area += std::int64_t(right - left) * (bottom - std::max<std::int64_t>(top, covered_until));
      covered_until = std::max<std::int64_t>(covered_until, bottom);
    }
  }
  return area;
}

// Drops a box when at least two separate smaller boxes fill 45% or more of it. A 1000 x 500 box
// holding two disjoint 450 x 480 ones is 86% filled and goes. Evidence comes from the full input
// list, not from kept, so the outcome does not depend on the order of the boxes.
std::vector<Box> _suppress_containers(const std::vector<Box>& boxes,
                                      const std::vector<Box>& grid_boxes) {
  std::vector<Box> kept;
  for (const Box& candidate : boxes) {
    const std::int64_t area = candidate.area();
    // Only boxes under 85% of the candidate's area count as content; a larger one is nearly the
    // same region.
    const double limit = static_cast<double>(area) * 0.85;
    const double floor_area = static_cast<double>(std::max<std::int64_t>(1, area));

    std::vector<Box> inner;
    for (const Box& other : boxes) {
      if (other == candidate) continue;
      const bool inside = candidate.x1 <= other.x1 && candidate.y1 <= other.y1 &&
                          other.x2 <= candidate.x2 && other.y2 <= candidate.y2;
      if (inside && static_cast<double>(other.area()) < limit) inner.push_back(other);
    }
    const std::vector<Box> contained = independent(inner);
    // One inner box is not enough, so a panel with a single inset survives.
    if (contained.size() >= 2 && _union_area(contained) / floor_area >= 0.45) continue;

    std::vector<Box> cells;
    for (const Box& cell : grid_boxes) {
      const int left = std::max(candidate.x1, cell.x1);
      const int top = std::max(candidate.y1, cell.y1);
      const int right = std::min(candidate.x2, cell.x2);
      const int bottom = std::min(candidate.y2, cell.y2);
      // Negative extents become 0, otherwise two negative sides would multiply into a false
      // overlap.
      const std::int64_t intersection =
          std::int64_t(std::max(right - left, 0)) * std::int64_t(std::max(bottom - top, 0));
      const std::int64_t cell_area = cell.area();
      if (cell != candidate && static_cast<double>(cell_area) < limit &&
          static_cast<double>(intersection) /
                  static_cast<double>(std::max<std::int64_t>(1, cell_area)) >=
              0.75) {
        // The cell is clipped to the candidate, so only area inside it counts towards the 45%.
        cells.push_back(Box{left, top, right, bottom});
      }
    }
    const std::vector<Box> confirmed_cells = independent(cells);
    if (confirmed_cells.size() >= 2 && _union_area(confirmed_cells) / floor_area >= 0.45) continue;

    kept.push_back(candidate);
  }
  return kept;
}

// Removes wide, low blocks near the top that have at least two other boxes starting below them and
// show no image content. All three conditions are needed, so a wide picture in the top row stays.
std::vector<Box> _filter_title_boxes(const std::vector<Box>& boxes, const cv::Mat& rgb) {
  const int height = rgb.rows;
  const int width = rgb.cols;
  std::vector<Box> kept;
  for (const Box& box : boxes) {
    const int box_width = box.x2 - box.x1;
    const int box_height = box.y2 - box.y1;
    const bool is_top_wide_block =
        box.y1 < height * 0.3 && box_width > width * 0.4 && box_height < height * 0.3;
    bool drop = false;
    if (is_top_wide_block) {
      const auto lower_content = std::count_if(boxes.begin(), boxes.end(), [&](const Box& other) {
        return other != box && other.y1 >= box.y2;
      });
      // The count comes first, so the costly content check runs only when it can change the
      // result.
      drop = lower_content >= 2 && !_has_scientific_content(crop_view(rgb, box));
    }
    if (!drop) kept.push_back(box);
  }
  return kept;
}

// Tells picture content from plain or lettered blocks, with cheap tests first. Strong grey
// contrast accepts at once, and an almost flat image or edges in too few tiles reject. What
// remains needs colour variation or coherent detail in at least four of the eight tiles.
bool _has_scientific_content(const cv::Mat& rgb) {
  if (rgb.empty()) return false;
  const int height = rgb.rows;
  const int width = rgb.cols;
  // Trims 2% per side, at least 2 pixels, so that a border line does not count as content. A
  // height of 400 loses 8 rows at each end.
  const int margin_y = std::max(2, height / 50);
  const int margin_x = std::max(2, width / 50);
  cv::Mat image;
  if (height > 2 * margin_y && width > 2 * margin_x) {
    image = rgb(cv::Rect(margin_x, margin_y, width - 2 * margin_x, height - 2 * margin_y)).clone();
  } else {
    image = rgb.clone();
  }

  cv::Mat gray;
  cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
  const IntegerHistogram gray_histogram = byte_histogram(gray);
  if (gray_histogram.population_stddev() >= 35.0) return true;
  const double robust_gray_span =
      gray_histogram.percentile(95.0) - gray_histogram.percentile(5.0);
  if (robust_gray_span < 5.0) return false;

  const std::vector<cv::Rect> tiles = tile_grid(gray.rows, gray.cols);
  // A tile without pixels (only for images far smaller than any panel) counts
  // for nothing.
  auto count_tiles = [&](auto&& counts) {
    int n = 0;
    for (const cv::Rect& tile : tiles) {
      if (tile.area() > 0 && counts(tile)) ++n;
    }
    return n;
  };

  cv::Mat normalized;
  // Stretching to the full range lets the fixed Canny thresholds work on faint images. The span
  // test above has already turned away nearly flat ones, whose noise would be amplified here.
  cv::normalize(gray, normalized, 0, 255, cv::NORM_MINMAX);
  cv::Mat edges;
  cv::Canny(normalized, edges, 40, 100);
  const int occupied_tiles =
      count_tiles([&](const cv::Rect& t) { return share_nonzero(edges(t)) >= 0.005; });
  if (occupied_tiles < 4) return false;

  // Colour opponents red - green and green - blue of both channels together;
  // they are whole numbers in [-255, 255], so counting them is exact.
  const int color_tiles = count_tiles([&](const cv::Rect& t) {
    IntegerHistogram opponent(-255, 255);
    const cv::Mat tile = image(t);
    for (int r = 0; r < tile.rows; ++r) {
      const auto* px = tile.ptr<cv::Vec3b>(r);
      for (int c = 0; c < tile.cols; ++c) {
        opponent.add(int(px[c][0]) - int(px[c][1]));
        opponent.add(int(px[c][1]) - int(px[c][2]));
      }
    }
    // Neutral grey pixels give 0 for both differences, so a grey tile has a span of 0. Percentiles
    // keep a few stray coloured pixels from deciding.
    return opponent.percentile(95.0) - opponent.percentile(5.0) >= 3.0;
  });
  if (color_tiles >= 4) return true;

  cv::Mat gray_float;
  gray.convertTo(gray_float, CV_32F);
  cv::Mat fine;
  cv::Mat coarse;
  cv::GaussianBlur(gray_float, fine, cv::Size(0, 0), 1.25);
  cv::GaussianBlur(gray_float, coarse, cv::Size(0, 0), 5.0);
  // The narrow blur removes pixel noise and subtracting the wide one removes slow shading, which
  // leaves structure of middling size.
  const cv::Mat coherent_detail = cv::abs(fine - coarse);
  const int structure_tiles = count_tiles([&](const cv::Rect& t) {
    return util::percentile(values_of(coherent_detail(t)), 90.0) >= 1.5;
  });
  return structure_tiles >= 4;
}

// Runs the whole search on one RGB image. An empty list means that the figure was too small or did
// not split into a usable number of panels.
std::vector<ItemPtr> _panels_from_rgb(const ImageItem& item, const cv::Mat& rgb) {
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  const int height = gray.rows;
  const int width = gray.cols;
  if (width < 160 || height < 160) return {};

  // Shapes of three closed threshold masks: dark, light, and everything but
  // near-white.
  std::vector<Box> boxes;
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
  const std::pair<int, int> passes[] = {
      {95, cv::THRESH_BINARY_INV}, {185, cv::THRESH_BINARY}, {240, cv::THRESH_BINARY_INV}};
  for (const auto& [t, type] : passes) {
    cv::Mat mask;
    cv::threshold(gray, mask, t, 255, type);
    // Closing bridges small gaps in the mask, so a panel broken by thin lines still forms one
    // shape.
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    for (const Box& box : _component_boxes(mask)) {
      if (_valid_box(box, width, height)) boxes.push_back(box);
    }
  }

  // Dark panels: outer shapes that are almost wholly non-white and mostly dark.
  cv::Mat raw_dark;
  cv::compare(gray, 240, raw_dark, cv::CMP_LT);
  std::vector<Box> raw_boxes;
  for (const Box& box : contour_boxes(raw_dark, cv::RETR_EXTERNAL)) {
    if (is_dark_box(box, gray, raw_dark)) raw_boxes.push_back(box);
  }
  // A dark box replaces the threshold boxes that nearly coincide with it.
  std::erase_if(boxes, [&](const Box& box) {
    return std::any_of(raw_boxes.begin(), raw_boxes.end(),
                       [&](const Box& dark) { return _iou(box, dark) >= 0.8; });
  });
  boxes.insert(boxes.end(), raw_boxes.begin(), raw_boxes.end());

  std::vector<Box> grid_boxes = _line_split_boxes(gray);
  // Dark boxes also act as grid cells, so they can prove in _suppress_containers that a larger box
  // is only a container. Their second copy in boxes is removed by the deduplication.
  grid_boxes.insert(grid_boxes.end(), raw_boxes.begin(), raw_boxes.end());
  boxes.insert(boxes.end(), grid_boxes.begin(), grid_boxes.end());

  // Must come before the filters: a duplicate would count as a second box below a title.
  boxes = _deduplicate(boxes);
  boxes = _filter_title_boxes(boxes, rgb);
  boxes = _suppress_containers(boxes, grid_boxes);

  // Thin horizontal strips come after the filters, so neither can remove them.
  cv::Mat non_white;
  cv::compare(gray, 240, non_white, cv::CMP_LT);
  cv::Mat non_dark;
  cv::compare(gray, 80, non_dark, cv::CMP_GT);
  // Two masks serve two backgrounds: non_white outlines strips lying on white, non_dark those
  // lying on black.
  std::vector<Box> strip_boxes = _component_boxes(non_white);
  const std::vector<Box> non_dark_boxes = _component_boxes(non_dark);
  strip_boxes.insert(strip_boxes.end(), non_dark_boxes.begin(), non_dark_boxes.end());
  for (const Box& box : strip_boxes) {
    if (is_strip(box, gray)) boxes.push_back(box);
  }

  // Merges strips found by both masks or already present, and restores the top to bottom order
  // used for numbering.
  boxes = _deduplicate(boxes);
  // A single box is no split, and more than 64 discards the whole result instead of cutting it
  // short.
  if (boxes.size() < 2 || boxes.size() > 64) return {};

  std::vector<ItemPtr> panels;
  panels.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i)
    panels.push_back(input::child_unit(item, rgb, boxes[i], input::ChildName{"panel", "面板", static_cast<int>(i + 1)}));
  return panels;
}

}  // namespace proposals

// The image is opened anew on each call, and nothing is caught, so an exception from open_image
// reaches the caller.
std::vector<ItemPtr> propose_panels(const ImageItem& item) {
  const cv::Mat rgb = input::open_image(item);
  return proposals::_panels_from_rgb(item, rgb);
}

}  // namespace korvel::segmentation
