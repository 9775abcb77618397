/*
 * Checks how originals and relations get the numbers that a reader sees, such as 图001 and R001. An
 * index is built once from the task's units and its matches: units are numbered first, then
 * originals that turn up only in matches, and relations take their position in the match list.
 * Originals are compared by a key of resolved path, page and id, so a panel shares the number of
 * its figure, whereas relations are told apart by record identity. The last test covers the box
 * that locates a match within an image.
 */
#include "korvel/evidence_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "support/document_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"
#include "visualization/fixtures.hpp"

namespace korvel {
namespace {

using testing::file_unit;
using testing::make_match;
using testing::MatchSpec;
using testing::region_of;

// Two image units, three originals, M1 listed twice.
struct WorkedExample {
  ItemPtr u1 = file_unit("A", "/data/fig1.png");
  ItemPtr u2 = file_unit("B", "/data/paper.pdf", 3);
  ItemPtr fig2 = file_unit("C", "/data/fig2.png");
  ItemPtr panel = region_of(u1, "A-p1", {0, 0, 10, 10});
  ItemPtr crop = region_of(fig2, "C-c1", {5, 5, 20, 20});
  MatchPtr m1 = make_match(panel, fig2);
  MatchPtr m2 = make_match(u2, crop);
  std::vector<MatchPtr> matches{m1, m2, m1};
  EvidenceIndex index{std::vector<ItemPtr>{u1, u2}, matches};
};

TEST(EvidenceIndex, NumbersOriginalsByFirstAppearanceAndRelationsByPosition) {
  WorkedExample ex;
  const auto& entries = ex.index.entries();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<ItemPtr> representatives;
  for (const auto& [key, item] : entries) representatives.push_back(item);
  EXPECT_EQ(representatives[0], ex.u1);
  EXPECT_EQ(representatives[1], ex.u2);
  EXPECT_EQ(representatives[2], ex.fig2);
  // The panel is not an entry itself; its parent id leads to u1. The crop reaches fig2 in the same
  // way.
  EXPECT_EQ(ex.index.image_label(*ex.panel), "图001");
  EXPECT_EQ(ex.index.image_label(*ex.u2), "图002");
  EXPECT_EQ(ex.index.image_label(*ex.crop), "图003");
  // m1 stands at positions 1 and 3 and keeps both numbers, while its label uses the first.
  EXPECT_EQ(ex.index.relation_numbers(*ex.m1), (std::vector<int>{1, 3}));
  EXPECT_EQ(ex.index.relation_numbers(*ex.m2), (std::vector<int>{2}));
  EXPECT_EQ(ex.index.relation_label(*ex.m1), "R001");
  EXPECT_EQ(ex.index.relation_label(ex.m2), "R002");
}

TEST(EvidenceIndex, NumberedHandsOutSuccessiveNumbersPerRecordAndFailsPastThem) {
  WorkedExample ex;
  // The subset is in a different order from the index. Numbers still come from the original
  // positions, so m2 gets 2, and the two uses of m1 get 1 and then 3.
  const std::vector<MatchPtr> subset{ex.m2, ex.m1, ex.m1};
  const auto numbered = ex.index.numbered(subset);
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[0], (NumberedRelation{2, ex.m2}));
  EXPECT_EQ(numbered[1], (NumberedRelation{1, ex.m1}));
  EXPECT_EQ(numbered[2], (NumberedRelation{3, ex.m1}));

  // m1 has only two numbers, so a third request must fail instead of handing one out twice.
  EXPECT_THROW(ex.index.numbered(std::vector<MatchPtr>{ex.m1, ex.m1, ex.m1}), RelationIndexError);
  // An equal copy is a different record.
  const auto copy = std::make_shared<const Match>(*ex.m2);
  EXPECT_THROW(ex.index.numbered(std::vector<MatchPtr>{copy}), RelationIndexError);
  // The single-label lookup signals an unknown record with std::out_of_range, not with the
  // RelationIndexError that numbered uses. Callers must not expect the same type from both.
  EXPECT_THROW(ex.index.relation_label(*copy), std::out_of_range);
  EXPECT_THROW(ex.index.image_label(*file_unit("Z", "/data/other.png")), MissingKeyError);
}

TEST(EvidenceIndex, EmptyIndexAndSummaryCountsCopyCandidatesOnly) {
  const EvidenceIndex empty(std::vector<ItemPtr>{}, std::vector<MatchPtr>{});
  EXPECT_EQ(empty.entries().size(), 0u);
  EXPECT_TRUE(empty.numbered(std::vector<MatchPtr>{}).empty());
  EXPECT_EQ(empty.summary(std::vector<MatchPtr>{}), 0);

  const ItemPtr a = file_unit("a", "/d/a.png"), b = file_unit("b", "/d/b.png");
  const MatchPtr copy1 = make_match(a, b), copy2 = make_match(b, a);
  const MatchPtr review = make_match(a, b, testing::review_spec());
  // A method outside the known ones still counts as a copy candidate; of the matches here, only
  // the review is left out.
  const MatchPtr other_case = make_match(a, b, MatchSpec().with_method(korvel::wording::Method::kOther));
  const std::vector<MatchPtr> all{copy1, copy2, review, other_case};
  const EvidenceIndex index(std::vector<ItemPtr>{}, all);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{copy1, copy2, review}), 2);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{review}), 0);
  // The summary counts list positions, not distinct records, so the same match listed twice gives
  // 2.
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{copy1, copy1}), 2);
  EXPECT_EQ(index.summary(std::vector<MatchPtr>{other_case}), 1);
}

TEST(EvidenceIndex, APanelMetFirstRepresentsItsOriginalAndSharesItsNumber) {
  const ItemPtr whole = file_unit("W", "/d/fig.png");
  const ItemPtr panel = region_of(whole, "W-p2", {10, 10, 50, 50});
  const ItemPtr other = file_unit("O", "/d/other.png");
  const std::vector<MatchPtr> matches{make_match(panel, other), make_match(whole, other)};
  // Without units, the first match decides: its side a is the panel, which then stands for the
  // whole figure. The figure itself, met later, adds no entry.
  const EvidenceIndex without_items(std::vector<ItemPtr>{}, matches);
  ASSERT_EQ(without_items.entries().size(), 2u);
  EXPECT_EQ(without_items.entries().begin()->second, panel);
  EXPECT_EQ(without_items.image_label(*whole), "图001");
  EXPECT_EQ(without_items.image_label(*panel), "图001");

  // With the task's units, an image in no match is numbered too and shifts the others.
  const ItemPtr lonely = file_unit("L", "/d/lonely.png");
  // Units come before matches, so the whole figure is now met first and represents the original in
  // place of the panel.
  const EvidenceIndex with_items(std::vector<ItemPtr>{lonely, whole, other}, matches);
  EXPECT_EQ(with_items.image_label(*lonely), "图001");
  EXPECT_EQ(with_items.image_label(*panel), "图002");
  EXPECT_EQ(with_items.entries().begin()[1].second, whole);
}

TEST(EvidenceIndex, PagesFramesAndEmbeddedImagesAreDistinctOriginals) {
  const std::vector<ItemPtr> items{
      file_unit("x1", "/d/paper.pdf", 1), file_unit("x2", "/d/paper.pdf", 1),  // two images of one page
      file_unit("r2", "/d/paper.pdf", 2),                                      // another page
      file_unit("f1", "/d/stack.tif", 1),  file_unit("f2", "/d/stack.tif", 2),  // two frames
      file_unit("n", "/d/paper.pdf"),  // an absent page equals only an absent page
  };
  // No matches are given, so the entries come from the units alone. Six entries for six items
  // means that none were merged.
  const EvidenceIndex index(items, std::vector<MatchPtr>{});
  EXPECT_EQ(index.entries().size(), items.size());
}

// Three digits are a minimum width, not a limit: 7 is padded to 007, while 1234 is printed in
// full.
TEST(EvidenceIndex, LabelsKeepEveryDigitBeyondThree) {
  EXPECT_EQ(image_label_text(7), "图007");
  EXPECT_EQ(image_label_text(123), "图123");
  EXPECT_EQ(relation_label_text(12), "R012");
  EXPECT_EQ(relation_label_text(1234), "R1234");
  std::vector<ItemPtr> items;
  // A thousand separate files are needed to reach the first label with four digits through the
  // index itself.
  for (int i = 1; i <= 1000; ++i) items.push_back(file_unit("u" + std::to_string(i), "/d/f" + std::to_string(i) + ".png"));
  const EvidenceIndex index(items, std::vector<MatchPtr>{});
  EXPECT_EQ(index.image_label(*items.back()), "图1000");
}

TEST(SourceKey, ResolvesThePathAndTakesTheParentId) {
  testing::TempDir dir;
  const auto file = dir.write("real/fig.png", std::string("x"));
  // The link gives the file a second path. If paths were compared as written, one picture would be
  // numbered as two originals.
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const ItemPtr through_link = file_unit("id1", (dir.path() / "link" / "." / "fig.png").string());
  // The folder "sub" is never created, so the path must be reduced without requiring each part of
  // it to exist.
  const ItemPtr dotted = file_unit("id1", (dir.path() / "real" / "sub" / ".." / "fig.png").string());
  const OriginalKey key = source_key(*through_link);
  EXPECT_EQ(key.path, std::filesystem::canonical(file).string());
  EXPECT_EQ(source_key(*dotted), key);
  EXPECT_EQ(key.id, "id1");
  EXPECT_FALSE(key.page.has_value());

  // A relative path is made absolute against the working folder; a missing
  // tail stays as written.
  const OriginalKey relative = source_key(*file_unit("r", "missing/fig.png"));
  EXPECT_EQ(relative.path, (std::filesystem::current_path() / "missing/fig.png").string());

  // A panel's key takes the parent's id, not its own, and therefore equals the key of the whole
  // image.
  const ItemPtr panel = region_of(through_link, "panel-7", {0, 0, 1, 1});
  EXPECT_EQ(source_key(*panel), key);
  // An empty parent id counts as no parent, so the item's own id is used. Otherwise, items with an
  // empty parent in the same file and page would merge into one original.
  const ItemPtr empty_parent = std::make_shared<const ImageItem>(
      panel->with([](ImageItemFields& f) { f.parent_id = std::string(); }));
  EXPECT_EQ(source_key(*empty_parent).id, "panel-7");
}

TEST(LocalizationBox, RegionsPairsAndTheWholeImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ItemPtr whole = file_unit("w", "/d/w.png");
  const ItemPtr panel = region_of(whole, "p", {10, 20, 110, 220});
  const ItemPtr full_region = region_of(whole, "f", {0, 0, 1000, 800});
  // Each row is x and y on side a, then x and y on side b, as fractions of the image. Three usable
  // pairs are the fewest that give a box.
  const std::vector<std::array<double, 4>> good{{0.125, 0.25, 0.9, 0.9}, {0.5, 0.5, 0.1, 0.1}, {0.25, 0.75, 0.5, 0.5}};
  struct Case {
    const char* name;
    ItemPtr item;
    std::vector<std::array<double, 4>> pairs;
    int side;
    Box expected;
  };
  // The fallback when no box can be derived: the whole image of 1000 by 800.
  const Box all{0, 0, 1000, 800};
  // In the worked example x runs from 0.125 to 0.5, giving 125 to 500, and y from 0.25 to 0.75 of
  // 800, giving 200 to 600. A bad value on either side discards the whole pair: the 1.0 and the
  // -0.1 belong to side b, yet side a loses the pair too. The low edge is rounded down and the
  // high edge up, so x = 500.5 gives a box one pixel wide, while exactly 500 gives zero width and
  // falls back to the whole image.
  const std::vector<Case> cases{
      {"worked example", whole, good, 0, {125, 200, 500, 600}},
      {"side b", whole, good, 1, {100, 80, 900, 720}},
      {"a region wins", panel, good, 0, {10, 20, 110, 220}},
      {"a whole-image region acts as none", full_region, good, 0, {125, 200, 500, 600}},
      {"two pairs", whole, {good[0], good[1]}, 0, all},
      {"a 1.0 leaves two", whole, {good[0], good[1], {0.3, 0.3, 1.0, 0.3}}, 0, all},
      {"a NaN leaves two", whole, {good[0], good[1], {0.3, nan, 0.3, 0.3}}, 0, all},
      {"a negative leaves two", whole, {good[0], good[1], {0.3, 0.3, -0.1, 0.3}}, 0, all},
      {"x on a pixel boundary", whole, {{0.5, 0.1, 0, 0}, {0.5, 0.5, 0, 0}, {0.5, 0.9, 0, 0}}, 0, all},
      {"x inside one pixel", whole, {{0.5005, 0.1, 0, 0}, {0.5005, 0.5, 0, 0}, {0.5005, 0.9, 0, 0}}, 0,
       {500, 80, 501, 720}},
  };
  for (const Case& c : cases) {
    // The same item stands on both sides, so the side number affects only which half of each pair
    // is read.
    const MatchPtr match = make_match(c.item, c.item, MatchSpec().with_pairs(c.pairs));
    EXPECT_EQ(localization_box(*c.item, *match, c.side, {1000, 800}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvel
