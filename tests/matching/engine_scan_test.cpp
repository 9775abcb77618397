// End-to-end scans with the real stages on generated figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/matching/engine.hpp"
#include "korvel/matching/engine/state.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::matching {
namespace {

// Scans a generated multi-panel figure together with a 1 x 1 picture and a 500 x 2 strip, twice on
// one engine: first without a callback, then with one. Both runs must give the same matches. The
// callback's records then show the order of the phases and that verification ran to its full
// count, and the second run's matches and the engine's review items are checked last.
TEST(EngineScan, TinyUnitsDoNotEndTheScanAndACallbackChangesNothing) {
  const testing::MultiPanelFigure figure = testing::make_multipanel_figure(5);
  const ItemPtr fig = testing::item_of(figure.rgb, "fig");
  const ItemPtr dot = testing::item_of(cv::Mat(1, 1, CV_8UC3, cv::Scalar(9, 9, 9)), "dot");
  const ItemPtr strip = testing::item_of(testing::make_texture(cv::Size(500, 2), 6), "strip");
  const std::vector<ItemPtr> items = {fig, dot, strip};

  DuplicateEngine engine;
  const std::vector<Match> quiet = engine.scan(items);
  std::vector<std::string> phases;
  std::int64_t last_done = -1, last_total = -1;
  const std::vector<Match> reported = engine.scan(items, [&](std::string_view p, std::int64_t d, std::int64_t t) {
    // A phase may report many times, so a name is stored when it differs from the last one. A
    // phase resumed after another would appear twice and break the comparison below.
    if (phases.empty() || phases.back() != p) phases.emplace_back(p);
    if (p == engine::kPhaseVerify) {
      last_done = d;
      last_total = t;
    }
  });
  EXPECT_EQ(quiet, reported);
  const std::vector<std::string> expected = {
      std::string(engine::kPhaseAnalysis), std::string(engine::kPhaseFeatures), std::string(engine::kPhaseIndex),
      std::string(engine::kPhaseCounting), std::string(engine::kPhaseVerify), std::string(engine::kPhaseSmallRegions),
      std::string(engine::kPhaseClosing)};
  EXPECT_EQ(phases, expected);
  EXPECT_EQ(last_done, last_total);
  // The tiny units never take part in a match.
  for (const Match& m : reported) {
    EXPECT_NE(m.a, dot);
    EXPECT_NE(m.b, strip);
  }
  // Panel 4 repeats panel 1 shifted: found as a geometric copy between the two panels.
  const auto inside = [](const ItemPtr& unit, const Box& panel) {
    // Bounds are inclusive, so a crop that fills its whole panel still counts as inside.
    const Box r = unit->region().value_or(Box{});
    return r.x1 >= panel.x1 && r.y1 >= panel.y1 && r.x2 <= panel.x2 && r.y2 <= panel.y2;
  };
  const bool copy_found = std::any_of(reported.begin(), reported.end(), [&](const Match& m) {
    return m.evidence.method() == wording::Method::kFeatureGeometry &&
           ((inside(m.a, figure.panels[0]) && inside(m.b, figure.panels[3])) ||
            (inside(m.b, figure.panels[0]) && inside(m.a, figure.panels[3])));
  });
  EXPECT_TRUE(copy_found);
  // The review items are the analysis items: the inputs first, then their panels.
  const std::vector<ItemPtr>& review = engine.field_review_items();
  // Fatal on failure, because std::equal below reads items.size() elements from review.
  ASSERT_GT(review.size(), items.size());
  EXPECT_TRUE(std::equal(items.begin(), items.end(), review.begin()));
}

}  // namespace
}  // namespace korvel::matching
