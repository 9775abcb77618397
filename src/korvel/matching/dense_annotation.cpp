// Dense confirmation: the annotation-only test. Bright ink on the support is
// split into components; scientific objects (filled, ring, radial, lattices,
// complete dot grids) keep the pair, while glyph rows, short labels, bars along
// the border and incomplete dot layouts mark it as annotation only.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/dense_internal.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::dense {

namespace {

// Copies the chosen elements in the order of `positions`, so lists picked with the same positions
// stay aligned. Positions must lie inside `values`; they are not checked.
template <class T>
std::vector<T> pick(std::span<const T> values, const std::vector<int>& positions) {
  std::vector<T> out;
  out.reserve(positions.size());
  for (int i : positions) out.push_back(values[static_cast<std::size_t>(i)]);
  return out;
}

int count_true(const std::vector<bool>& flags) {
  return static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

double median_of(std::vector<double> values) { return util::median(values); }

}  // namespace

// ---------------------------------------------------------------- component shape

ComponentEvidence _component_shape(const cv::Mat& component, int reference, cv::Point offset) {
  // Stands for a component without a usable outline. It is no bar, and its zeros fail the filled,
  // ring, radial and round tests of the caller.
  const ComponentEvidence none{false, 0.0, 0, 0.0, 0.0, 0, 0.0, 0.0};
  const cv::Mat binary = (component != 0) & 1;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  // The two-level retrieval separates outer outlines from holes: entry 3 of a hierarchy row is the
  // parent, negative for an outer outline. The offset moves points found in a cut-out box back to
  // plane coordinates.
  cv::findContours(binary, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE, offset);
  if (contours.empty() || hierarchy.empty()) return none;
  if (contours.size() != hierarchy.size())
    throw std::logic_error("contours and hierarchy differ in length");

  int contour_index = -1;
  double contour_area = 0.0;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    if (hierarchy[i][3] >= 0) continue;
    const double area = cv::contourArea(contours[i]);
    // The index test lets the first outer outline win even with area 0, which is what a line one
    // pixel wide gives; after that a strictly larger area is needed.
    if (contour_index < 0 || area > contour_area) {
      contour_index = static_cast<int>(i);
      contour_area = area;
    }
  }
  if (contour_index < 0) return none;
  const auto& contour = contours[static_cast<std::size_t>(contour_index)];

  const cv::RotatedRect rect = cv::minAreaRect(contour);
  const double side_1 = rect.size.width;
  const double side_2 = rect.size.height;
  const double angle = rect.angle;
  const double long_axis = std::max(side_1, side_2);
  const double short_axis = std::min(side_1, side_2);
  const double axis_ratio = long_axis / std::max(short_axis, 1e-06);
  // The area spread over the long side estimates the mean stroke width. It finds bent strokes that
  // the box ratio misses: an outline of area 200 in a 40 x 20 box has a box ratio of just 2, but a
  // thickness of 5 and a stroke ratio of 8.
  const double effective_thickness = contour_area / std::max(1.0, long_axis);
  const double stroke_axis_ratio = long_axis / std::max(1.0, effective_thickness);
  const double reference_length = static_cast<double>(reference);
  // The length limit grows with the shorter side of the plane: a side of 300 asks for 30 pixels,
  // and below 80 the floor of 8 applies. An outline whose rectangle has no width at all is not
  // treated as a bar.
  const bool elongated = long_axis >= std::max(8.0, reference_length * 0.1) &&
                         short_axis > 0.0 && (axis_ratio >= 4.0 || stroke_axis_ratio >= 3.5);

  std::vector<cv::Point> hull;
  cv::convexHull(contour, hull);
  const double hull_area = cv::contourArea(hull);
  const double solidity = contour_area / std::max(1.0, hull_area);
  const double perimeter = cv::arcLength(contour, true);
  // This is 1 for an ideal circle and about 0.785 for a square, so upright squares can still reach
  // the limit of 0.72 used by the caller.
  const double circularity =
      4.0 * std::numbers::pi * contour_area / std::max(1.0, perimeter * perimeter);

  int hole_count = 0;
  double largest_child = 0.0;
  for (std::size_t i = 0; i < hierarchy.size(); ++i) {
    if (hierarchy[i][3] >= 0) ++hole_count;
    // Just the holes of the chosen outline compete for the largest child. Its area is then divided
    // by the outer area, hole included: radii of 10 and 6 give about 0.36.
    if (hierarchy[i][3] == contour_index)
      largest_child = std::max(largest_child, cv::contourArea(contours[i]));
  }
  const double annularity = largest_child / std::max(1.0, contour_area);

  std::vector<int> hull_indices;
  // The defect routine needs positions within the contour and not points, hence this second hull.
  cv::convexHull(contour, hull_indices, false, false);
  int deep_concavities = 0;
  if (hull_indices.size() >= 4 && contour.size() >= 4) {
    // The defect routine refuses some hulls of small ragged outlines ("not
    // monotonous"); such a component simply has no deep concavity.
    const auto defects = refuse_on_opencv_error([&] {
      std::vector<cv::Vec4i> out;
      cv::convexityDefects(contour, hull_indices, out);
      return out;
    });
    if (defects) {
      // OpenCV stores the depth of a defect in 1/256 pixel, which the division below undoes. With
      // a reference of 300 a notch must be 4.5 pixels deep; up to 100 the floor of 1.5 holds.
      const double minimum_depth = std::max(1.5, reference_length * 0.015);
      for (const auto& defect : *defects)
        if (static_cast<double>(defect[3]) / 256.0 >= minimum_depth) ++deep_concavities;
    }
  }

  // Floored remainder: the result takes the sign of 90 (and never -0.0).
  double orientation = std::fmod(angle, 90.0);
  // A rectangle turned by 90 degrees is the same rectangle with its sides swapped, so angles are
  // folded into 0 to 90: -10 becomes 80.
  if (orientation < 0.0) orientation += 90.0;
  // A tiny negative angle can round up to exactly 90 in the addition above, and it is set to 0 to
  // keep the range half-open.
  if (orientation >= 90.0 || orientation == 0.0) orientation = 0.0;

  return ComponentEvidence{elongated,   solidity,         hole_count, orientation,
                           circularity, deep_concavities, axis_ratio, annularity};
}

// ---------------------------------------------------------------- population grid

std::pair<std::vector<int>, std::vector<double>> _cluster_axis_positions(
    std::span<const double> values, double tolerance) {
  // Positions are sorted rather than the values themselves, so that each label can be written back
  // at the place of its value in the input.
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<int> labels(values.size(), 0);
  std::vector<double> sums;
  std::vector<std::size_t> counts;
  for (std::size_t index : order) {
    const double value = values[index];
    // A value joins the last group while it lies within the tolerance of that group's running
    // mean, not of its last member. With a tolerance of 5, the values 10, 14, 18 give two groups:
    // 14 joins 10, the mean becomes 12, and 18 is 6 away. This keeps a slow drift from chaining
    // into one group.
    if (sums.empty() || value - sums.back() / double(counts.back()) > tolerance) {
      sums.push_back(value);
      counts.push_back(1);
    } else {
      sums.back() += value;
      ++counts.back();
    }
    labels[index] = static_cast<int>(sums.size()) - 1;
  }
  std::vector<double> centres(sums.size());
  for (std::size_t g = 0; g < sums.size(); ++g) centres[g] = sums[g] / double(counts[g]);
  return {labels, centres};
}

// Expects ascending centres, as the clustering returns them. Gaps of 20 and 25 have a ratio of
// 1.25 and count as regular, gaps of 20 and 30 with 1.5 do not. Two centres or fewer have no
// second gap to compare and pass.
bool _regular_axis_spacing(std::span<const double> centres) {
  if (centres.size() <= 2) return true;
  double smallest = centres[1] - centres[0];
  double largest = smallest;
  for (std::size_t k = 1; k + 1 < centres.size(); ++k) {
    const double gap = centres[k + 1] - centres[k];
    smallest = std::min(smallest, gap);
    largest = std::max(largest, gap);
  }
  return smallest > 0.0 && largest / smallest <= 1.35;
}

// Answers two questions about similar objects: do they fill a grid, and if not, do they still
// follow one with gaps. The two answers are never both true, and too few objects, fewer than two
// rows or columns, or a shared cell make both false.
std::pair<bool, bool> _repeated_population_grid_evidence(const std::vector<bool>& candidates,
                                                         std::span<const double> centres_x,
                                                         std::span<const double> centres_y,
                                                         std::span<const double> widths,
                                                         std::span<const double> heights) {
  std::vector<int> indices;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i]) indices.push_back(static_cast<int>(i));
  if (indices.size() < 5) return {false, false};
  const double median_width = median_of(pick(widths, indices));
  const double median_height = median_of(pick(heights, indices));
  std::vector<int> repeated;
  for (int i : indices) {
    const double w = widths[static_cast<std::size_t>(i)];
    const double h = heights[static_cast<std::size_t>(i)];
    // Objects that differ by more than 30 percent from the median width or height are left out, so
    // a stray blob does not add a row or column of its own.
    if (w >= median_width * 0.7 && w <= median_width * 1.3 && h >= median_height * 0.7 &&
        h <= median_height * 1.3)
      repeated.push_back(i);
  }
  if (repeated.size() < 5) return {false, false};
  const auto xs = pick(centres_x, repeated);
  const auto ys = pick(centres_y, repeated);
  // Centres within about half an object's size share a column, and likewise a row below; the floor
  // of 2 pixels absorbs jitter between very small dots.
  const auto [column_labels, column_centres] =
      _cluster_axis_positions(xs, std::max(2.0, median_width * 0.55));
  const auto [row_labels, row_centres] =
      _cluster_axis_positions(ys, std::max(2.0, median_height * 0.55));
  const std::size_t column_count = column_centres.size();
  const std::size_t row_count = row_centres.size();
  if (column_count < 2 || row_count < 2) return {false, false};

  std::set<std::pair<int, int>> occupied_cells;
  for (std::size_t k = 0; k < repeated.size(); ++k)
    occupied_cells.emplace(row_labels[k], column_labels[k]);
  // Fewer cells than objects means that two objects share a cell, so the layout is not a grid of
  // single dots.
  if (occupied_cells.size() < repeated.size()) return {false, false};
  const double grid_completeness =
      double(occupied_cells.size()) / double(column_count * row_count);

  // Each group was opened by an object, so no row or column is empty here and the smallest
  // occupancy is at least 1.
  std::vector<int> row_occupancy(row_count, 0);
  std::vector<int> column_occupancy(column_count, 0);
  for (std::size_t k = 0; k < repeated.size(); ++k) {
    ++row_occupancy[static_cast<std::size_t>(row_labels[k])];
    ++column_occupancy[static_cast<std::size_t>(column_labels[k])];
  }
  const auto [row_min, row_max] = std::minmax_element(row_occupancy.begin(), row_occupancy.end());
  const auto [column_min, column_max] =
      std::minmax_element(column_occupancy.begin(), column_occupancy.end());
  const double row_consistency = double(*row_min) / double(std::max(1, *row_max));
  const double column_consistency = double(*column_min) / double(std::max(1, *column_max));
  const bool regular_axes =
      _regular_axis_spacing(column_centres) && _regular_axis_spacing(row_centres);

  // All conditions must hold together, which makes small grids strict. A 6 x 6 grid short of one
  // dot passes with 5/6 = 0.83 in its weakest row and column. A 3 x 4 grid short of one dot is
  // 11/12 full, yet its row of 3 against 4 gives 0.75 and fails.
  const bool complete_lattice = grid_completeness >= 0.8 && *row_min >= 2 && *column_min >= 2 &&
                                row_consistency >= 0.8 && column_consistency >= 0.8 &&
                                regular_axes;
  const auto aligned_rows = std::count_if(row_occupancy.begin(), row_occupancy.end(),
                                          [](int c) { return c >= 2; });
  const auto aligned_columns = std::count_if(column_occupancy.begin(), column_occupancy.end(),
                                             [](int c) { return c >= 2; });
  // Either two rows and two columns hold at least two dots each, or one row and one column reach
  // three. The second form covers a plus of five dots, where the other rows and columns hold just
  // one.
  const bool structured_incomplete =
      !complete_lattice && regular_axes &&
      ((aligned_rows >= 2 && aligned_columns >= 2) || (*row_max >= 3 && *column_max >= 3));
  return {complete_lattice, structured_incomplete};
}

// ---------------------------------------------------------------- annotation-only

bool _annotation_only(const cv::Mat& gray_plane, const cv::Mat& valid_plane) {
  // Cut to the support's box when that box is less than half of the plane.
  cv::Mat gray = gray_plane;
  cv::Mat valid = valid_plane;
  // All later limits are shares of the plane's size, so a small support in a large picture would
  // make its objects look tiny. Cutting gives new headers on the same pixels, and gray and valid
  // must be cut alike to stay aligned.
  if (cv::countNonZero(valid) > 0) {
    const cv::Rect bounds = cv::boundingRect(valid);
    if (static_cast<double>(bounds.area()) < 0.5 * static_cast<double>(gray.total())) {
      gray = gray(bounds);
      valid = valid(bounds);
    }
  }

  const Histogram histogram = support_histogram(gray, valid);
  std::int64_t support = 0;
  for (auto c : histogram) support += c;
  // Too little support to judge answers false, which lets the pair continue; the same holds for
  // the other early exits up to the component list.
  if (support < 32) return false;
  // Ink is roughly the brightest eighth of the support. The floor of 28 keeps a nearly black plane
  // from having its faint noise declared ink.
  const int threshold = std::max(
      28, static_cast<int>(std::trunc(histogram_percentile(histogram, support, 88.0))));
  const cv::Mat ink = ((gray >= threshold) & 1) & valid;

  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centres;
  // Label 0 is the background, so a count of 1 means that no ink was found.
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centres, 8, CV_32S);
  if (count <= 1) return false;

  std::vector<int> selected_labels;
  // Specks of one or two pixels have no meaningful shape and would distort the medians and counts
  // below.
  for (int label = 1; label < count; ++label)
    if (stats.at<int>(label, cv::CC_STAT_AREA) >= 3) selected_labels.push_back(label);
  if (selected_labels.empty()) return false;
  const std::size_t n = selected_labels.size();

  const int height = gray.rows;
  const int width = gray.cols;
  const int reference = std::min(height, width);

  // These lists run in parallel, indexed by the position in selected_labels and not by the label
  // itself.
  std::vector<bool> near_edge(n), elongated(n), non_bar(n);
  std::vector<double> solidities(n), orientations(n), circularities(n), axis_ratios(n),
      annularities(n);
  std::vector<int> holes(n), concavities(n);
  std::vector<double> centres_x(n), centres_y(n), glyph_heights(n), glyph_widths(n),
      glyph_densities(n), left(n), top(n), right(n), bottom(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int label = selected_labels[i];
    const int l = stats.at<int>(label, cv::CC_STAT_LEFT);
    const int t = stats.at<int>(label, cv::CC_STAT_TOP);
    const int w = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    // The edge zone is 12 percent of the width at the sides and 16 percent of the height at top
    // and bottom. In a plane 200 wide, a component starting at 24 or less, or ending at 176 or
    // more, is near the edge.
    near_edge[i] = l <= 0.12 * width || l + w >= 0.88 * width || t <= 0.16 * height ||
                   t + h >= 0.84 * height;
    // Measured on the component's own box: the same outline as on the whole
    // plane, without a pass over the whole plane per component.
    const cv::Rect box(l, t, w, h);
    // Comparing with the label drops pixels of neighbours that reach into the same box.
    const cv::Mat component = (labels(box) == label) & 1;
    const ComponentEvidence shape = _component_shape(component, reference, box.tl());
    elongated[i] = shape.is_bar;
    solidities[i] = shape.solidity;
    holes[i] = shape.hole_count;
    orientations[i] = shape.orientation;
    circularities[i] = shape.circularity;
    concavities[i] = shape.deep_concavities;
    axis_ratios[i] = shape.axis_ratio;
    annularities[i] = shape.annularity;
    centres_x[i] = centres.at<double>(label, 0);
    centres_y[i] = centres.at<double>(label, 1);
    glyph_heights[i] = h;
    glyph_widths[i] = w;
    // Share of the upright box covered by ink: solid objects come close to 1, thin or slanted
    // strokes stay low.
    glyph_densities[i] = static_cast<double>(area) / std::max(1.0, double(h) * double(w));
    non_bar[i] = !shape.is_bar;
    left[i] = l;
    top[i] = t;
    right[i] = left[i] + glyph_widths[i];
    bottom[i] = top[i] + glyph_heights[i];
  }

  std::vector<bool> filled_science(n), ring_science(n), radial_science(n), round_objects(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double size = std::min(glyph_widths[i], glyph_heights[i]);
    // A compact solid object without holes. With a reference of 300 its smaller side must reach
    // 16.5 pixels, which separates it from dots and small glyphs.
    filled_science[i] = non_bar[i] && glyph_densities[i] >= 0.68 && solidities[i] >= 0.9 &&
                        holes[i] == 0 && size >= 0.055 * reference;
    // Exactly one hole, and a wide one: at least 0.32 of the outline's area. Radii of 10 and 6
    // pass with about 0.36, while 10 and 5 give 0.25 and fail, so a thick ring with a small
    // opening does not count.
    ring_science[i] = non_bar[i] && holes[i] == 1 && circularities[i] >= 0.72 &&
                      solidities[i] >= 0.9 && axis_ratios[i] <= 1.65 &&
                      annularities[i] >= 0.32 && size >= 0.045 * reference;
    // Many deep notches and a poorly filled hull describe a body with arms, the opposite of the
    // filled case.
    radial_science[i] =
        non_bar[i] && concavities[i] >= 5 && solidities[i] <= 0.8 && size >= 0.055 * reference;
    // Round objects may be much smaller than filled ones. They do not count as science objects one
    // by one; they serve the grid test, where their arrangement decides.
    round_objects[i] = non_bar[i] && holes[i] == 0 && circularities[i] >= 0.72 &&
                       solidities[i] >= 0.88 && axis_ratios[i] <= 1.35 &&
                       size >= std::max(5.0, 0.025 * reference);
  }

  // The content box spans all selected components, bars included, and its coverage is the share of
  // the plane inside that box, not the share of ink.
  const double content_width = *std::max_element(right.begin(), right.end()) -
                               *std::min_element(left.begin(), left.end());
  const double content_height = *std::max_element(bottom.begin(), bottom.end()) -
                                *std::min_element(top.begin(), top.end());
  const double content_coverage =
      content_width * content_height / std::max(1.0, double(width) * double(height));

  const int non_bar_count = count_true(non_bar);
  double orientation_spread = 0.0;
  double shape_spread = 0.0;
  // A spread needs at least two members; below that both values stay 0.
  if (non_bar_count >= 2) {
    std::vector<double> kept_orientations;
    std::vector<double> kept_densities;
    for (std::size_t i = 0; i < n; ++i) {
      if (!non_bar[i]) continue;
      kept_orientations.push_back(orientations[i]);
      kept_densities.push_back(glyph_densities[i]);
    }
    const auto [lo, hi] = std::minmax_element(kept_orientations.begin(), kept_orientations.end());
    orientation_spread = *hi - *lo;
    shape_spread = util::population_stddev(kept_densities);
  }

  // Many objects over a wide area are not enough, since text can do the same. They must also vary
  // in orientation or density, or cover about a third of the plane.
  const bool distributed_science =
      non_bar_count >= 5 && content_width >= 0.42 * width && content_height >= 0.35 * height &&
      content_coverage >= 0.2 &&
      (orientation_spread >= 10.0 || shape_spread >= 0.08 || content_coverage >= 0.32);
  int multi_hole_components = 0;
  int multi_hole_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Components with three holes or more resemble a mesh. Two of them are required, spread over a
    // fifth of each side, so one intricate glyph does not qualify.
    if (holes[i] < 3) continue;
    ++multi_hole_components;
    multi_hole_sum += holes[i];
  }
  const bool multi_hole_lattice = multi_hole_components >= 2 && multi_hole_sum >= 6 &&
                                  content_width >= 0.2 * width &&
                                  content_height >= 0.2 * height;
  const bool circular_lattice = count_true(ring_science) >= 5 &&
                                content_width >= 0.24 * width &&
                                content_height >= 0.24 * height;
  const auto [filled_dot_lattice, incomplete_dot_layout] = _repeated_population_grid_evidence(
      round_objects, centres_x, centres_y, glyph_widths, glyph_heights);

  // Scientific population: any of these keeps the pair.
  std::vector<bool> science_objects(n);
  for (std::size_t i = 0; i < n; ++i)
    science_objects[i] = filled_science[i] || ring_science[i] || radial_science[i];
  // Half of the non-bar components, rounded up, and never fewer than two: 7 components need 4. A
  // lone object cannot qualify here and is left to the sparse test further down.
  const double needed_objects =
      std::max(2.0, std::ceil(std::max(1.0, double(non_bar_count)) * 0.5));
  const bool population_science = count_true(filled_science) >= 2 ||
                                  count_true(science_objects) >= needed_objects ||
                                  multi_hole_lattice || circular_lattice || filled_dot_lattice ||
                                  distributed_science;
  // Scientific content is settled before the annotation rules, so a picture with both objects and
  // labels is kept. Moving a rule below ahead of this line would reject such pairs.
  if (population_science) return false;
  // Dots that follow a regular grid with gaps, and lacking other scientific evidence, count as
  // annotation.
  if (incomplete_dot_layout) return true;

  bool edge_bar = false;
  for (std::size_t i = 0; i < n; ++i) edge_bar = edge_bar || (elongated[i] && near_edge[i]);
  std::vector<std::size_t> short_components;
  for (std::size_t i = 0; i < n; ++i)
    if (non_bar[i]) short_components.push_back(i);
  const std::size_t s = short_components.size();
  bool sparse_science = false;
  // With one or two non-bar components, a single science object among them is enough, as the
  // rounded-up half is 1 in both cases.
  if (s >= 1 && s <= 2) {
    int objects = 0;
    for (std::size_t i : short_components) objects += science_objects[i] ? 1 : 0;
    sparse_science = objects >= std::ceil(0.5 * double(s));
  }
  // A bar near the border decides at once, and the text rules below are not reached. It marks
  // annotation unless the sparse test found an object; with no other component, or with three or
  // more, that test stays false.
  if (edge_bar) return !sparse_science;

  // One or two leftover components form a short label when their common box stays within 34
  // percent of each side and each of them within 28 percent. In a plane of 300 x 300 that is 102
  // and 84 pixels. A larger pair falls through to the rules below.
  if (s >= 1 && s <= 2) {
    if (sparse_science) return false;
    double min_left = left[short_components[0]];
    double max_right = right[short_components[0]];
    double min_top = top[short_components[0]];
    double max_bottom = bottom[short_components[0]];
    for (std::size_t i : short_components) {
      min_left = std::min(min_left, left[i]);
      max_right = std::max(max_right, right[i]);
      min_top = std::min(min_top, top[i]);
      max_bottom = std::max(max_bottom, bottom[i]);
    }
    const double short_width = max_right - min_left;
    const double short_height = max_bottom - min_top;
    bool compact_short_label = short_width <= width * 0.34 && short_height <= height * 0.34 &&
                               short_width * short_height <=
                                   static_cast<double>(std::int64_t(width) * height) * 0.12;
    for (std::size_t i : short_components)
      compact_short_label = compact_short_label && glyph_widths[i] <= width * 0.28;
    for (std::size_t i : short_components)
      compact_short_label = compact_short_label && glyph_heights[i] <= height * 0.28;
    if (compact_short_label) return true;
  }
  // The row rules need three components, so fewer end here and keep the pair.
  if (n < 3) return false;

  // Text rows: a band of same-scale glyphs with close centres left to right.
  for (std::size_t index = 0; index < n; ++index) {
    const double centre_y = centres_y[index];
    // Each component serves once as the anchor of a band. It lies in its own band, so the median
    // height below always has a value.
    const double reach = std::max(3.0, glyph_heights[index] * 0.48);
    std::vector<double> band_heights;
    std::vector<bool> band(n);
    for (std::size_t i = 0; i < n; ++i) {
      band[i] = std::abs(centres_y[i] - centre_y) <= reach;
      if (band[i]) band_heights.push_back(glyph_heights[i]);
    }
    const double median_height = median_of(band_heights);
    std::vector<double> ordered;
    for (std::size_t i = 0; i < n; ++i) {
      // Keeps glyphs of similar height, narrow enough and not too solid, as letters leave gaps in
      // their box. Bars are not excluded, because a narrow upright letter can be measured as one.
      if (band[i] && glyph_heights[i] >= median_height * 0.55 &&
          glyph_heights[i] <= median_height * 1.45 && glyph_widths[i] <= width * 0.22 &&
          glyph_densities[i] < 0.74)
        ordered.push_back(centres_x[i]);
    }
    if (ordered.size() < 3) continue;
    std::sort(ordered.begin(), ordered.end());
    int longest = 1;
    int current = 1;
    // Looks for the longest run of close neighbours. With a median height of 20 the gap limit is
    // 27, so centres at 10, 30, 55 and 100 have gaps of 20, 25 and 45 and yield a run of three,
    // which is enough for a text row.
    for (std::size_t k = 0; k + 1 < ordered.size(); ++k) {
      const double gap = ordered[k + 1] - ordered[k];
      if (gap <= median_height * 1.35) {
        ++current;
        longest = std::max(longest, current);
      } else {
        current = 1;
      }
    }
    if (longest >= 3) return true;
  }

  // From here on the test is for text in several short rows, which the run of three above cannot
  // see. Just small non-bar components take part.
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < n; ++i)
    if (non_bar[i] && glyph_heights[i] <= height * 0.22 && glyph_widths[i] <= width * 0.22)
      remaining.push_back(i);
  // The grouping loop consumes `remaining`, and the full list is needed again for the hole and
  // density evidence.
  const std::vector<std::size_t> glyphs = remaining;
  if (glyphs.size() < 5) return false;

  // Greedy rows in component order; rows are never merged or split later.
  std::vector<std::vector<std::size_t>> rows;
  // Each pass takes out at least its anchor, so the loop ends. Membership is measured from the
  // anchor and not from a mean, so the component order influences the rows.
  while (!remaining.empty()) {
    const std::size_t anchor = remaining.front();
    const double reach = std::max(3.0, glyph_heights[anchor] * 0.48);
    std::vector<std::size_t> group;
    std::vector<std::size_t> rest;
    for (std::size_t r : remaining) {
      if (std::abs(centres_y[r] - centres_y[anchor]) <= reach)
        group.push_back(r);
      else
        rest.push_back(r);
    }
    rows.push_back(std::move(group));
    remaining = std::move(rest);
  }
  const std::size_t multi_glyph_rows = static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [](const auto& row) { return row.size() >= 2; }));
  // Three rows, two of them with more than one glyph, are the least that counts as a text block; a
  // column of single marks does not.
  if (rows.size() < 3 || multi_glyph_rows < 2) return false;

  std::vector<double> row_centres;
  for (const auto& row : rows) {
    std::vector<double> xs;
    for (std::size_t i : row) xs.push_back(centres_x[i]);
    // The median stands for the horizontal middle of a row and is less affected by one outlying
    // glyph than a mean would be.
    row_centres.push_back(median_of(xs));
  }
  const bool compact_block = content_coverage <= 0.3;
  const auto [lo, hi] = std::minmax_element(row_centres.begin(), row_centres.end());
  // The middles of all rows must lie within 24 percent of the width, 72 pixels of 300, as they do
  // in stacked lines of a label.
  const bool aligned_block = *hi - *lo <= width * 0.24;
  int hole_sum = 0;
  for (std::size_t i : glyphs) hole_sum += holes[i];
  // One closed loop among the glyphs is enough. Without one, the typical glyph must leave more
  // than 28 percent of its box empty, so a cluster of solid blobs is not taken for text.
  bool stroke_or_hole_evidence = hole_sum >= 1;
  if (!stroke_or_hole_evidence) {
    std::vector<double> densities;
    for (std::size_t i : glyphs) densities.push_back(glyph_densities[i]);
    stroke_or_hole_evidence = median_of(densities) < 0.72;
  }
  // All three must hold; if one is missing the picture is not called annotation and the pair goes
  // on.
  return compact_block && aligned_block && stroke_or_hole_evidence;
}

}  // namespace korvel::matching::dense
