#include "korvel/segmentation/proposals.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "figures.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/util/numeric.hpp"
#include "support/image_fixtures.hpp"

using korvel::Box;
using namespace korvel::segmentation;
using namespace korvel::segmentation::proposals;

namespace korvel {
void PrintTo(const Box& b, std::ostream* os) {
  *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")";
}
}  // namespace korvel

namespace {

using Boxes = std::vector<Box>;

std::set<std::tuple<int, int, int, int>> as_set(const Boxes& boxes) {
  std::set<std::tuple<int, int, int, int>> s;
  for (const Box& b : boxes) s.emplace(b.x1, b.y1, b.x2, b.y2);
  return s;
}

cv::Mat gray_canvas(int width, int height, int value = 255) {
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
}

// ---------------------------------------------------------------- box primitives

TEST(PanelIou, OverlapCases) {
  struct Case {
    Box a, b;
    double expected;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},      // touching edges
      {{5, 0, 5, 10}, {0, 0, 10, 10}, 0.0},        // zero area
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},           // union floor of 1
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
      {{0, 0, 100, 100}, {0, 0, 82, 100}, 0.82},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(_iou(c.a, c.b), c.expected);
    EXPECT_DOUBLE_EQ(_iou(c.b, c.a), c.expected);
  }
}

TEST(PanelValidBox, RulesOnA1000By800Image) {
  struct Case {
    Box box;
    bool valid;
  };
  const Case cases[] = {
      {{100, 100, 400, 300}, true},
      {{100, 100, 172, 300}, false},  // width exactly 72
      {{100, 100, 173, 300}, true},
      {{100, 100, 300, 172}, false},  // height exactly 72
      {{0, 0, 920, 400}, true},       // exactly 0.92 of the width
      {{0, 0, 921, 400}, false},
      {{0, 0, 400, 736}, true},       // exactly 0.92 of the height
      {{0, 0, 400, 737}, false},
      {{0, 50, 500, 190}, false},     // wide flat block in the top fifth
      {{0, 160, 500, 300}, true},     // starts exactly at 0.2 of the height
      {{0, 50, 400, 150}, true},      // exactly 0.4 wide, aspect exactly 4
      {{0, 200, 401, 300}, false},    // aspect above 4
      {{0, 0, 80, 400}, true},        // aspect exactly 0.2
      {{0, 0, 80, 401}, false},       // aspect below 0.2
      {{0, 0, 80, 100}, true},        // area 8000: exactly 1 % of the image
      {{0, 0, 80, 99}, false},        // area 7920
      {{0, 200, 450, 320}, true},     // aspect 3.75 but not in the top fifth
      {{0, 50, 450, 170}, false},     // the same block in the top fifth
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_valid_box(c.box, 1000, 800), c.valid) << testing::PrintToString(c.box);
  }
}

TEST(PanelDeduplicate, ReadingOrderAndNearDuplicates) {
  EXPECT_TRUE(_deduplicate({}).empty());
  EXPECT_EQ(_deduplicate({{0, 0, 10, 10}, {0, 0, 10, 10}}), (Boxes{{0, 0, 10, 10}}));
  // IoU exactly 0.82 is a duplicate; the smaller right edge comes first.
  EXPECT_EQ(_deduplicate({{0, 0, 100, 100}, {0, 0, 82, 100}}), (Boxes{{0, 0, 82, 100}}));
  EXPECT_EQ(_deduplicate({{0, 0, 100, 100}, {0, 0, 83, 100}}).size(), 1u);
  EXPECT_EQ(_deduplicate({{0, 0, 100, 100}, {0, 0, 81, 100}}),
            (Boxes{{0, 0, 81, 100}, {0, 0, 100, 100}}));
  // Top to bottom, then left to right.
  EXPECT_EQ(_deduplicate({{300, 50, 400, 150}, {0, 200, 100, 300}, {0, 50, 100, 150}}),
            (Boxes{{0, 50, 100, 150}, {300, 50, 400, 150}, {0, 200, 100, 300}}));
  // B duplicates A, C duplicates B but not A: C is compared with survivors only.
  const Box a{0, 0, 100, 100}, b{0, 0, 100, 110}, c{0, 0, 100, 125};
  ASSERT_GE(_iou(a, b), 0.82);
  ASSERT_GE(_iou(b, c), 0.82);
  ASSERT_LT(_iou(a, c), 0.82);
  EXPECT_EQ(_deduplicate({c, b, a}), (Boxes{a, c}));
}

TEST(PanelComponentBoxes, OuterAndHoleBoundaries) {
  cv::Mat mask = gray_canvas(60, 50, 0);
  EXPECT_TRUE(_component_boxes(mask).empty());
  mask(cv::Rect(10, 5, 40, 30)).setTo(255);
  mask(cv::Rect(20, 15, 10, 10)).setTo(0);
  EXPECT_EQ(as_set(_component_boxes(mask)),
            (std::set<std::tuple<int, int, int, int>>{{10, 5, 50, 35}, {19, 14, 31, 26}}));
}

TEST(PanelHistogram, AgreesExactlyWithSortedStatistics) {
  // Crops of random bytes of odd and even counts, one or three channels, a
  // strided view, a constant crop and a two-valued one; every statistic must be
  // the same double as the sorted-copy helpers give.
  cv::Mat big(37, 41, CV_8UC3);
  cv::RNG(5).fill(big, cv::RNG::UNIFORM, 0, 256);
  cv::Mat odd(1, 1, CV_8UC1, cv::Scalar(77));
  cv::Mat pair(1, 2, CV_8UC1);
  pair.at<uchar>(0, 0) = 3;
  pair.at<uchar>(0, 1) = 254;
  cv::Mat narrow(50, 3, CV_8UC1);
  cv::RNG(6).fill(narrow, cv::RNG::UNIFORM, 100, 110);
  const cv::Mat mats[] = {odd, pair, narrow, big, big(cv::Rect(3, 4, 20, 15)),
                          cv::Mat(9, 9, CV_8UC1, cv::Scalar(200))};
  const double ps[] = {0.0, 5.0, 10.0, 33.3, 50.0, 90.0, 95.0, 99.9, 100.0};
  for (const cv::Mat& m : mats) {
    std::vector<double> values;
    for (int r = 0; r < m.rows; ++r) {
      const uchar* row = m.ptr<uchar>(r);
      for (int c = 0; c < m.cols * m.channels(); ++c) values.push_back(row[c]);
    }
    const IntegerHistogram h = byte_histogram(m);
    ASSERT_EQ(h.size(), values.size());
    EXPECT_EQ(h.median(), korvel::util::median(values)) << values.size();
    for (const double p : ps) {
      EXPECT_EQ(h.percentile(p), korvel::util::percentile(values, p)) << values.size() << " p" << p;
    }
  }
  // Signed values, as the colour opponents give them.
  cv::RNG rng(8);
  for (const int n : {1, 2, 999, 1000}) {
    IntegerHistogram h(-255, 255);
    std::vector<double> values;
    for (int i = 0; i < n; ++i) {
      const int v = rng.uniform(-255, 256);
      h.add(v);
      values.push_back(v);
    }
    EXPECT_EQ(h.median(), korvel::util::median(values)) << n;
    for (const double p : ps) EXPECT_EQ(h.percentile(p), korvel::util::percentile(values, p)) << n;
  }
  EXPECT_THROW(IntegerHistogram(0, 255).median(), std::invalid_argument);
}

// ---------------------------------------------------------------- divider grid

TEST(PanelLineSplit, FullPageCrossGivesFourCellsInQuadrantOrder) {
  // Rules of any gray value up to 75 are dark; 76 is not.
  for (const int rule : {0, 75, 76}) {
    cv::Mat gray = gray_canvas(1000, 800, 200);
    gray(cv::Rect(498, 0, 4, 800)).setTo(rule);
    gray(cv::Rect(0, 398, 1000, 4)).setTo(rule);
    const Boxes expected = rule <= 75 ? Boxes{{0, 0, 500, 400},
                                              {500, 0, 1000, 400},
                                              {0, 400, 500, 800},
                                              {500, 400, 1000, 800}}
                                      : Boxes{};
    EXPECT_EQ(_line_split_boxes(gray), expected) << "rule value " << rule;
  }
}

TEST(PanelLineSplit, RulesThatAreNotDividers) {
  // No dark pixel at all.
  EXPECT_TRUE(_line_split_boxes(gray_canvas(1000, 800, 76)).empty());
  // Rules of 2 pixels vanish in the opening.
  cv::Mat thin = gray_canvas(1000, 800);
  thin(cv::Rect(499, 0, 2, 800)).setTo(0);
  thin(cv::Rect(0, 399, 1000, 2)).setTo(0);
  EXPECT_TRUE(_line_split_boxes(thin).empty());
  // A vertical rule wider than 5 % of the width is no divider.
  cv::Mat thick = gray_canvas(1000, 800);
  thick(cv::Rect(470, 0, 51, 800)).setTo(0);
  thick(cv::Rect(0, 398, 1000, 4)).setTo(0);
  EXPECT_TRUE(_line_split_boxes(thick).empty());
  thick(cv::Rect(470, 0, 51, 800)).setTo(255);
  thick(cv::Rect(475, 0, 50, 800)).setTo(0);  // exactly 5 %
  thick(cv::Rect(0, 398, 1000, 4)).setTo(0);
  EXPECT_EQ(_line_split_boxes(thick).size(), 4u);
  // Only a horizontal rule.
  cv::Mat one = gray_canvas(1000, 800);
  one(cv::Rect(0, 398, 1000, 4)).setTo(0);
  EXPECT_TRUE(_line_split_boxes(one).empty());
}

TEST(PanelLineSplit, InsetRulesBoundTheirCells) {
  // Vertical rule from 10 % to 90 % of the height: symmetric inset, not full
  // page. (801 rows give an odd opening kernel, which keeps the rule's ends in
  // place; an even kernel moves an inset rule by one row.)
  cv::Mat inset = gray_canvas(1000, 801);
  inset(cv::Rect(498, 80, 4, 641)).setTo(0);
  inset(cv::Rect(0, 398, 1000, 4)).setTo(0);
  EXPECT_EQ(_line_split_boxes(inset), (Boxes{{0, 80, 500, 400},
                                             {500, 80, 1000, 400},
                                             {0, 400, 500, 721},
                                             {500, 400, 1000, 721}}));
  // The inset limits on 801 rows: at least 0.75 of the height (600.75) long and
  // the two gaps at most 0.08 of the height (64.08) apart.
  struct Inset {
    int top, length;
    bool divider;
  };
  for (const Inset k : {Inset{132, 601, true}, Inset{133, 601, false}, Inset{132, 600, false}}) {
    cv::Mat gray = gray_canvas(1000, 801);
    gray(cv::Rect(498, k.top, 4, k.length)).setTo(0);
    gray(cv::Rect(0, 398, 1000, 4)).setTo(0);
    const int bottom = k.top + k.length;
    const Boxes expected = k.divider ? Boxes{{0, k.top, 500, 400},
                                             {500, k.top, 1000, 400},
                                             {0, 400, 500, bottom},
                                             {500, 400, 1000, bottom}}
                                     : Boxes{};
    EXPECT_EQ(_line_split_boxes(gray), expected) << k.top << "+" << k.length;
  }
  // From 5 % to 80 %: neither full page nor symmetric.
  cv::Mat lopsided = gray_canvas(1000, 800);
  lopsided(cv::Rect(498, 40, 4, 600)).setTo(0);
  lopsided(cv::Rect(0, 398, 1000, 4)).setTo(0);
  EXPECT_TRUE(_line_split_boxes(lopsided).empty());
  // Horizontal rule from 3 % of the width to the border: full page, but its
  // cells start at the rule's own left end.
  cv::Mat shifted = gray_canvas(1000, 800);
  shifted(cv::Rect(498, 0, 4, 800)).setTo(0);
  shifted(cv::Rect(30, 398, 970, 4)).setTo(0);
  EXPECT_EQ(_line_split_boxes(shifted), (Boxes{{30, 0, 500, 400},
                                               {500, 0, 1000, 400},
                                               {30, 400, 500, 800},
                                               {500, 400, 1000, 800}}));
}

TEST(PanelLineSplit, TwoCrossingsGiveEightOverlappingCells) {
  cv::Mat gray = gray_canvas(900, 600);
  gray(cv::Rect(299, 0, 4, 600)).setTo(0);
  gray(cv::Rect(599, 0, 4, 600)).setTo(0);
  gray(cv::Rect(0, 298, 900, 4)).setTo(0);
  const Boxes cells = _line_split_boxes(gray);
  ASSERT_EQ(cells.size(), 8u);
  const Boxes first{{0, 0, 301, 300}, {301, 0, 900, 300}, {0, 300, 301, 600}, {301, 300, 900, 600}};
  const Boxes second{{0, 0, 601, 300}, {601, 0, 900, 300}, {0, 300, 601, 600}, {601, 300, 900, 600}};
  // Each crossing's cells in quadrant order; the crossings in contour order.
  const Boxes head(cells.begin(), cells.begin() + 4), tail(cells.begin() + 4, cells.end());
  EXPECT_TRUE((head == first && tail == second) || (head == second && tail == first));
}

// ---------------------------------------------------------------- containers

TEST(PanelUnionArea, ExactSweep) {
  struct Case {
    Boxes boxes;
    std::int64_t area;
  };
  const Case cases[] = {
      {{}, 0},
      {{{0, 0, 10, 10}, {5, 5, 15, 15}}, 175},
      {{{0, 0, 10, 10}, {0, 0, 10, 10}}, 100},
      {{{5, 0, 5, 10}}, 0},
      {{{0, 0, 20, 20}, {5, 5, 10, 10}}, 400},
      {{{0, 0, 10, 10}, {0, 20, 10, 30}, {0, 5, 10, 25}}, 300},
  };
  for (const auto& c : cases) EXPECT_EQ(_union_area(c.boxes), c.area);
}

TEST(PanelIndependent, LargestFirstStableAndOverlapLimit) {
  EXPECT_EQ(independent({{0, 0, 10, 10}, {20, 0, 30, 10}}), (Boxes{{0, 0, 10, 10}, {20, 0, 30, 10}}));
  EXPECT_EQ(independent({{0, 0, 10, 10}, {2, 0, 12, 10}}), (Boxes{{0, 0, 10, 10}}));
  EXPECT_EQ(independent({{0, 0, 5, 5}, {0, 0, 100, 100}, {50, 50, 55, 55}, {90, 0, 100, 20}}),
            (Boxes{{0, 0, 100, 100}, {90, 0, 100, 20}, {0, 0, 5, 5}, {50, 50, 55, 55}}));
  // A box inside a selected one: exactly a fifth of its area is still selected.
  EXPECT_EQ(independent({{0, 0, 100, 100}, {0, 0, 20, 100}}).size(), 2u);
  EXPECT_EQ(independent({{0, 0, 100, 100}, {0, 0, 21, 100}}).size(), 1u);
}

TEST(PanelSuppressContainers, InnerBoxesAndGridCells) {
  const Box c{0, 0, 100, 100};
  struct Case {
    const char* what;
    Boxes boxes;
    Boxes grid;
    Boxes expected;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"single", {c}, {}, {c}},
      {"one inner box", {c, {0, 0, 50, 50}}, {}, {c, {0, 0, 50, 50}}},
      {"share exactly 0.45", {c, {0, 0, 50, 45}, {50, 0, 100, 45}}, {}, {{0, 0, 50, 45}, {50, 0, 100, 45}}},
      {"share 0.445", {c, {0, 0, 50, 45}, {50, 0, 100, 44}}, {}, {c, {0, 0, 50, 45}, {50, 0, 100, 44}}},
      {"inner IoU exactly 0.2", {c, {0, 0, 60, 100}, {40, 0, 100, 100}}, {}, {{0, 0, 60, 100}, {40, 0, 100, 100}}},
      {"inner IoU 0.21", {c, {0, 0, 61, 100}, {40, 0, 100, 100}}, {}, {c, {0, 0, 61, 100}, {40, 0, 100, 100}}},
      {"85 % is not inner", {c, {0, 0, 85, 100}, {0, 0, 10, 10}}, {}, {c, {0, 0, 85, 100}, {0, 0, 10, 10}}},
      {"nested containers",
       {{0, 0, 200, 100}, c, {0, 0, 50, 50}, {50, 0, 100, 50}},
       {},
       {{0, 0, 200, 100}, {0, 0, 50, 50}, {50, 0, 100, 50}}},
      {"two copies", {c, c, {0, 0, 50, 50}, {50, 50, 100, 100}}, {}, {{0, 0, 50, 50}, {50, 50, 100, 100}}},
      {"grid cells confirm", {c}, {{0, 0, 50, 100}, {50, 0, 100, 100}}, {}},
      {"grid box equal to the candidate", {c}, {c, {0, 0, 50, 100}}, {c}},
      {"three quarters inside",
       {{100, 100, 300, 300}},
       {{75, 100, 175, 300}, {175, 100, 275, 300}},
       {}},
      {"0.74 inside",
       {{100, 100, 300, 300}},
       {{74, 100, 174, 300}, {175, 100, 275, 300}},
       {{100, 100, 300, 300}}},
      {"clipped cells count inside parts only",
       {{100, 100, 300, 300}},
       {{75, 100, 175, 200}, {175, 100, 275, 200}},
       {{100, 100, 300, 300}}},
  };
  for (const auto& k : cases) EXPECT_EQ(_suppress_containers(k.boxes, k.grid), k.expected) << k.what;
}

// ---------------------------------------------------------------- title blocks

cv::Mat rgb_canvas(int width, int height, int value = 255) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(value, value, value));
}

TEST(PanelTitleFilter, TopWideBlocksWithoutContentAreDropped) {
  const cv::Mat flat = rgb_canvas(1000, 800, 128);  // no content anywhere
  const Box left{0, 300, 400, 700}, right{500, 300, 900, 700};
  struct Case {
    const char* what;
    Boxes boxes;
    Boxes expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"top wide block", {{0, 100, 900, 300}, left, right}, {left, right}},
      {"starts at 0.3 of the height", {{0, 240, 900, 400}, {0, 400, 400, 700}, {500, 400, 900, 700}},
       {{0, 240, 900, 400}, {0, 400, 400, 700}, {500, 400, 900, 700}}},
      {"exactly 0.4 wide", {{0, 100, 400, 300}, left, right}, {{0, 100, 400, 300}, left, right}},
      {"exactly 0.3 tall", {{0, 0, 900, 240}, left, right}, {{0, 0, 900, 240}, left, right}},
      {"only one box below", {{0, 100, 900, 300}, {0, 299, 400, 700}, right},
       {{0, 100, 900, 300}, {0, 299, 400, 700}, right}},
      {"dropped blocks still count below", {{0, 0, 900, 100}, {0, 100, 900, 200}, left},
       {{0, 100, 900, 200}, left}},
      {"two stacked blocks", {{0, 0, 900, 100}, {0, 100, 900, 200}, left, right}, {left, right}},
  };
  for (const auto& k : cases) EXPECT_EQ(_filter_title_boxes(k.boxes, flat), k.expected) << k.what;

  // The same block with content in it stays.
  cv::Mat busy = flat.clone();
  figures::noise(busy, cv::Rect(0, 100, 900, 200), 0, 255, 7);
  EXPECT_EQ(_filter_title_boxes({{0, 100, 900, 300}, left, right}, busy),
            (Boxes{{0, 100, 900, 300}, left, right}));
}

// Columns of `band` pixels alternating between two gray values.
cv::Mat stripes(int width, int height, int band, int low, int high) {
  cv::Mat rgb = rgb_canvas(width, height, low);
  for (int x = 0; x < width; ++x) {
    if ((x / band) % 2 == 1) rgb.col(x).setTo(cv::Scalar(high, high, high));
  }
  return rgb;
}

TEST(PanelScientificContent, QuickAnswersAndTileTests) {
  EXPECT_FALSE(_has_scientific_content(cv::Mat()));
  EXPECT_FALSE(_has_scientific_content(rgb_canvas(300, 100, 90)));

  // Alternating single columns of 100 and 170 have a population deviation of
  // exactly 35 after trimming (100 columns left), which is content at once;
  // with 169 the tile tests run and find no colour and no coarse structure.
  EXPECT_TRUE(_has_scientific_content(stripes(104, 100, 1, 100, 170)));
  EXPECT_FALSE(_has_scientific_content(stripes(104, 100, 1, 100, 169)));

  // Low-contrast bands: a robust span of exactly 5 goes on to the tile tests
  // (fine structure everywhere), a span of 4 is no content at once.
  EXPECT_TRUE(_has_scientific_content(stripes(208, 100, 4, 100, 105)));
  EXPECT_FALSE(_has_scientific_content(stripes(208, 100, 4, 100, 104)));

  // Low-contrast gray noise: span below 5.
  cv::Mat faint = rgb_canvas(200, 100);
  figures::noise(faint, cv::Rect(0, 0, 200, 100), 120, 123, 3);
  EXPECT_FALSE(_has_scientific_content(faint));

  // Low-contrast colour texture: edges and colour in every tile.
  cv::Mat tinted = rgb_canvas(200, 100);
  figures::noise(tinted, cv::Rect(0, 0, 200, 100), 110, 150, 4, true);
  EXPECT_TRUE(_has_scientific_content(tinted));

  // A smooth horizontal gradient: no edges.
  cv::Mat ramp = rgb_canvas(256, 100);
  for (int x = 0; x < 256; ++x) ramp.col(x).setTo(cv::Scalar(x / 4 + 80, x / 4 + 80, x / 4 + 80));
  EXPECT_FALSE(_has_scientific_content(ramp));

  // Content in one corner tile only: too few occupied tiles.
  cv::Mat corner = rgb_canvas(400, 100, 128);
  figures::noise(corner, cv::Rect(0, 0, 100, 50), 100, 160, 5, true);
  EXPECT_FALSE(_has_scientific_content(corner));
}

// A 408 x 104 block (trimmed to 392 x 100: tiles of 98 x 50) on gray 128 whose
// eight tiles, rows outer, each hold one kind of pattern, kept clear of the
// tile borders so that nothing spills into a neighbour:
//   '.' nothing; 'E' a rectangle of 123 (edges, but a step of 5 leaves no fine
//   structure); 'C' a colour checker of equal gray (colour only); 'c' a
//   fainter one whose opponent span is exactly 3, 'k' one of span 2; 'S' gray
//   noise (edges and fine structure); 'X' the rectangle under the checker.
cv::Mat tile_kinds(const char (&kinds)[9]) {
  cv::Mat rgb = rgb_canvas(408, 104, 128);
  for (int t = 0; t < 8; ++t) {
    const cv::Rect tile(8 + 98 * (t % 4), 2 + 50 * (t / 4), 98, 50);
    const char kind = kinds[t];
    if (kind == 'S') figures::noise(rgb, cv::Rect(tile.x + 10, tile.y + 5, 78, 40), 108, 148, 60 + t);
    if (kind == 'E' || kind == 'X') figures::fill(rgb, cv::Rect(tile.x + 20, tile.y + 10, 58, 30), 123);
    // Red, green and blue offsets of every other pixel.
    int d[3] = {0, 0, 0};
    if (kind == 'C' || kind == 'X') d[0] = 3, d[1] = -1;
    if (kind == 'c') d[0] = 2, d[1] = -1, d[2] = -1;
    if (kind == 'k') d[0] = 1, d[1] = -1, d[2] = -1;
    if (d[0] != 0) {
      for (int y = tile.y; y < tile.y + tile.height; ++y) {
        for (int x = tile.x + (y % 2); x < tile.x + tile.width; x += 2) {
          auto& px = rgb.at<cv::Vec3b>(y, x);
          for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<uchar>(px[ch] + d[ch]);
        }
      }
    }
  }
  return rgb;
}

TEST(PanelScientificContent, FourTilesOfEachMeasureSuffice) {
  struct Case {
    const char kinds[9];
    bool content;
  };
  const Case cases[] = {
      {"EEEECCCC", true},   // 4 occupied, 4 colour
      {"EEE.CCCC", false},  // 3 occupied
      {"XXX.CCCC", false},  // 3 occupied, colour in 7 tiles
      {"EEEECCC.", false},  // 4 occupied, 3 colour, no fine structure
      {"SSSS....", true},   // 4 occupied with fine structure
      {"SSSE....", false},  // 4 occupied, 3 with fine structure
      {"SSSXCCC.", true},   // 4 occupied, 4 colour, 3 with fine structure
      {"EEEEcccc", true},   // colour span exactly 3 in 4 tiles
      {"EEEEkkkk", false},  // colour span 2
  };
  for (const auto& k : cases) {
    EXPECT_EQ(_has_scientific_content(tile_kinds(k.kinds)), k.content) << k.kinds;
  }
}

TEST(PanelScientificContent, ReadsOnlyTheCropItIsGiven) {
  // A smooth gradient has no edges of its own; a busy neighbourhood outside
  // the crop must not reach its filters as border pixels.
  cv::Mat rgb = rgb_canvas(400, 300, 128);
  figures::noise(rgb, cv::Rect(0, 0, 400, 300), 0, 255, 11);
  for (int x = 0; x < 200; ++x) {
    const int v = 100 + x / 10;
    rgb(cv::Rect(100 + x, 100, 1, 100)).setTo(cv::Scalar(v, v, v));
  }
  EXPECT_FALSE(_has_scientific_content(rgb(cv::Rect(100, 100, 200, 100))));
}

}  // namespace

// ---------------------------------------------------------------- panel proposal

namespace panels_of {

using korvel::ItemPtr;
using korvel::PixelSize;

// Textured quadrants (each channel random in 100..180) split by 4-pixel black rules.
cv::Mat quadrant_figure() {
  cv::Mat rgb = figures::white(1000, 800);
  figures::noise(rgb, cv::Rect(0, 0, 1000, 800), 100, 180, 21, true);
  figures::fill(rgb, cv::Rect(498, 0, 4, 800), 0);
  figures::fill(rgb, cv::Rect(0, 398, 1000, 4), 0);
  return rgb;
}

// Dark noisy squares (values 10..30) on white.
cv::Mat dark_squares(int width, int height, const std::vector<cv::Rect>& squares) {
  cv::Mat rgb = figures::white(width, height);
  std::uint64_t seed = 100;
  for (const cv::Rect& r : squares) figures::noise(rgb, r, 10, 30, seed++);
  return rgb;
}

// The regions exactly: x2 and y2 are exclusive, so an off-by-one shows.
void expect_boxes(const Boxes& got, const Boxes& expected) { EXPECT_EQ(got, expected); }

// A panel on white paper is a hole in the light (> 185) mask, and the boundary of
// a hole runs along the paper pixels around it: such boxes lie one pixel outside
// the drawn content on every side.
Box around(const cv::Rect& drawn) {
  return {drawn.x - 1, drawn.y - 1, drawn.x + drawn.width + 1, drawn.y + drawn.height + 1};
}

Boxes regions_of(const std::vector<ItemPtr>& panels) {
  Boxes out;
  for (const auto& p : panels) out.push_back(*p->region());
  return out;
}

TEST(ProposePanels, DividerQuadrantsBecomeFourPanelUnits) {
  const cv::Mat rgb = quadrant_figure();
  const auto item = figures::unit(rgb, "abc", "figure.png");
  const auto panels = propose_panels(item);
  ASSERT_EQ(panels.size(), 4u);
  const Boxes boxes{{0, 0, 500, 400}, {500, 0, 1000, 400}, {0, 400, 500, 800}, {500, 400, 1000, 800}};
  const char* names[] = {
      "figure.png \xC2\xB7 \xE9\x9D\xA2\xE6\x9D\xBF 1 (0,0)\xE2\x80\x93(500,400)",
      "figure.png \xC2\xB7 \xE9\x9D\xA2\xE6\x9D\xBF 2 (500,0)\xE2\x80\x93(1000,400)",
      "figure.png \xC2\xB7 \xE9\x9D\xA2\xE6\x9D\xBF 3 (0,400)\xE2\x80\x93(500,800)",
      "figure.png \xC2\xB7 \xE9\x9D\xA2\xE6\x9D\xBF 4 (500,400)\xE2\x80\x93(1000,800)",
  };
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const auto& p = *panels[i];
    EXPECT_EQ(p.id(), "abc-panel-" + std::to_string(i + 1));
    EXPECT_EQ(p.display_name(), names[i]);
    EXPECT_EQ(p.source(), item.source());
    EXPECT_EQ(p.page(), std::nullopt);
    EXPECT_EQ(p.parent_id(), std::optional<std::string>("abc"));
    EXPECT_EQ(p.region(), std::optional<Box>(boxes[i]));
    EXPECT_EQ(p.source_size(), std::optional<PixelSize>(PixelSize{1000, 800}));
    ASSERT_TRUE(p.has_bytes());
    // The child opens as exactly its crop (colour order included), not as its source file.
    const cv::Mat decoded = korvel::input::open_image(p);
    const Box& b = boxes[i];
    const cv::Mat crop = rgb(cv::Rect(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1));
    ASSERT_EQ(decoded.size(), crop.size());
    ASSERT_EQ(decoded.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(decoded, crop, cv::NORM_INF), 0.0) << "panel " << i + 1;
  }
}

TEST(ProposePanels, ChildrenOfACropAreShiftedIntoTheTopLevelImage) {
  // Dark squares in reading order: y1 = 5, 10, 20, 300.
  const cv::Mat rgb = dark_squares(800, 600, {{300, 5, 200, 200}, {590, 10, 200, 200},
                                               {10, 20, 200, 200}, {10, 300, 200, 200}});
  const auto item = figures::unit(rgb, "fig2", "fig2.png", Box{100, 50, 900, 650},
                                  PixelSize{2000, 1500}, 3);
  const auto panels = propose_panels(item);
  ASSERT_EQ(panels.size(), 4u);
  EXPECT_EQ(regions_of(panels), (Boxes{{400, 55, 600, 255},
                                       {690, 60, 890, 260},
                                       {110, 70, 310, 270},
                                       {110, 350, 310, 550}}));
  const auto& third = *panels[2];
  EXPECT_EQ(third.id(), "fig2-panel-3");
  EXPECT_EQ(third.display_name(),
            "fig2.png \xC2\xB7 \xE9\x9D\xA2\xE6\x9D\xBF 3 (110,70)\xE2\x80\x93(310,270)");
  EXPECT_EQ(third.page(), std::optional<int>(3));
  EXPECT_EQ(third.source_size(), std::optional<PixelSize>(PixelSize{2000, 1500}));
  // The bytes are the crop of the item's own pixels, not of the shifted region.
  const cv::Mat decoded = korvel::input::open_image(third);
  EXPECT_EQ(cv::norm(decoded, rgb(cv::Rect(10, 20, 200, 200)), cv::NORM_INF), 0.0);
}

TEST(ProposePanels, SizeGateAndPanelCountLimits) {
  // Two dark squares 76 pixels wide, 5 pixels apart.
  const std::vector<cv::Rect> pair{{2, 40, 76, 76}, {83, 40, 76, 76}};
  EXPECT_EQ(propose_panels(figures::unit(dark_squares(160, 160, pair))).size(), 2u);
  EXPECT_TRUE(propose_panels(figures::unit(dark_squares(159, 160, pair))).empty());
  EXPECT_TRUE(propose_panels(figures::unit(dark_squares(160, 159, pair))).empty());
  EXPECT_TRUE(propose_panels(figures::unit(dark_squares(159, 400, pair))).empty());

  // One panel only: not split.
  EXPECT_TRUE(propose_panels(figures::unit(dark_squares(400, 400, {{100, 100, 200, 200}}))).empty());

  // An 8 x 8 grid of 80-pixel squares gives 64 panels; one square more gives none.
  std::vector<cv::Rect> grid;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) grid.emplace_back(8 + 88 * c, 8 + 88 * r, 80, 80);
  }
  const auto sixty_four = propose_panels(figures::unit(dark_squares(800, 712, grid)));
  ASSERT_EQ(sixty_four.size(), 64u);
  EXPECT_EQ(*sixty_four.front()->region(), (Box{8, 8, 88, 88}));
  EXPECT_EQ(*sixty_four[7]->region(), (Box{624, 8, 704, 88}));
  EXPECT_EQ(*sixty_four[8]->region(), (Box{8, 96, 88, 176}));
  EXPECT_EQ(sixty_four.back()->id(), "fig-panel-64");
  grid.emplace_back(712, 8, 80, 80);
  EXPECT_TRUE(propose_panels(figures::unit(dark_squares(800, 712, grid))).empty());
}

TEST(ProposePanels, DarkPanelReplacesTheBoxesItCovers) {
  // A flat panel with a light-gray caption touching its bottom edge: the
  // caption joins it in the non-white shapes (IoU 0.8 or a little more with the
  // bare panel, too little to count as a duplicate). Only when the joined shape
  // is a dark panel (median below 80, non-white share above 0.85) does it
  // replace the bare panel's boxes.
  struct Case {
    const char* what;
    int value;        // the panel's gray value
    int upper;        // from the middle rank of the joined shape on, this value
    int caption_w, caption_h;
    bool dark;
  };
  const Case cases[] = {
      {"median 79", 79, 79, 200, 47, true},
      {"median 80", 80, 80, 200, 47, false},
      {"median 79.5 of an even count", 79, 80, 200, 47, true},
      {"median 80 as the mean of 79 and 81", 79, 81, 200, 47, false},
      {"non-white share exactly 0.85", 79, 79, 45, 48, false},
      {"non-white share above 0.85", 79, 79, 46, 48, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    cv::Mat rgb = figures::white(800, 600);
    figures::fill(rgb, cv::Rect(100, 100, 200, 200), k.value);
    // The joined shape's pixels below its middle rank keep `value`.
    const int half = 200 * (200 + k.caption_h) / 2;
    for (int i = half; i < 200 * 200; ++i) {
      rgb.at<cv::Vec3b>(100 + i / 200, 100 + i % 200) = cv::Vec3b(k.upper, k.upper, k.upper);
    }
    figures::fill(rgb, cv::Rect(100, 300, k.caption_w, k.caption_h), 200);
    figures::noise(rgb, cv::Rect(450, 100, 200, 200), 10, 30, 8);
    const Boxes got = regions_of(propose_panels(figures::unit(rgb)));
    const Box joined{100, 100, 300, 300 + k.caption_h};
    if (k.dark) {
      EXPECT_EQ(got, (Boxes{joined, {450, 100, 650, 300}}));
    } else {
      expect_boxes(got, {around(cv::Rect(100, 100, 200, 200)), joined, {450, 100, 650, 300}});
    }
  }
}

TEST(ProposePanels, WhiteGutterGrid) {
  cv::Mat rgb = figures::white(900, 640);
  Boxes expected;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      const cv::Rect cell(20 + 290 * c, 20 + 310 * r, 270, 290);
      figures::noise(rgb, cell, 100, 180, 40 + 3 * r + c, true);
      expected.push_back(around(cell));
    }
  }
  expect_boxes(regions_of(propose_panels(figures::unit(rgb))), expected);
}

TEST(ProposePanels, UnstructuredFigureIsNotSplit) {
  cv::Mat rgb = figures::white(600, 400);
  figures::noise(rgb, cv::Rect(0, 0, 600, 400), 100, 180, 9, true);
  EXPECT_TRUE(propose_panels(figures::unit(rgb)).empty());
}

TEST(ProposePanels, UntexturedTitleBlockIsFiltered) {
  cv::Mat rgb = figures::white(1000, 800);
  figures::noise(rgb, cv::Rect(100, 420, 350, 350), 100, 180, 1, true);
  figures::noise(rgb, cv::Rect(550, 420, 350, 350), 100, 180, 2, true);
  const Boxes lower{around(cv::Rect(100, 420, 350, 350)), around(cv::Rect(550, 420, 350, 350))};
  cv::Mat title = rgb.clone();
  figures::fill(title, cv::Rect(100, 170, 800, 200), 200);
  expect_boxes(regions_of(propose_panels(figures::unit(title))), lower);
  // A block with content at the same place is a panel.
  cv::Mat content = rgb.clone();
  figures::noise(content, cv::Rect(100, 170, 800, 200), 100, 180, 3, true);
  expect_boxes(regions_of(propose_panels(figures::unit(content))),
               {around(cv::Rect(100, 170, 800, 200)), lower[0], lower[1]});
}

TEST(ProposePanels, FrameAroundPanelsIsSuppressed) {
  cv::Mat rgb = figures::white(1000, 800);
  cv::rectangle(rgb, cv::Point(50, 50), cv::Point(950, 750), cv::Scalar(0, 0, 0), 3);
  figures::noise(rgb, cv::Rect(100, 100, 350, 600), 100, 180, 5, true);
  figures::noise(rgb, cv::Rect(550, 100, 350, 600), 100, 180, 6, true);
  expect_boxes(regions_of(propose_panels(figures::unit(rgb))),
               {around(cv::Rect(100, 100, 350, 600)), around(cv::Rect(550, 100, 350, 600))});
}

TEST(ProposePanels, HorizontalStripBounds) {
  // Two strips near the top of a 500 x 700 figure; none of them is a valid
  // panel box, so only the strip rule can find them.
  struct Case {
    int width, height;
    int low, high;  // gray range; equal ends make a flat bar
    bool checker;   // alternate the two ends pixel by pixel instead
    bool split;
  };
  const Case cases[] = {
      {120, 24, 100, 180, false, true},   {120, 23, 100, 180, false, false},
      {119, 24, 100, 180, false, false},  {400, 100, 100, 180, false, true},
      {404, 101, 100, 180, false, false}, {480, 24, 100, 180, false, true},   // aspect exactly 20
      {396, 100, 100, 180, false, false},                                     // aspect 3.96
      {481, 24, 100, 180, false, false},  {300, 30, 150, 150, false, false},  // flat bar
      {300, 30, 220, 230, true, false},  {300, 30, 220, 228, true, true},    // median 225 / 224
  };
  for (const auto& k : cases) {
    cv::Mat rgb = figures::white(500, 700);
    Boxes expected;
    for (const int y : {10, 130}) {
      const cv::Rect r(10, y, k.width, k.height);
      if (k.checker) {
        for (int yy = 0; yy < r.height; ++yy) {
          for (int xx = 0; xx < r.width; ++xx) {
            const int v = (xx + yy) % 2 ? k.high : k.low;
            rgb.at<cv::Vec3b>(r.y + yy, r.x + xx) = cv::Vec3b(v, v, v);
          }
        }
      } else {
        figures::noise(rgb, r, k.low, k.high, 50 + y);
      }
      expected.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
    }
    const auto panels = propose_panels(figures::unit(rgb));
    if (k.split) {
      EXPECT_EQ(regions_of(panels), expected) << k.width << "x" << k.height;
    } else {
      EXPECT_TRUE(panels.empty()) << k.width << "x" << k.height;
    }
  }

  // A white notch in a corner of each 200 x 40 strip: 60 x 20 leaves a non-white
  // share of exactly 0.85, which passes; 61 x 20 leaves less.
  for (const int notch : {60, 61}) {
    cv::Mat rgb = figures::white(500, 700);
    Boxes expected;
    for (const int y : {10, 130}) {
      figures::noise(rgb, cv::Rect(10, y, 200, 40), 100, 180, 70 + y);
      figures::fill(rgb, cv::Rect(210 - notch, y, notch, 20), 255);
      expected.push_back({10, y, 210, y + 40});
    }
    EXPECT_EQ(regions_of(propose_panels(figures::unit(rgb))), notch == 60 ? expected : Boxes{})
        << "notch " << notch;
  }
}

TEST(ProposePanels, DecodingErrorsReachTheCaller) {
  const korvel::ImageItem missing("x", "/nonexistent/figure.png", "figure.png");
  EXPECT_ANY_THROW(propose_panels(missing));
  // A header declaring more pixels than the intake allows.
  korvel::ImageItemFields f{"big", "/data/big.png", "big.png", {}, {}, {}, {}, {}};
  const auto header = korvel::testing::png_header_only(11000, 11000);
  f.image_bytes = std::make_shared<const korvel::Bytes>(header.begin(), header.end());
  try {
    propose_panels(korvel::ImageItem(f));
    ADD_FAILURE() << "no error";
  } catch (const korvel::input::InputError& e) {
    EXPECT_STREQ(e.what(), "像素尺寸超过安全限制");
  }
}

}  // namespace panels_of
