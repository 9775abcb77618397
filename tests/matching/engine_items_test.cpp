// Analysis items, pair admission, and verified crops.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/crops.hpp"
#include "korvel/matching/engine/items.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

using testing::make_texture;
using testing::UnitFields;
using testing::unit_of;

// Checks how scan inputs are expanded into analysis items, which pairs of items may be compared,
// and how a matched box becomes a unit of its own. One synthetic figure and panels cut from it
// supply the lineage that these rules depend on. Panel proposal and internal candidates are
// stubbed where calls are counted, while admission and cropping run on the real functions. Box
// coordinates are local to the unit being cropped, whereas the resulting regions are in the
// coordinates of the top-level figure.
struct Figure {
  // Must stay declared before whole, because members are initialised in declaration order and
  // whole is built from these pixels.
  cv::Mat rgb = make_texture(cv::Size(100, 100), 11);
  ItemPtr whole = unit_of(rgb, UnitFields{"fig", "/nowhere/fig.png", {}, {}, {}, PixelSize{100, 100}});
  ItemPtr panel(int k, const Box& box) const { return testing::panel_of(whole, rgb, box, k); }
};

TEST(EngineItems, AnalysisItemsAndInternalCandidates) {
  Figure fig;
  const ItemPtr p1 = fig.panel(1, {0, 0, 50, 50}), p2 = fig.panel(2, {50, 0, 100, 50}), p3 = fig.panel(3, {0, 50, 50, 100});
  const ItemPtr child = fig.panel(9, {0, 0, 20, 20});  // an input that is already a panel
  std::vector<std::string> panelled, internal_asked;
  EngineServices services = default_services();
  // Logs each unit asked for panels, so the test can show that the input which is already a panel
  // is not split again.
  services.propose_panels = [&](const ImageItem& item) {
    panelled.push_back(item.id());
    return item.id() == "fig" ? std::vector<ItemPtr>{p1, p2, p3} : std::vector<ItemPtr>{};
  };
  services.propose_internal_candidates = [&](const ImageItem& item, Mode mode) {
    internal_asked.push_back(item.id() + ":" + std::string(wording::mode_word(mode)));
    return std::vector<InternalCandidate>{InternalCandidate{p1, p2, 0.3, "same-image-self-geometry"}};
  };
  // The word local without high precision resolves to balanced, which is the mode the internal
  // stage has to receive below.
  EngineState state(0.72, 200, "local", false, true, true, true, services);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> reports;
  const ProgressFn progress = [&](std::string_view p, std::int64_t d, std::int64_t t) {
    reports.emplace_back(std::string(p), d, t);
  };
  const AnalysisItems out = analysis_items(state, {fig.whole, child}, &progress);
  // Inputs keep their order at the front and the proposed panels are appended after them.
  EXPECT_EQ(out.items, (std::vector<ItemPtr>{fig.whole, child, p1, p2, p3}));
  EXPECT_EQ(panelled, std::vector<std::string>{"fig"});
  // Both inputs are searched for internal candidates, including the one that is a panel, but the
  // newly proposed panels are not.
  EXPECT_EQ(internal_asked, (std::vector<std::string>{"fig:balanced", "fig-panel-9:balanced"}));
  // The stub returns the same pair for each of the two inputs; the list keeps both copies.
  EXPECT_EQ(out.internal_candidates.size(), 2u);
  const std::string phase(kPhaseAnalysis);
  EXPECT_EQ(reports, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                         {phase, 0, 2}, {phase, 1, 2}, {phase, 2, 2}}));

  // Internal checking off: panels still proposed, no internal candidates.
  EngineState cross_only(0.72, 200, "accuracy", true, false, true, true, services);
  panelled.clear();
  internal_asked.clear();
  const AnalysisItems cross = analysis_items(cross_only, {fig.whole}, nullptr);
  EXPECT_EQ(cross.items.size(), 4u);
  EXPECT_TRUE(cross.internal_candidates.empty());
  EXPECT_TRUE(internal_asked.empty());
  // An empty input list.
  reports.clear();
  EXPECT_TRUE(analysis_items(state, {}, &progress).items.empty());
  // Just the opening report remains, as there is no unit to advance it.
  EXPECT_EQ(reports.size(), 1u);
}

TEST(EngineItems, PairAdmissionTable) {
  Figure fig;
  const ItemPtr p1 = fig.panel(1, {0, 0, 50, 50}), p3 = fig.panel(3, {0, 50, 50, 100});
  // Uses the same pixels under another source path, so the table shows that lineage and not image
  // content decides the relation.
  const ItemPtr elsewhere = unit_of(fig.rgb, UnitFields{"other", "/nowhere/other.png", {}, {}, {}, {}});
  struct Row {
    ItemPtr first, second;
    bool internal, cross, allowed;
  };
  const std::vector<Row> table = {
      {fig.whole, p1, true, true, false},   // parent and child
      {p1, p3, true, false, true},          // internal relation, internal on
      {p1, p3, false, true, false},         // internal relation, internal off
      {p1, elsewhere, false, true, true},   // cross relation, cross on
      {p1, elsewhere, true, false, false},  // cross relation, cross off
  };
  for (const Row& row : table) {
    // The switches are given at construction, so each row needs its own state.
    EngineState state(0.72, 200, "accuracy", true, row.internal, row.cross, true);
    EXPECT_EQ(pair_allowed(state, *row.first, *row.second), row.allowed)
        << row.first->id() << " / " << row.second->id() << " internal " << row.internal << " cross " << row.cross;
  }
  // The child comes first here, while the first table row passes the parent first; the relation is
  // recognised in both.
  EXPECT_TRUE(parent_child(*p1, *fig.whole));
  EXPECT_FALSE(parent_child(*p1, *p3));
}

TEST(EngineCrops, RefineKeepsTheUnitFromNinetyTwoPercent) {
  const ItemPtr u = testing::item_of(make_texture(cv::Size(100, 100), 12), "u");
  // The unit covers 10000 pixels: 96 x 96 = 9216 and 92 x 100 = 9200 keep it, so the limit is
  // inclusive, while 95 x 96 = 9120 gives a crop. The box starting at -20 counts as 120 x 100 =
  // 12000.
  const std::vector<std::pair<Box, bool>> table = {
      {{0, 0, 96, 96}, true},    {{0, 0, 92, 100}, true},    {{0, 0, 95, 96}, false},
      {{-20, 0, 100, 100}, true},  // unclamped area counts
      {{200, 200, 260, 260}, true},  // empty once clamped: the unit itself
      {{50, 50, 50, 80}, true},
  };
  for (const auto& [box, same] : table) {
    // Compares pointers: keeping the unit means returning the very same object, not an equal copy.
    const ItemPtr refined = refine(u, box, 1);
    EXPECT_EQ(refined == u, same) << box;
  }
  // Called directly, crop_item throws for a box wholly outside the unit, whereas refine falls back
  // to the unit for such a box.
  EXPECT_THROW(crop_item(*u, Box{120, 0, 140, 50}, 1), std::invalid_argument);
}

TEST(EngineCrops, CropCarriesLineageRegionAndPixels) {
  const cv::Mat rgb = make_texture(cv::Size(100, 100), 13);
  const ItemPtr top = testing::item_of(rgb, "top");
  // The box reaches past two edges and is clamped: -5 becomes 0 and 120 becomes 100, leaving 50 x
  // 90 pixels. The last argument ends up in the id and the display name.
  const ItemPtr crop = crop_item(*top, Box{-5, 10, 50, 120}, 7);
  EXPECT_EQ(crop->id(), "top-verified-7");
  EXPECT_EQ(crop->region(), (Box{0, 10, 50, 100}));
  EXPECT_EQ(crop->parent_id(), "top");
  EXPECT_EQ(crop->source_size(), (PixelSize{100, 100}));
  EXPECT_EQ(crop->display_name(), "top · 验证区域 7 (0,10)–(50,100)");
  const cv::Mat pixels = input::open_image(*crop);
  // Comparing colour images gives a mask with several channels, which countNonZero does not
  // accept, so both sides are first reshaped to one channel.
  EXPECT_EQ(cv::countNonZero(pixels.reshape(1) != rgb(cv::Rect(0, 10, 50, 90)).clone().reshape(1)), 0);

  // A panel: region shifted by the panel's origin, the figure stays the parent.
  const cv::Mat big = make_texture(cv::Size(800, 800), 14);
  const ItemPtr figure = unit_of(big, UnitFields{"fig", "/nowhere/fig.png", 2, {}, {}, PixelSize{800, 800}});
  const ItemPtr panel = testing::panel_of(figure, big, Box{200, 300, 600, 700}, 1);
  const ItemPtr part = crop_item(*panel, Box{10, 20, 110, 220}, 3);
  // The panel starts at (200, 300), so x runs from 200 + 10 to 200 + 110 and y from 300 + 20 to
  // 300 + 220.
  EXPECT_EQ(part->region(), (Box{210, 320, 310, 520}));
  EXPECT_EQ(part->id(), "fig-panel-1-verified-3");
  EXPECT_EQ(part->display_name(), "fig-panel-1 · 验证区域 3 (210,320)–(310,520)");
  EXPECT_EQ(part->parent_id(), "fig");
  EXPECT_EQ(part->page(), 2);
  EXPECT_EQ(part->source_size(), (PixelSize{800, 800}));
  // A crop of a crop names the same top-level unit.
  const ItemPtr inner = crop_item(*part, Box{5, 5, 50, 50}, 4);
  EXPECT_EQ(inner->parent_id(), "fig");
  // The offsets add up through both levels: 210 + 5 = 215 and 320 + 5 = 325, still measured in the
  // figure.
  EXPECT_EQ(inner->region(), (Box{215, 325, 260, 370}));
  // The box covers 100 x 200 of 400 x 400 pixels, 12.5 percent, so refine makes a crop and must
  // place it exactly where crop_item does.
  const ItemPtr refined = refine(panel, Box{10, 20, 110, 220}, 3);
  EXPECT_EQ(refined->region(), part->region());
}

}  // namespace
}  // namespace korvel::matching::engine
