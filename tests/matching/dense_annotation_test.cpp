#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "korvel/matching/dense_internal.hpp"

using namespace korvel::matching::dense;

namespace {

cv::Mat blank(cv::Size size) { return cv::Mat::zeros(size, CV_8UC1); }

cv::Mat block(cv::Size plane, cv::Rect box) {
  cv::Mat m = blank(plane);
  m(box).setTo(1);
  return m;
}

}  // namespace

// ---------------------------------------------------------------- component shape

TEST(ComponentShape, EmptyAndDegenerateMasks) {
  const ComponentEvidence zero{false, 0.0, 0, 0.0, 0.0, 0, 0.0, 0.0};
  EXPECT_EQ(_component_shape(blank(cv::Size(20, 20)), 100), zero);
  cv::Mat pixel = blank(cv::Size(20, 20));
  pixel.at<uchar>(5, 7) = 1;
  EXPECT_EQ(_component_shape(pixel, 100), zero);

  cv::Mat horizontal = blank(cv::Size(80, 80));
  cv::line(horizontal, {5, 10}, {64, 10}, cv::Scalar(1));
  cv::Mat vertical = blank(cv::Size(80, 80));
  cv::line(vertical, {10, 5}, {10, 64}, cv::Scalar(1));
  cv::Mat diagonal = blank(cv::Size(80, 80));
  cv::line(diagonal, {5, 5}, {64, 64}, cv::Scalar(1));
  for (const cv::Mat& stroke : {horizontal, vertical, diagonal}) {
    const ComponentEvidence shape = _component_shape(stroke, 100);
    EXPECT_FALSE(shape.is_bar);  // a zero short side is never a bar
    EXPECT_GT(shape.axis_ratio, 1e6);
    EXPECT_EQ(shape.solidity, 0.0);
    EXPECT_GE(shape.orientation, 0.0);
    EXPECT_LT(shape.orientation, 90.0);
  }
}

TEST(ComponentShape, BlocksAndTheBarRule) {
  struct Case {
    cv::Size block;
    int reference;
    bool bar;
    double axis_ratio;
  };
  const Case cases[] = {
      {{40, 6}, 100, true, 7.8},    // long side 39, short 5
      {{6, 40}, 100, true, 7.8},
      {{20, 6}, 100, true, 3.8},    // by its stroke ratio 19 / 5
      {{17, 6}, 100, false, 3.2},
      {{11, 2}, 100, true, 10.0},   // long side 10 = 0.1 * reference
      {{10, 2}, 100, false, 9.0},
      {{9, 2}, 80, true, 8.0},      // the bar length never drops below 8
      {{9, 2}, 70, true, 8.0},
      {{8, 2}, 70, false, 7.0},
      {{21, 6}, 100, true, 4.0},    // axis ratio exactly 4
  };
  for (const auto& c : cases) {
    const cv::Mat mask = block(cv::Size(60, 60), cv::Rect(cv::Point(5, 7), c.block));
    const ComponentEvidence shape = _component_shape(mask, c.reference);
    SCOPED_TRACE(testing::Message() << c.block << " ref " << c.reference);
    EXPECT_EQ(shape.is_bar, c.bar);
    EXPECT_DOUBLE_EQ(shape.axis_ratio, c.axis_ratio);
    EXPECT_EQ(shape.solidity, 1.0);
    EXPECT_EQ(shape.orientation, 0.0);
    EXPECT_EQ(shape.hole_count, 0);
    EXPECT_EQ(shape.deep_concavities, 0);
    EXPECT_EQ(shape.annularity, 0.0);
  }
  const ComponentEvidence wide = _component_shape(block(cv::Size(60, 60), {5, 7, 40, 6}), 100);
  EXPECT_DOUBLE_EQ(wide.circularity, 4.0 * CV_PI * 195.0 / (88.0 * 88.0));
}

TEST(ComponentShape, RotatedBlocksFoldIntoTheQuarterTurn) {
  for (int degrees = -170; degrees <= 180; degrees += 10) {
    cv::Mat mask = blank(cv::Size(100, 100));
    const cv::RotatedRect rect({50.0f, 50.0f}, {50.0f, 12.0f}, static_cast<float>(degrees));
    cv::Point2f corners[4];
    rect.points(corners);
    std::vector<cv::Point> polygon(corners, corners + 4);
    cv::fillConvexPoly(mask, polygon, cv::Scalar(1));
    const ComponentEvidence shape = _component_shape(mask, 100);
    EXPECT_GE(shape.orientation, 0.0) << degrees;
    EXPECT_LT(shape.orientation, 90.0) << degrees;
    EXPECT_TRUE(shape.is_bar) << degrees;
    // The long side's direction, folded, is the drawn angle up to a quarter turn.
    const double folded = std::fmod(std::fmod(degrees, 90.0) + 90.0, 90.0);
    const double difference = std::abs(shape.orientation - folded);
    EXPECT_LT(std::min(difference, 90.0 - difference), 3.0) << degrees;
  }
}

TEST(ComponentShape, RingsPiecesAndStars) {
  cv::Mat ring = blank(cv::Size(60, 60));
  cv::circle(ring, {30, 30}, 14, cv::Scalar(1), cv::FILLED);
  cv::circle(ring, {30, 30}, 8, cv::Scalar(0), cv::FILLED);
  const ComponentEvidence annulus = _component_shape(ring, 100);
  EXPECT_EQ(annulus.hole_count, 1);
  EXPECT_GT(annulus.annularity, 0.32);
  EXPECT_LT(annulus.annularity, 0.5);
  EXPECT_GT(annulus.circularity, 0.8);
  EXPECT_FALSE(annulus.is_bar);

  // Two pieces: the larger outline is measured, holes of both are counted.
  cv::Mat pieces = blank(cv::Size(80, 60));
  pieces(cv::Rect(2, 2, 12, 12)).setTo(1);
  pieces.at<uchar>(7, 7) = 0;
  pieces(cv::Rect(30, 10, 30, 30)).setTo(1);
  const ComponentEvidence larger = _component_shape(pieces, 100);
  EXPECT_EQ(larger.hole_count, 1);
  EXPECT_EQ(larger.annularity, 0.0);
  EXPECT_EQ(larger.solidity, 1.0);
  EXPECT_DOUBLE_EQ(larger.circularity, 4.0 * CV_PI * 841.0 / (116.0 * 116.0));

  cv::Mat star = blank(cv::Size(80, 80));
  std::vector<cv::Point> points;
  for (int k = 0; k < 16; ++k) {
    const double radius = k % 2 ? 10.0 : 35.0;
    const double angle = k * CV_PI / 8.0;
    points.emplace_back(cvRound(40 + radius * std::cos(angle)),
                        cvRound(40 + radius * std::sin(angle)));
  }
  cv::fillPoly(star, std::vector<std::vector<cv::Point>>{points}, cv::Scalar(1));
  const ComponentEvidence radial = _component_shape(star, 100);
  EXPECT_EQ(radial.deep_concavities, 8);
  EXPECT_LE(radial.solidity, 0.8);
  EXPECT_EQ(radial.hole_count, 0);
}

TEST(ComponentShape, RefusedDefectsLeaveNoConcavity) {
  // Ragged outlines on which the defect routine raises are common; find some
  // with a fixed seed and check that they are measured all the same.
  cv::RNG rng(12345);
  int refused = 0;
  for (int trial = 0; trial < 400 && refused < 3; ++trial) {
    cv::Mat noise(24, 24, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 2);
    cv::Mat labels;
    const int count = cv::connectedComponents(noise, labels, 8, CV_32S);
    for (int label = 1; label < count; ++label) {
      const cv::Mat component = (labels == label) & 1;
      std::vector<std::vector<cv::Point>> contours;
      cv::findContours(component, contours, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
      std::size_t largest = 0;
      for (std::size_t i = 1; i < contours.size(); ++i)
        if (cv::contourArea(contours[i]) > cv::contourArea(contours[largest])) largest = i;
      std::vector<int> hull;
      cv::convexHull(contours[largest], hull, false, false);
      if (hull.size() < 4 || contours[largest].size() < 4) continue;
      bool raised = false;
      try {
        std::vector<cv::Vec4i> defects;
        cv::convexityDefects(contours[largest], hull, defects);
      } catch (const cv::Exception&) {
        raised = true;
      }
      if (!raised) continue;
      ++refused;
      ComponentEvidence shape{};
      ASSERT_NO_THROW(shape = _component_shape(component, 24));
      EXPECT_EQ(shape.deep_concavities, 0);
    }
  }
  EXPECT_EQ(refused, 3);
}

TEST(ComponentShape, CropToTheBoxMeasuresTheSame) {
  cv::RNG rng(7);
  cv::Mat noise(96, 96, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
  const cv::Mat ink = (noise > 135) & 1;
  cv::Mat labels, stats, centres;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centres, 8, CV_32S);
  ASSERT_GT(count, 20);
  for (int label = 1; label < count; ++label) {
    const int* row = stats.ptr<int>(label);
    const cv::Rect box(row[cv::CC_STAT_LEFT], row[cv::CC_STAT_TOP], row[cv::CC_STAT_WIDTH],
                       row[cv::CC_STAT_HEIGHT]);
    const ComponentEvidence whole = _component_shape((labels == label) & 1, 96);
    const ComponentEvidence cropped = _component_shape((labels(box) == label) & 1, 96, box.tl());
    ASSERT_EQ(whole, cropped) << label;
  }
}

// ---------------------------------------------------------------- population grid

namespace {

struct Dots {
  std::vector<bool> candidates;
  std::vector<double> xs, ys, widths, heights;
  void add(double x, double y, double w = 8.0, double h = 8.0, bool candidate = true) {
    candidates.push_back(candidate);
    xs.push_back(x);
    ys.push_back(y);
    widths.push_back(w);
    heights.push_back(h);
  }
  std::pair<bool, bool> evidence() const {
    return _repeated_population_grid_evidence(candidates, xs, ys, widths, heights);
  }
};

Dots grid(int columns, int rows, double spacing = 20.0) {
  Dots dots;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) dots.add(10.0 + spacing * c, 10.0 + spacing * r);
  return dots;
}

Dots without(const Dots& dots, std::size_t position) {
  Dots out;
  for (std::size_t i = 0; i < dots.xs.size(); ++i)
    if (i != position) out.add(dots.xs[i], dots.ys[i], dots.widths[i], dots.heights[i]);
  return out;
}

}  // namespace

TEST(PopulationGrid, LayoutsFromTheTable) {
  using Result = std::pair<bool, bool>;
  Dots plus;
  for (auto [x, y] : {std::pair{30, 10}, {10, 30}, {30, 30}, {50, 30}, {30, 50}}) plus.add(x, y);
  Dots line;
  for (int i = 0; i < 5; ++i) line.add(10.0 + 20 * i, 10.0);
  Dots stacked = grid(3, 3);
  stacked.add(11.0, 11.0);  // shares row and column with the first dot
  Dots uneven;   // column gaps 10 and 14 (ratio 1.4)
  Dots limit;    // column gaps 20 and 27 (ratio 1.35)
  for (int r = 0; r < 3; ++r)
    for (double x : {0.0, 10.0, 24.0}) uneven.add(x, 20.0 * r);
  for (int r = 0; r < 3; ++r)
    for (double x : {0.0, 20.0, 47.0}) limit.add(x, 20.0 * r);
  Dots four_candidates = grid(2, 2);
  Dots wide = grid(3, 2);
  wide.widths[1] = wide.widths[4] = 16.0;
  Dots ignored = grid(3, 3);
  ignored.candidates[8] = false;

  const std::pair<const char*, std::pair<Dots, Result>> cases[] = {
      {"4 candidates", {four_candidates, {false, false}}},
      {"two twice as wide", {wide, {false, false}}},
      {"5 in one row", {line, {false, false}}},
      {"two in one cell", {stacked, {false, false}}},
      {"3 x 3", {grid(3, 3), {true, false}}},
      {"3 x 3 without a corner", {without(grid(3, 3), 8), {false, true}}},
      {"not a candidate", {ignored, {false, true}}},
      {"4 x 4 without one", {without(grid(4, 4), 5), {false, true}}},
      {"5 x 5 without one", {without(grid(5, 5), 12), {true, false}}},
      {"plus", {plus, {false, true}}},
      {"2 x 3", {grid(2, 3), {true, false}}},
      {"gap ratio 1.4", {uneven, {false, false}}},
      {"gap ratio 1.35", {limit, {true, false}}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(c.first.evidence(), c.second) << name;
}

TEST(PopulationGrid, SizeBandAroundTheMedian) {
  const std::tuple<double, bool, bool> cases[] = {
      {7.0, true, false}, {13.0, true, false}, {6.9, false, true}, {13.1, false, true}};
  for (const auto& [width, complete, incomplete] : cases) {
    Dots dots = grid(3, 3);
    for (auto& w : dots.widths) w = 10.0;
    dots.widths[8] = width;
    EXPECT_EQ(dots.evidence(), std::pair(complete, incomplete)) << width;
  }
}

TEST(PopulationGrid, ToleranceNeverBelowTwoPixels) {
  // Widths of 3 would give a tolerance of 1.65; the floor of 2 merges columns
  // 2 pixels apart, leaving a single column.
  Dots dots;
  for (int r = 0; r < 3; ++r)
    for (double x : {0.0, 2.0}) dots.add(x, 20.0 * r, 3.0, 8.0);
  EXPECT_EQ(dots.evidence(), std::pair(false, false));
  for (auto& x : dots.xs) x *= 1.1;
  EXPECT_EQ(dots.evidence(), std::pair(true, false));
}

TEST(PopulationGrid, AxisClusteringAndSpacing) {
  const std::vector<double> values{10.0, 0.0, 5.0};
  const auto [labels, centres] = _cluster_axis_positions(values, 5.5);
  EXPECT_EQ(labels, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(centres, (std::vector<double>{2.5, 10.0}));
  const std::vector<double> touching{5.5, 0.0};
  EXPECT_EQ(_cluster_axis_positions(touching, 5.5).second, (std::vector<double>{2.75}));
  // The running mean lets a growing group reach further.
  const std::vector<double> chain{0.0, 3.0, 6.0, 9.0};
  EXPECT_EQ(_cluster_axis_positions(chain, 4.0).second, (std::vector<double>{1.5, 7.5}));

  const std::vector<double> two{0.0, 100.0};
  const std::vector<double> even{0.0, 20.0, 47.0};
  const std::vector<double> uneven{0.0, 20.0, 48.0};
  const std::vector<double> repeated{0.0, 0.0, 10.0};
  EXPECT_TRUE(_regular_axis_spacing(two));
  EXPECT_TRUE(_regular_axis_spacing(even));
  EXPECT_FALSE(_regular_axis_spacing(uneven));
  EXPECT_FALSE(_regular_axis_spacing(repeated));
}

// ---------------------------------------------------------------- annotation-only

namespace {

const cv::Scalar kInk(255);

cv::Mat plane(int side) { return cv::Mat::zeros(side, side, CV_8UC1); }
cv::Mat everywhere(const cv::Mat& gray) { return cv::Mat(gray.size(), CV_8UC1, cv::Scalar(1)); }
bool annotation(const cv::Mat& gray) { return _annotation_only(gray, everywhere(gray)); }

// An open glyph ("U"), 10 wide and 20 high, centred at x.
void glyph(cv::Mat& gray, int centre_x, int top) {
  const int left = centre_x - 5;
  cv::rectangle(gray, cv::Rect(left, top, 2, 20), kInk, cv::FILLED);
  cv::rectangle(gray, cv::Rect(left + 8, top, 2, 20), kInk, cv::FILLED);
  cv::rectangle(gray, cv::Rect(left, top + 18, 10, 2), kInk, cv::FILLED);
}

// An "L" label of the given side and stroke with its corner at (x, y).
void label(cv::Mat& gray, int x, int y, int side, int stroke) {
  cv::rectangle(gray, cv::Rect(x, y, stroke, side), kInk, cv::FILLED);
  cv::rectangle(gray, cv::Rect(x, y + side - stroke, side, stroke), kInk, cv::FILLED);
}

void ring(cv::Mat& gray, cv::Point centre) {
  cv::circle(gray, centre, 14, kInk, cv::FILLED);
  cv::circle(gray, centre, 8, cv::Scalar(0), cv::FILLED);
}

}  // namespace

TEST(AnnotationOnly, NoInkIsNotAnnotation) {
  EXPECT_FALSE(_annotation_only(plane(100), cv::Mat::zeros(100, 100, CV_8UC1)));
  EXPECT_FALSE(annotation(cv::Mat(100, 100, CV_8UC1, cv::Scalar(20))));
  cv::Mat specks = plane(100);
  for (int i = 0; i < 10; ++i) {
    specks.at<uchar>(10 + 8 * i, 20) = 255;
    specks.at<uchar>(10 + 8 * i, 60) = 255;
    specks.at<uchar>(10 + 8 * i, 61) = 255;
  }
  EXPECT_FALSE(annotation(specks));
  specks.at<uchar>(11, 61) = 255;  // one component of 3 pixels takes part: a label
  EXPECT_TRUE(annotation(specks));
}

TEST(AnnotationOnly, BarsAlongTheBorder) {
  struct Case {
    cv::Rect bar;
    bool near_edge;
  };
  const Case cases[] = {
      {{12, 30, 4, 40}, true},  {{13, 30, 4, 40}, false},  // left margin 0.12 of the width
      {{84, 30, 4, 40}, true},  {{83, 30, 4, 40}, false},  // right margin 0.88
      {{30, 16, 40, 4}, true},  {{30, 17, 40, 4}, false},  // top margin 0.16 of the height
      {{30, 80, 40, 4}, true},  {{30, 79, 40, 4}, false},  // bottom margin 0.84
  };
  for (const auto& c : cases) {
    cv::Mat gray = plane(100);
    cv::rectangle(gray, c.bar, kInk, cv::FILLED);
    EXPECT_EQ(annotation(gray), c.near_edge) << c.bar;
  }
  // A bar with one scientific object beside it is not annotation; with a label it is.
  cv::Mat with_ring = plane(100);
  cv::rectangle(with_ring, cv::Rect(30, 5, 40, 4), kInk, cv::FILLED);
  ring(with_ring, {50, 55});
  EXPECT_FALSE(annotation(with_ring));
  cv::Mat with_label = plane(100);
  cv::rectangle(with_label, cv::Rect(30, 5, 40, 4), kInk, cv::FILLED);
  label(with_label, 40, 40, 20, 5);
  EXPECT_TRUE(annotation(with_label));
}

TEST(AnnotationOnly, NeedsThirtyTwoSupportPixels) {
  // A 2 x 16 support holding a bar of 2 x 12: an edge bar once there are 32 pixels.
  cv::Mat gray = plane(100);
  gray(cv::Rect(40, 50, 12, 2)).setTo(255);
  cv::Mat valid = cv::Mat::zeros(100, 100, CV_8UC1);
  valid(cv::Rect(40, 50, 16, 2)).setTo(1);
  EXPECT_TRUE(_annotation_only(gray, valid));
  valid.at<uchar>(51, 55) = 0;
  EXPECT_FALSE(_annotation_only(gray, valid));
}

TEST(AnnotationOnly, LatticesOutweighEdgeBars) {
  // Two bars along the border with three holes each form a lattice.
  cv::Mat gray = plane(100);
  for (int top : {4, 88}) {
    cv::rectangle(gray, cv::Rect(20, top, 60, 8), kInk, cv::FILLED);
    for (int x : {30, 48, 66}) gray(cv::Rect(x, top + 3, 3, 2)).setTo(0);
  }
  EXPECT_FALSE(annotation(gray));
  cv::Mat two_holes = gray.clone();
  two_holes.rowRange(80, 100).setTo(0);
  cv::rectangle(two_holes, cv::Rect(20, 88, 60, 8), kInk, cv::FILLED);
  for (int x : {30, 48}) two_holes(cv::Rect(x, 91, 3, 2)).setTo(0);
  EXPECT_TRUE(annotation(two_holes));

  // A row of small labels reads as text; beside five rings, which form a
  // circular lattice (too few to be half of the twelve shapes), it does not.
  cv::Mat labels = plane(300);
  for (int i = 0; i < 7; ++i) label(labels, 103 + 10 * i, 170, 8, 2);
  EXPECT_TRUE(annotation(labels));
  cv::Mat rings = labels.clone();
  for (const cv::Point centre :
       {cv::Point{115, 115}, {145, 115}, {175, 115}, {130, 145}, {160, 145}})
    ring(rings, centre);
  EXPECT_FALSE(annotation(rings));
}

TEST(AnnotationOnly, TheSupportBoxSetsTheMargins) {
  // A bar 2 pixels inside the support's left edge is near the edge only when
  // the planes are cut to the support, i.e. when its box is below half the plane.
  for (const auto& [support_width, expected] : {std::pair{50, false}, std::pair{49, true}}) {
    cv::Mat gray = plane(100);
    cv::rectangle(gray, cv::Rect(52, 30, 4, 40), kInk, cv::FILLED);
    cv::Mat valid = cv::Mat::zeros(100, 100, CV_8UC1);
    valid(cv::Rect(100 - support_width, 0, support_width, 100)).setTo(1);
    EXPECT_EQ(_annotation_only(gray, valid), expected) << support_width;
  }
}

TEST(AnnotationOnly, ShortLabels) {
  cv::Mat small = plane(100);
  label(small, 40, 40, 20, 5);
  EXPECT_TRUE(annotation(small));
  cv::Mat large = plane(100);
  label(large, 35, 35, 30, 7);  // above 0.28 of the side
  EXPECT_FALSE(annotation(large));
  cv::Mat pair = plane(100);
  label(pair, 30, 40, 14, 4);
  label(pair, 50, 40, 14, 4);
  EXPECT_TRUE(annotation(pair));
  // A ring is a scientific object, although it is small enough for a label.
  cv::Mat object = plane(150);
  ring(object, {75, 75});
  EXPECT_FALSE(annotation(object));
}

TEST(AnnotationOnly, GlyphRunsWithinABand) {
  // Median glyph height 20: centre gaps up to 27 are close.
  struct Case {
    std::vector<int> centres;
    bool expected;
  };
  const Case cases[] = {
      {{40, 67, 94}, true},
      {{40, 68, 96}, false},
      {{20, 47, 100, 127, 154}, true},  // close, far, close, close
      {{20, 47, 100, 127}, false},      // close, far, close; 4 glyphs
  };
  for (const auto& c : cases) {
    cv::Mat gray = plane(200);
    for (int x : c.centres) glyph(gray, x, 90);
    EXPECT_EQ(annotation(gray), c.expected) << testing::PrintToString(c.centres);
  }
}

TEST(AnnotationOnly, RowsOfGlyphs) {
  // Glyphs 30 apart within a row never form a run; rows lie 40 apart.
  struct Case {
    const char* name;
    std::vector<cv::Point> glyphs;
    bool expected;
  };
  const Case cases[] = {
      {"rows of 2, 2, 1", {{80, 40}, {110, 40}, {80, 80}, {110, 80}, {95, 120}}, true},
      {"rows of 3, 1, 1", {{40, 40}, {80, 40}, {120, 40}, {80, 80}, {95, 120}}, false},
      {"rows not aligned", {{80, 40}, {110, 40}, {80, 80}, {110, 80}, {170, 120}}, false},
      {"row centres 0.24 of the width apart",
       {{80, 40}, {110, 40}, {80, 80}, {110, 80}, {143, 120}}, true},
      {"row centres further apart", {{80, 40}, {110, 40}, {80, 80}, {110, 80}, {144, 120}}, false},
      // 0.9 of the width and 0.34 of the height: too low for a distributed
      // population, too large for a compact block.
      {"block not compact", {{10, 60}, {180, 60}, {10, 84}, {180, 84}, {95, 108}}, false},
  };
  for (const auto& c : cases) {
    cv::Mat gray = plane(200);
    for (const auto& p : c.glyphs) glyph(gray, p.x, p.y);
    EXPECT_EQ(annotation(gray), c.expected) << c.name;
  }
}

TEST(AnnotationOnly, ScientificPopulationsAreKept) {
  cv::Mat text = plane(200);
  for (int x : {40, 67, 94}) glyph(text, x, 60);
  ASSERT_TRUE(annotation(text));
  cv::Mat with_discs = text.clone();
  cv::circle(with_discs, {60, 100}, 10, kInk, cv::FILLED);
  cv::circle(with_discs, {140, 100}, 10, kInk, cv::FILLED);
  EXPECT_FALSE(annotation(with_discs));

  // Six non-bar components of which three are rings: half of them is enough.
  cv::Mat rings = text.clone();
  for (int x : {40, 75, 110}) ring(rings, {x, 100});
  EXPECT_FALSE(annotation(rings));
}

TEST(AnnotationOnly, DotGrids) {
  auto dots = [](bool complete) {
    cv::Mat gray = plane(160);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (complete || r != 2 || c != 2)
          cv::circle(gray, cv::Point((50 + 28 * c) * 16, (50 + 28 * r) * 16), 56, kInk,
                     cv::FILLED, cv::LINE_8, 4);
    return gray;
  };
  EXPECT_TRUE(annotation(dots(false)));
  EXPECT_FALSE(annotation(dots(true)));
}

namespace {

// A "U" 10 wide and 20 high with walls 3 wide and a floor 7 high: 148 pixels,
// density 0.74; `notched` removes one floor pixel (147 pixels).
void thick_glyph(cv::Mat& gray, int centre_x, int top, bool notched) {
  const int left = centre_x - 5;
  gray(cv::Rect(left, top, 3, 20)).setTo(kInk);
  gray(cv::Rect(left + 7, top, 3, 20)).setTo(kInk);
  gray(cv::Rect(left + 3, top + 13, 4, 7)).setTo(kInk);
  if (notched) gray.at<uchar>(top + 13, left + 4) = 0;
}

}  // namespace

TEST(AnnotationOnly, DenseGlyphsLeaveTheRun) {
  // A glyph density of exactly 0.74 is not of the band's glyph scale.
  for (const auto& [notched, expected] : {std::pair{false, false}, std::pair{true, true}}) {
    cv::Mat gray = plane(200);
    glyph(gray, 40, 90);
    glyph(gray, 67, 90);
    thick_glyph(gray, 93, 90, notched);  // centre gaps within 27
    EXPECT_EQ(annotation(gray), expected) << notched;
  }
}

TEST(AnnotationOnly, ScientificShareGrowsWithTheComponents) {
  // Three rings below a glyph row: among 6 non-bar components they are half
  // (a population); among 8 they are below the needed 4 and the row decides.
  for (const auto& [glyphs, expected] : {std::pair{3, false}, std::pair{5, true}}) {
    cv::Mat gray = plane(300);
    for (int i = 0; i < glyphs; ++i) glyph(gray, 40 + 27 * i, 90);
    for (int x : {60, 100, 140}) ring(gray, {x, 140});
    EXPECT_EQ(annotation(gray), expected) << glyphs;
  }
}

TEST(AnnotationOnly, InkThresholdTruncatesThePercentile) {
  // Support of 2296 pixels: zeros, two discs of `disc_value` and a glyph row of
  // 201 (276 pixels). With discs of 200 the 88th percentile is 200.6, so the
  // discs are ink at threshold 200 and form a scientific population.
  for (const auto& [disc_value, expected] : {std::pair{200, false}, std::pair{199, true}}) {
    cv::Mat gray = plane(200);
    for (int x : {40, 67, 94}) glyph(gray, x, 90);
    gray.setTo(201, gray == 255);
    cv::Mat discs = plane(200);
    cv::circle(discs, {60, 150}, 10, cv::Scalar(1), cv::FILLED);
    cv::circle(discs, {140, 150}, 10, cv::Scalar(1), cv::FILLED);
    gray.setTo(disc_value, discs);
    cv::Mat valid = (gray > 0) & 1;
    const int background = 2020 - cv::countNonZero(discs);
    valid.at<uchar>(199, 199) = 1;
    for (int i = 0; i < background - 1; ++i) valid.at<uchar>(i / 200, i % 200) = 1;
    ASSERT_EQ(cv::countNonZero(valid), 2296);
    const double p88 = histogram_percentile(support_histogram(gray, valid), 2296, 88.0);
    ASSERT_NEAR(p88, disc_value == 200 ? 200.6 : 200.2, 1e-9);
    EXPECT_EQ(_annotation_only(gray, valid), expected) << disc_value;
  }
}
