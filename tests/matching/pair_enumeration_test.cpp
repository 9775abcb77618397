/*
 * Checks how a list of items is cut into consecutive spans, limited by item count and estimated
 * memory, and how pairs are then drawn span by span. The spans change only the order in which
 * pairs arrive: each pair keeps the ordinal it has in plain row-major order. The expected spans
 * and positions are worked out from the default limits, and other span sizes are tried as well.
 */
#include "korvel/matching/pair_enumeration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>

using namespace korvel;
using namespace korvel::matching::pair_enumeration;

namespace {

// Each call makes a new shared item, so comparing pointers later identifies the item itself, not
// merely equal fields.
ItemPtr unit(std::string id, std::filesystem::path source, std::optional<int> page = std::nullopt,
             std::optional<std::string> parent = std::nullopt, std::optional<Box> region = std::nullopt,
             std::optional<PixelSize> size = std::nullopt) {
  return std::make_shared<const ImageItem>(ImageItemFields{std::move(id), std::move(source), "name", page, nullptr,
                                                           std::move(parent), region, size});
}

}  // namespace

TEST(PairBlocks, SpansByCountAndMemory) {
  const auto units = [](int n, std::optional<PixelSize> size) {
    std::vector<ItemPtr> items;
    for (int k = 0; k < n; ++k) items.push_back(unit("u" + std::to_string(k), "/d/x.png", std::nullopt, std::nullopt, std::nullopt, size));
    return items;
  };
  EXPECT_TRUE(_pair_blocks({}).empty());
  EXPECT_EQ(_pair_blocks(units(1, std::nullopt)), (std::vector<Span>{{0, 1}}));
  EXPECT_EQ(_pair_blocks(units(12, std::nullopt)), (std::vector<Span>{{0, 12}}));
  EXPECT_EQ(_pair_blocks(units(14, std::nullopt)), (std::vector<Span>{{0, 12}, {12, 14}}));
  // At ten per pixel, the rate the region estimates below show, each item counts 10,000,000: five
  // fit and a sixth, at 60,000,000, does not.
  EXPECT_EQ(_pair_blocks(units(12, PixelSize{1000, 1000})), (std::vector<Span>{{0, 5}, {5, 10}, {10, 12}}));

  auto five_and_small = units(5, PixelSize{1000, 1000});
  // Adds 57 * 57 * 10 = 32,490 to 50,000,000 and still fits, so the limit lies a little above five
  // large items.
  five_and_small.push_back(unit("s", "/d/x.png", std::nullopt, std::nullopt, std::nullopt, PixelSize{57, 57}));
  EXPECT_EQ(_pair_blocks(five_and_small), (std::vector<Span>{{0, 6}}));

  auto big_first = units(2, std::nullopt);
  big_first.insert(big_first.begin(), unit("big", "/d/x.png", std::nullopt, std::nullopt, std::nullopt, PixelSize{3000, 2000}));
  // The first item alone reaches 60,000,000. An item over the limit still gets a span of its own,
  // so none is dropped.
  EXPECT_EQ(_pair_blocks(big_first), (std::vector<Span>{{0, 1}, {1, 3}}));

  // A region's extent wins over the size; degenerate regions count as width 1.
  EXPECT_EQ(_unit_estimate(*unit("r", "/d/x.png", std::nullopt, std::nullopt, Box{0, 0, 10, 20}, PixelSize{4000, 4000})), 2000);
  // The region has no width, so the estimate is 1 * 20 * 10 = 200.
  EXPECT_EQ(_unit_estimate(*unit("r", "/d/x.png", std::nullopt, std::nullopt, Box{5, 0, 5, 20})), 200);
  EXPECT_EQ(_unit_estimate(*unit("r", "/d/x.png")), 512 * 512 * 10);
  EXPECT_EQ(_pair_blocks(units(3, std::nullopt), 1), (std::vector<Span>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(BlockedPairs, EveryPairOnceWithItsOrdinal) {
  std::vector<ItemPtr> items;
  for (int k = 0; k < 14; ++k) items.push_back(unit("u" + std::to_string(k), "/d/x.png"));
  std::vector<PairTriple> triples;
  auto pairs = _blocked_pairs(items);
  while (auto t = pairs.next()) triples.push_back(*t);
  // Fourteen items give 14 * 13 / 2 = 91 pairs. The assertion guards the fixed indexes that
  // follow.
  ASSERT_EQ(triples.size(), 91u);
  EXPECT_EQ(triples[0].ordinal, 0);
  EXPECT_EQ(triples[10].ordinal, 10);
  EXPECT_EQ(triples[10].j, 11u);
  // Row 0 has 13 pairs, ordinals 0 to 12, although only 11 of them have been drawn so far.
  EXPECT_EQ(triples[11].ordinal, 13);  // (1, 2) follows the first span's row 0
  EXPECT_EQ(triples[11].i, 1u);
  EXPECT_EQ(triples[66].ordinal, 11);  // (0, 12): only after all 66 pairs of the first span
  EXPECT_EQ(triples[67].ordinal, 12);
  EXPECT_EQ(triples.back().ordinal, 90);
  // The last pair, (12, 13), lies within the second span, after the 66 pairs of the first and the
  // 24 across both.
  EXPECT_EQ(triples.back().first, items[12]);
  EXPECT_EQ(triples.back().second, items[13]);

  // From one item per span to a single span for all 14, the set of ordinals must stay the same.
  for (int block : {1, 2, 5, 12, 100}) {
    std::set<std::int64_t> ordinals;
    auto seq = _blocked_pairs(items, block);
    while (auto t = seq.next()) {
      EXPECT_LT(t->i, t->j);
      EXPECT_EQ(t->ordinal, _pair_ordinal(t->i, t->j, 14));
      ordinals.insert(t->ordinal);
    }
    EXPECT_EQ(ordinals.size(), 91u) << block;
    EXPECT_EQ(*ordinals.rbegin(), 90);
  }

  std::vector<ItemPtr> four(items.begin(), items.begin() + 4);
  std::vector<std::array<std::int64_t, 3>> seen;
  auto seq = _blocked_pairs(four);
  while (auto t = seq.next()) seen.push_back({t->ordinal, std::int64_t(t->i), std::int64_t(t->j)});
  // Four items fit in one span, so arrival order and ordinal order coincide.
  EXPECT_EQ(seen, (std::vector<std::array<std::int64_t, 3>>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 2}, {4, 1, 3}, {5, 2, 3}}));
  std::vector<ItemPtr> none;
  EXPECT_FALSE(_blocked_pairs(none).next());
}
