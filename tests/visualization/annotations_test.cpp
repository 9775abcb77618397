/*
 * Checks how numbered relations between two regions of one figure are drawn, from the colour and
 * geometry helpers up to the finished picture. The helper tests fix colours, edge points and arrow
 * barbs as exact values; the drawing tests then read single pixels and compare them with a
 * source-over blend worked out in blend(). Those pixel tests take their expected colours from
 * relation_color(), so they show that the right entry was used, not what it holds. Flat
 * backgrounds make any drawn pixel stand out.
 */
#include "korvel/visualization/annotations.hpp"

#include <gtest/gtest.h>

#include "visualization/fixtures.hpp"

namespace korvel::visualization {
namespace {

using annotations::_edge_points;
using annotations::arrow_barbs;
using testing::file_unit;
using testing::make_match;
using testing::region_of;

// Takes x before y, whereas cv::Mat::at takes the row first.
cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }

// Source-over of one 8-bit channel.
int blend(int src, int dst, int alpha) { return (src * alpha + dst * (255 - alpha) + 127) / 255; }

// Compares channel 0 with the red entry, so pictures here are in RGB order, not OpenCV's usual
// BGR. The tolerance of 2 absorbs rounding in the blending.
void expect_near_color(cv::Vec3b actual, Rgb expected, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 2) << where << " channel " << c;
}

// Numbers count from 1, so 11 wraps to the first entry. 0 lands on the last one, the same as 10; a
// bare (number - 1) % 10 would give -1 there.
TEST(RelationColor, CyclesThroughTheTenEntries) {
  EXPECT_EQ(relation_color(1), (Rgb{230, 57, 70}));
  EXPECT_EQ(relation_color(11), (Rgb{230, 57, 70}));
  EXPECT_EQ(relation_color(10), (Rgb{92, 107, 192}));
  EXPECT_EQ(relation_color(0), (Rgb{92, 107, 192}));
  EXPECT_EQ(relation_color(2), (Rgb{27, 141, 255}));
}

TEST(RelationParentId, BothSidesRegionsOfOneParent) {
  const ItemPtr parent = file_unit("P", "/d/fig.png"), other = file_unit("Q", "/d/other.png");
  const ItemPtr a = region_of(parent, "a", {0, 0, 10, 10}), b = region_of(parent, "b", {20, 0, 30, 10});
  // Keeps the parent id and drops only the region, so a shared parent alone is not enough.
  const ItemPtr b_without_region = std::make_shared<const ImageItem>(b->with([](ImageItemFields& f) { f.region.reset(); }));
  auto blank = [](const ItemPtr& item) {
    return std::make_shared<const ImageItem>(item->with([](ImageItemFields& f) { f.parent_id = std::string(); }));
  };
  EXPECT_EQ(relation_parent_id(*make_match(a, b)), std::optional<std::string>("P"));
  EXPECT_EQ(relation_parent_id(*make_match(a, b_without_region)), std::nullopt);
  // Two empty parent ids are equal, yet they must not count as a common parent.
  EXPECT_EQ(relation_parent_id(*make_match(blank(a), blank(b))), std::nullopt);
  EXPECT_EQ(relation_parent_id(*make_match(a, region_of(other, "c", {0, 0, 5, 5}))), std::nullopt);
  // The parent itself paired with its own region does not qualify, because one side is a whole
  // figure.
  EXPECT_EQ(relation_parent_id(*make_match(parent, a)), std::nullopt);
}

TEST(EdgePoints, JoinTheFacingEdges) {
  struct Case {
    Box a, b;
    double fraction;
    Point start, end;
  };
  // The axis with the larger distance between centres decides which edges face each other, and the
  // fraction is applied to each box's own side. In the last case 0.75 * 10 = 7.5 is cut to 7 and
  // 0.75 * 11 = 8.25 to 8, so the line is slightly tilted.
  const Case cases[] = {
      {{0, 0, 10, 10}, {20, 0, 30, 10}, 0.5, {10, 5}, {20, 5}},
      {{20, 0, 30, 10}, {0, 0, 10, 10}, 0.5, {20, 5}, {10, 5}},
      {{0, 0, 10, 10}, {0, 30, 10, 40}, 0.5, {5, 10}, {5, 30}},
      {{0, 30, 10, 40}, {0, 0, 10, 10}, 0.5, {5, 30}, {5, 10}},
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.5, {10, 5}, {20, 25}},  // a tie joins left and right
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 0.5, {0, 5}, {10, 5}},      // coincident centres
      {{0, 0, 10, 10}, {20, 0, 30, 10}, 0.25, {10, 2}, {20, 2}},   // 2.5 cut toward zero
      {{0, 0, 10, 10}, {20, 0, 30, 11}, 0.75, {10, 7}, {20, 8}},
  };
  for (const Case& c : cases) {
    const auto [start, end] = _edge_points(c.a, c.b, c.fraction);
    EXPECT_EQ(start, c.start) << c.a << " " << c.b << " " << c.fraction;
    EXPECT_EQ(end, c.end) << c.a << " " << c.b << " " << c.fraction;
  }
}

TEST(ArrowBarbs, OpenHeadsAtBothEnds) {
  using B = std::array<Point, 4>;
  // The barbs of the end point come first, then those of the start. A width of 4 gives barbs about
  // 16 pixels long, four times the width.
  EXPECT_EQ(arrow_barbs({0, 0}, {100, 0}, 4), (B{{{87, 9}, {87, -9}, {13, -9}, {13, 9}}}));
  // Start equal to end: both heads point along angle 0 and coincide.
  EXPECT_EQ(arrow_barbs({5, 5}, {5, 5}, 4), (B{{{-8, 14}, {-8, -4}, {-8, 14}, {-8, -4}}}));
  // Width 2 keeps the shortest barb, 12 pixels; width 8 gives 32.
  EXPECT_EQ(arrow_barbs({0, 0}, {100, 0}, 2)[0], (Point{90, 7}));
  EXPECT_EQ(arrow_barbs({0, 0}, {100, 0}, 8)[0], (Point{73, 18}));
}

TEST(DoubleArrow, WhiteRimAtMost230UnderTheStroke) {
  for (int alpha : {240, 80}) {
    Canvas canvas(120, 40, {0, 0, 0, 255});
    double_arrow(canvas, {10, 20}, {110, 20}, {255, 0, 0, static_cast<std::uint8_t>(alpha)}, 4);
    const cv::Mat m = canvas.to_mat();
    // The rim follows the stroke's alpha up to the cap: 240 gives 230, while 80 stays 80. For 80
    // over black the rim alone is 80 in each channel, and the red stroke on top of it gives 135 in
    // red and 55 in green.
    const int rim = std::min(230, alpha);
    // Three rows off the centre line lies only the rim; the centre has the
    // stroke over the rim.
    const cv::Vec3b side = at(m, 60, 23);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(side[c], blend(255, 0, rim), 2) << alpha;
    const cv::Vec3b centre = at(m, 60, 20);
    EXPECT_NEAR(centre[0], blend(255, blend(255, 0, rim), alpha), 2) << alpha;
    EXPECT_NEAR(centre[1], blend(0, blend(255, 0, rim), alpha), 2) << alpha;
    EXPECT_EQ(at(m, 60, 30), cv::Vec3b(0, 0, 0));
  }
}

class Annotate : public ::testing::Test {
 protected:
  ItemPtr parent = file_unit("P", "/d/fig.png");
  cv::Mat image = cv::Mat(300, 1000, CV_8UC3, cv::Scalar(200, 200, 200));

  NumberedRelation relation(int number, Box a, Box b) {
    return {number, make_match(region_of(parent, "a" + std::to_string(number), a),
                               region_of(parent, "b" + std::to_string(number), b))};
  }
  // Outline thickness at the left edge of a box, counted along its middle row.
  static int left_edge_width(const cv::Mat& m, const Box& box, Rgb color, int alpha) {
    // The bottom left pixel serves as the background sample, so a test using this helper must
    // leave that corner undrawn.
    const cv::Vec3b bg = at(m, 0, m.rows - 1);
    int n = 0;
    const int y = (box.y1 + box.y2) / 2;
    for (int x = box.x1; x < box.x2; ++x, ++n) {
      const cv::Vec3b p = at(m, x, y);
      // The count stops at the first pixel that is not the blended outline colour, so it returns 0
      // when the edge has another colour or opacity. For relation 1 at alpha 80 the red channel is
      // 209 against a background of 200, still well outside the tolerance.
      if (std::abs(p[0] - blend(color[0], bg[0], alpha)) > 2 || std::abs(p[2] - blend(color[2], bg[2], alpha)) > 2) break;
    }
    return n;
  }
};

TEST_F(Annotate, DrawsBoxesLabelsAndArrowInTheRelationsColour) {
  const Box a{100, 100, 200, 200}, b{500, 120, 600, 220};
  const std::vector<NumberedRelation> relations{relation(3, a, b)};
  // The copy shows that drawing goes to a new picture and leaves the caller's pixels alone.
  const cv::Mat before = image.clone();
  const cv::Mat out = annotate_relations(image, relations);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
  ASSERT_EQ(out.size(), image.size());
  const Rgb color = relation_color(3);
  expect_near_color(at(out, 150, 100), color, "top edge of A");
  expect_near_color(at(out, 560, 220), color, "bottom edge of B: row y2 is inside");
  expect_near_color(at(out, 560, 217), color, "bottom edge of B: 4 rows up");
  EXPECT_EQ(at(out, 560, 221), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(at(out, 560, 216), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(left_edge_width(out, a, color, 255), 4);
  EXPECT_EQ(at(out, 150, 150), cv::Vec3b(200, 200, 200));
  // The plate sits 20 pixels (5 x base) above the box, filled at alpha 220.
  int plate = 0;
  for (int y = 78; y < 100; ++y)
    for (int x = 100; x < 125; ++x) {
      const cv::Vec3b p = at(out, x, y);
      if (std::abs(p[0] - blend(color[0], 200, 220)) <= 2 && std::abs(p[1] - blend(color[1], 200, 220)) <= 2) ++plate;
    }
  // Asks for a minimum count, not a full rectangle, so pixels of other colours within the searched
  // area do no harm.
  EXPECT_GT(plate, 20);
  // The arrow runs between the facing edges' middles, (200, 150) to (500, 170).
  expect_near_color(at(out, 350, 160), color, "arrow");
}

TEST_F(Annotate, SelectionWidensOneAndFadesTheOthers) {
  const Box a1{100, 100, 200, 200}, b1{300, 100, 400, 200}, a2{600, 100, 700, 200}, b2{800, 100, 900, 200};
  const std::vector<NumberedRelation> relations{relation(1, a1, b1), relation(2, a2, b2)};
  const cv::Mat selected = annotate_relations(image, relations, 2);
  EXPECT_EQ(left_edge_width(selected, a2, relation_color(2), 255), 8);
  EXPECT_EQ(left_edge_width(selected, a1, relation_color(1), 80), 4);
  // A selected number that no relation carries still counts as a selection: both relations are
  // faded and neither is widened.
  const cv::Mat none_matches = annotate_relations(image, relations, 7);
  EXPECT_EQ(left_edge_width(none_matches, a1, relation_color(1), 80), 4);
  EXPECT_EQ(left_edge_width(none_matches, a2, relation_color(2), 80), 4);
}

TEST_F(Annotate, LineWidthFollowsTheImageWidth) {
  // Width 5 at 1100 pixels doubles to 10 at 2200. In proportion, 500 pixels would give only about
  // 2, so the 4 there is a lower limit.
  for (auto [width, base] : {std::pair{500, 4}, {1100, 5}, {2200, 10}}) {
    const cv::Mat wide(300, width, CV_8UC3, cv::Scalar(200, 200, 200));
    const Box a{40, 100, 140, 200}, b{300, 100, 400, 200};
    const cv::Mat out = annotate_relations(wide, std::vector<NumberedRelation>{relation(1, a, b)});
    EXPECT_EQ(left_edge_width(out, a, relation_color(1), 255), base) << width;
  }
}

TEST_F(Annotate, RelationsWithoutUsableRegionsAreSkipped) {
  const ItemPtr whole_side = parent;
  const std::vector<NumberedRelation> relations{
      {1, make_match(region_of(parent, "a", {10, 10, 50, 50}), whole_side)},       // side b has no region
      relation(2, {300, 100, 200, 200}, {500, 100, 600, 200}),                     // inverted
      relation(3, {300, 100, 300, 200}, {500, 100, 600, 200}),                     // empty
  };
  // One unusable side drops the whole relation: the second and third have a valid box b, and even
  // that must leave no mark. A maximum difference of 0 means that no pixel changed.
  const cv::Mat out = annotate_relations(image, relations);
  EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(annotate_relations(image, {}), image, cv::NORM_INF), 0);
}

TEST_F(Annotate, ALabelWithoutRoomAboveSitsAtTheTop) {
  // With a base width of 4 the plate would start 20 pixels above the box, at y = -15.
  const Box a{100, 5, 200, 100}, b{500, 5, 600, 100};
  const cv::Mat out = annotate_relations(image, std::vector<NumberedRelation>{relation(1, a, b)});
  // Placed at y = 0 rather than 15 pixels above the image, the plate shows
  // in the rows above the box's top edge.
  const Rgb color = relation_color(1);
  int plate_rows = 0;
  // Column 98 lies just left of the box, so its outline cannot be mistaken for the plate. The
  // expected red is 226 against a background of 200.
  for (int y = 0; y < 5; ++y)
    if (std::abs(at(out, 98, y)[0] - blend(color[0], 200, 220)) <= 2) ++plate_rows;
  EXPECT_GE(plate_rows, 3);
}

}  // namespace
}  // namespace korvel::visualization
