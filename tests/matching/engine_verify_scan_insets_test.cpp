// Whole scans with the real neighbours: zoomed insets, figures that share only
// labels, axes or emptiness, and repeated scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/matching/engine.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::testing {
namespace {

using matching::DuplicateEngine;

// Share of `inner` that lies inside `outer`.
double covered(const Box& outer, const Box& inner) {
  // Both extents are clamped at zero, otherwise two boxes apart on both axes would multiply two
  // negative lengths into a positive overlap. With equal heights, an outer span of 0..100 and an
  // inner span of 50..150 give 0.5.
  const double w = std::max(0, std::min(outer.x2, inner.x2) - std::max(outer.x1, inner.x1));
  const double h = std::max(0, std::min(outer.y2, inner.y2) - std::max(outer.y1, inner.y1));
  // Dividing by the inner area alone means a much larger outer box does not lower the result, as
  // it would with an intersection over union. The inner box must have a non-zero area.
  return w * h / double(inner.area());
}

// ---- Zoomed insets ------------------------------------------------------------------

TEST(ScanInsets, ZoomedInsetOfNestedRegionsIsAnInsetRelationForReview) {
  const ZoomInsetScene zoom = make_zoom_inset(11);
  const ItemPtr figure = item_of(zoom.figure, "z", "/nowhere/z.png");
  // Panel 1 takes in the box of panel 2, so the two units are nested. The same picture scanned as
  // one whole unit is reported through feature geometry instead, as a test below shows.
  const ItemPtr parent = panel_of(figure, zoom.figure, Box{0, 0, 900, 600}, 1);
  const ItemPtr inset = panel_of(figure, zoom.figure, zoom.placed, 2);
  const auto insets = with_method(scan_units({parent, inset}), wording::Method::kInsetGeometry);
  ASSERT_EQ(insets.size(), 1u);
  const Match& m = insets[0];
  EXPECT_EQ(m.risk(), "待复核");
  EXPECT_EQ(m.transformation(), "局部区域与放大插图对应");
  // A prefix check leaves whatever follows 1200 in the id open.
  EXPECT_TRUE(m.a->id().starts_with("z-panel-1-verified-1200")) << m.a->id();
  // The sides are not sorted here: the enlarged source must come first and the placed inset
  // second.
  EXPECT_GT(box_iou(*m.a->region(), zoom.source), 0.6) << *m.a->region();
  EXPECT_GT(box_iou(*m.b->region(), zoom.placed), 0.6) << *m.b->region();
  EXPECT_TRUE(m.explanation.ends_with("像素对应已通过严格复核。此关系可能属于正常局部放大展示，不直接认定不当复制；请核对图注。"))
      << m.explanation;
}

TEST(ScanInsets, ThreeTimesZoomedInsetOfNestedRegions) {
  cv::Mat figure = make_texture({900, 600}, 31);
  // The source is 100 x 70, so three times its size is 300 x 210, exactly the extent of the placed
  // box below.
  const Box source{80, 60, 180, 130};
  cv::Mat inset;
  cv::resize(figure(cv::Rect(80, 60, 100, 70)), inset, {300, 210}, 0, 0, cv::INTER_CUBIC);
  const Box placed{560, 350, 860, 560};
  // A white margin of 2 pixels surrounds the inset, hence 300 + 4 by 210 + 4. The rectangle is
  // filled, so it has to be drawn before the inset is copied in or it would erase it.
  cv::rectangle(figure, cv::Rect(placed.x1 - 2, placed.y1 - 2, 304, 214), cv::Scalar(255, 255, 255), cv::FILLED);
  inset.copyTo(figure(cv::Rect(placed.x1, placed.y1, 300, 210)));
  const ItemPtr unit = item_of(figure, "z3", "/nowhere/z3.png");
  const auto insets = with_method(
      scan_units({panel_of(unit, figure, Box{0, 0, 900, 600}, 1), panel_of(unit, figure, placed, 2)}),
      wording::Method::kInsetGeometry);
  ASSERT_EQ(insets.size(), 1u);
  EXPECT_GT(box_iou(*insets[0].a->region(), source), 0.5) << *insets[0].a->region();
}

TEST(ScanInsets, ZoomedInsetInsideOneWholeFigureIsFoundAsAnInternalCopy) {
  const ZoomInsetScene zoom = make_zoom_inset(11);
  const auto geometric = with_method(scan_units({item_of(zoom.figure, "z")}), wording::Method::kFeatureGeometry);
  ASSERT_EQ(geometric.size(), 1u);
  EXPECT_EQ(geometric[0].transformation(), "单图内部 affine 几何复用");
  std::vector<Box> regions = {*geometric[0].a->region(), *geometric[0].b->region()};
  // Sorting makes the checks independent of which side the engine lists first; the source box is
  // expected to sort ahead of the placed one.
  std::sort(regions.begin(), regions.end());
  // The share inside the known box is tested, so a verified region smaller than the copied area
  // still passes, while one that spills over by a fifth or more fails.
  EXPECT_GT(covered(zoom.source, regions[0]), 0.8) << regions[0];
  EXPECT_GT(covered(zoom.placed, regions[1]), 0.8) << regions[1];
}

// ---- Nothing to report -----------------------------------------------------------------

cv::Mat labelled(std::uint64_t seed) {
  // The seed changes the texture alone; both texts and the arrow land on the same pixels for every
  // seed.
  cv::Mat t = make_texture({320, 240}, seed);
  cv::putText(t, "A", {10, 30}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 0, 0), 2, cv::LINE_8);
  cv::putText(t, "Ctrl 10um", {150, 225}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 0), 2, cv::LINE_8);
  cv::arrowedLine(t, {250, 40}, {200, 90}, cv::Scalar(255, 255, 255), 3, cv::LINE_8);
  return t;
}

cv::Mat plot(std::uint64_t seed) {
  cv::Mat p(240, 320, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::line(p, {40, 200}, {300, 200}, cv::Scalar(0, 0, 0), 2);
  cv::line(p, {40, 200}, {40, 20}, cv::Scalar(0, 0, 0), 2);
  // Ticks fall at x = 40, 92, 144, 196, 248 and 300, so the last one meets the end of the axis.
  for (int k = 0; k <= 5; ++k) {
    cv::line(p, {40 + 52 * k, 200}, {40 + 52 * k, 206}, cv::Scalar(0, 0, 0), 1);
    cv::putText(p, std::to_string(k * 10), {34 + 52 * k, 222}, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 0, 0), 1);
  }
  cv::RNG rng(seed);
  cv::Point last(40, 150);
  // The curve has a point every 10 pixels, with y in 40..189, which keeps its points above the
  // axis at 200.
  for (int x = 50; x < 300; x += 10) {
    const cv::Point next(x, rng.uniform(40, 190));
    cv::line(p, last, next, cv::Scalar(200, 30, 30), 2);
    last = next;
  }
  return p;
}

TEST(ScanNothing, UnrelatedLabelledAxesAndBlankFiguresGiveNoMatch) {
  struct Case {
    const char* name;
    cv::Mat first;
    cv::Mat second;
  };
  const std::vector<Case> cases = {
      {"unrelated textures", make_texture({320, 240}, 101), make_texture({320, 240}, 303)},
      {"same labels and arrow", labelled(51), labelled(52)},
      {"same axes and ticks", plot(61), plot(62)},
      {"blank", cv::Mat(240, 320, CV_8UC3, cv::Scalar(255, 255, 255)),
       cv::Mat(240, 320, CV_8UC3, cv::Scalar(250, 250, 250))},
      {"unrelated multi-panel figures", make_multipanel_figure(8, false).rgb, make_multipanel_figure(9, false).rgb},
  };
  for (const Case& c : cases) {
    // Internal checks are on by default, so an empty result also rules out copies reported inside
    // either figure.
    const auto matches = scan_units({item_of(c.first, "one"), item_of(c.second, "two")});
    EXPECT_TRUE(matches.empty()) << c.name << ": " << (matches.empty() ? "" : matches[0].explanation);
  }
}

// ---- Determinism ------------------------------------------------------------------------

TEST(ScanDeterminism, TwoRunsGiveTheSameMatchesInTheSameOrder) {
  const MultiPanelFigure figure = make_multipanel_figure(7, true);
  const cv::Mat source = make_texture({320, 240}, 101);
  cv::Mat turned;
  cv::rotate(source, turned, cv::ROTATE_90_CLOCKWISE);
  const std::vector<ItemPtr> items = {item_of(figure.rgb, "fig"), item_of(source, "fig-a"), item_of(turned, "fig-b")};
  DuplicateEngine engine;
  const auto first = engine.scan(items);
  const auto second = engine.scan(items);  // from the caches the first run filled
  const auto fresh = DuplicateEngine().scan(items);  // a new engine starts cold
  // Two empty lists would compare equal and prove nothing about order, so the scan must report
  // something first.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, fresh);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].as_dict(), fresh[i].as_dict());
}

}  // namespace
}  // namespace korvel::testing
