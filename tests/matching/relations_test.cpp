/*
 * Checks how matches between image regions are related by source: box overlap measures, sortable
 * item keys, the test for one internal group, and the filter that drops matches of a source with
 * itself. Small helpers build shared, immutable items and matches, and the tables of cases feed
 * them to the functions under test. The tests move from single boxes to items and then to whole
 * matches, so a failure in an early test can explain one further down. Only the internal group
 * test writes to disk.
 */
#include "korvel/matching/relations_internal.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "support/temp_dir.hpp"

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::relations;

namespace {

ItemPtr unit(std::string id, std::filesystem::path source, std::optional<int> page = std::nullopt,
             std::optional<std::string> parent = std::nullopt, std::optional<Box> region = std::nullopt,
             std::optional<PixelSize> size = std::nullopt) {
  return std::make_shared<const ImageItem>(ImageItemFields{std::move(id), std::move(source), "name", page, nullptr,
                                                           std::move(parent), region, size});
}

// The id is made from the parent and the top-left corner alone, so {0, 0, 100, 100} and {0, 0,
// 100, 45} of parent "fig" both become "fig-panel-0-0". Tests that need distinct ids must vary
// that corner.
ItemPtr panel(const std::string& parent, Box region, std::filesystem::path source = "/data/fig.png") {
  return unit(parent + "-panel-" + std::to_string(region.x1) + "-" + std::to_string(region.y1), source,
              std::nullopt, parent, region);
}

// Grade, transformation, evidence and explanation are the same for every match, so comparing two
// of them turns on the items and the score.
Match match(ItemPtr a, ItemPtr b, double score = 0.8) {
  Evidence e(0.9, 0.9, 0.9, 0.9, 0.5, 0.3, 0.5, 0.3);
  e.cycle_error = 1.0;
  return Match{std::move(a), std::move(b), score, wording::RiskGrade::kHigh,
               wording::Transformation::geometry("affine", false, false), e, "说明"};
}

}  // namespace

TEST(RegionMeasures, OverlapsAndCentres) {
  struct Case {
    std::optional<Box> first, second;
    double iou, over_smaller;
  };
  // In the third case the boxes share 5 x 10 = 50 pixels: the union is 100 + 100 - 50 = 150 and
  // the smaller box has 100. In the fourth the inner box of 4 pixels lies wholly inside 100, which
  // gives 0.04 and 1.0.
  const std::vector<Case> cases = {
      {std::nullopt, Box{0, 0, 10, 10}, 0.0, 0.0},
      {Box{0, 0, 10, 10}, Box{10, 0, 20, 10}, 0.0, 0.0},  // touching edges
      {Box{0, 0, 10, 10}, Box{5, 0, 15, 10}, 50.0 / 150.0, 0.5},
      {Box{0, 0, 10, 10}, Box{2, 2, 4, 4}, 0.04, 1.0},
      {Box{3, 3, 3, 3}, Box{3, 3, 3, 3}, 0.0, 0.0},       // zero area, denominator 1
      {Box{5, 5, 0, 0}, Box{0, 0, 10, 10}, 0.0, 0.0},     // inverted box has area 0
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(_region_iou(c.first, c.second), c.iou);
    EXPECT_DOUBLE_EQ(_intersection_over_smaller(c.first, c.second), c.over_smaller);
  }
  // Centres keep their halves: (1 + 4) / 2 = 2.5 and (2 + 7) / 2 = 4.5.
  EXPECT_EQ(_box_center(Box{1, 2, 4, 7}), std::make_pair(2.5, 4.5));
  EXPECT_EQ(_box_center(Box{0, 0, 3, 3}), std::make_pair(1.5, 1.5));
  EXPECT_FALSE(_box_center(std::nullopt));
}

TEST(ProvenanceKeys, AbsentValuesAndRoots) {
  // Page 0 and an empty parent are both present values, easily confused with absent ones; the key
  // must keep the 0.
  const auto u = unit("id1", "/d/a.png", 0, std::string(""));
  const ItemKey key = _relation_item_key(*u);
  EXPECT_EQ(key.page, 0);
  EXPECT_EQ(key.parent_id, "");
  EXPECT_FALSE(key.region);
  // An absent page becomes -1, which keeps it apart from page 0.
  EXPECT_EQ(_relation_item_key(*unit("id1", "/d/a.png")).page, -1);
  EXPECT_EQ(_relation_provenance(*u).root_id, "id1");  // empty parent counts as none
  EXPECT_EQ(_relation_provenance(*panel("root", {0, 0, 5, 5})).root_id, "root");
  // An absent region sorts before every box; the id is the last element.
  EXPECT_LT(_relation_item_key(*unit("z", "/d/a.png")), _relation_item_key(*unit("a", "/d/a.png", std::nullopt, std::nullopt, Box{0, 0, 1, 1})));
  EXPECT_LT(_relation_item_key(*unit("a", "/d/a.png")), _relation_item_key(*unit("b", "/d/a.png")));
}

TEST(InternalGroup, FilesPagesAndDocumentFigures) {
  korvel::testing::TempDir dir;
  const auto png = dir.write("fig.png", std::string("x"));
  std::filesystem::create_symlink(png, dir.path() / "alias.png");
  // This path is never written; only its name is used.
  const auto pdf = dir.path() / "paper.pdf";

  EXPECT_TRUE(_same_internal_group(*panel("f", {0, 0, 5, 5}, png), *panel("f", {5, 5, 9, 9}, png)));
  EXPECT_TRUE(_same_internal_group(*unit("f", png), *unit("g", dir.path() / "alias.png")));  // resolves to one file
  EXPECT_FALSE(_same_internal_group(*unit("t1", "/d/s.tif", 1), *unit("t2", "/d/s.tif", 2)));
  // Even with equal ids, a numbered page and an absent page are different groups.
  EXPECT_FALSE(_same_internal_group(*unit("t1", "/d/s.tif", 1), *unit("t1", "/d/s.tif")));
  EXPECT_FALSE(_same_internal_group(*unit("x", "/d/a.png"), *unit("y", "/d/b.png")));
  // Two figures on one PDF page stay apart because each is its own root; the panels below share
  // the root "img1" and belong together.
  EXPECT_FALSE(_same_internal_group(*unit("img1", pdf, 3), *unit("img2", pdf, 3)));
  EXPECT_TRUE(_same_internal_group(*unit("p1", pdf, 3, std::string("img1"), Box{0, 0, 4, 4}),
                                   *unit("p2", pdf, 3, std::string("img1"), Box{4, 4, 8, 8})));
  EXPECT_TRUE(_same_internal_group(*unit("img1", "/d/Paper.DOCX"), *unit("p", "/d/Paper.DOCX", std::nullopt, std::string("img1"))));
  // Under the Windows rules letter case and separators do not matter.
  EXPECT_TRUE(_same_internal_group(*unit("x", "C:\\Data\\Fig.PNG"), *unit("y", "c:/data/fig.png"), nullptr,
                                   korvel::util::PathStyle::Windows));
  // Paths that cannot be resolved (missing, or a name too long for the file system)
  // are compared as given, without an error.
  PathResolutionMemo memo;
  EXPECT_FALSE(_same_internal_group(*unit("x", "/nowhere/a.png"), *unit("y", "/nowhere/b.png"), &memo));
  const korvel::testing::TempDir scratch;
  // One character more than the longest allowed name makes the path impossible to resolve.
  const std::string too_long =
      (scratch.path() / std::string(korvel::testing::name_max(scratch.path()) + 1, 'x')).string();
  EXPECT_FALSE(_same_internal_group(*unit("x", too_long + "/a.png"), *unit("y", too_long + "/b.png"), &memo));
  // The "." component must drop out although nothing can be resolved.
  EXPECT_TRUE(_same_internal_group(*unit("x", too_long + "/a.png"), *unit("y", too_long + "/./a.png"), &memo));
}

TEST(SameSourceOverlap, RulesInOrder) {
  const auto whole = unit("fig", "/data/fig.png");
  const auto box = [](Box b) { return panel("fig", b); };
  struct Case {
    Match m;
    bool overlap;
  };
  // The first pair has equal boxes but different files. The whole figure has no region, yet it
  // overlaps its panel. In the fourth case 7 x 10 of 100 pixels are shared, so 0.7 decides while
  // the IoU is only 70 / 10030. The fifth reaches 5000 / 15000 and 0.5, below both limits.
  const std::vector<Case> cases = {
      {match(unit("x", "/d/a.png", std::nullopt, std::nullopt, Box{0, 0, 9, 9}),
             unit("y", "/d/b.png", std::nullopt, std::nullopt, Box{0, 0, 9, 9})), false},
      {match(whole, box({0, 0, 50, 50})), true},
      {match(box({0, 0, 100, 100}), box({0, 0, 100, 45})), true},   // IoU exactly 0.45
      {match(box({0, 0, 100, 100}), box({93, 0, 103, 10})), true},  // over-smaller exactly 0.7
      {match(box({0, 0, 100, 100}), box({50, 0, 150, 100})), false},
      {match(box({0, 0, 10, 10}), box({20, 20, 30, 30})), false},
  };
  std::vector<Match> all;
  for (const auto& c : cases) {
    EXPECT_EQ(_is_same_source_overlap(c.m), c.overlap);
    all.push_back(c.m);
  }
  // The filter keeps the matches that are no overlap, in input order: cases 0, 4 and 5.
  const auto kept = filter_same_source_overlaps(all);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], all[0]);
  EXPECT_EQ(kept[1], all[4]);
  EXPECT_EQ(kept[2], all[5]);
  EXPECT_TRUE(filter_same_source_overlaps({}).empty());
}
