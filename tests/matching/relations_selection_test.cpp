/*
 * Checks how a limited number of candidate pairs is chosen for geometry verification. Small
 * hand-made candidates go through the selection, and the tests read back their names to see which
 * survived and in what order. Duplicates of an unordered pair are reduced to the best one first;
 * when more remain than the budget allows, places are shared between pairs inside one figure and
 * pairs across sources, and sources not used yet are preferred. The result is ordered by
 * descending score.
 */
#include "korvel/matching/relations_selection.hpp"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::matching;
using namespace korvel::matching::relations;

namespace {

// The selection accepts this local type, so it depends on the fields of a candidate rather than on
// one fixed class. The name is there for the expectations to identify candidates.
struct Cand {
  ItemPtr a;
  ItemPtr b;
  double coarse_score;
  std::string reason;
  std::string name;
};

ItemPtr image(const std::string& name) {
  return std::make_shared<const ImageItem>(ImageItem(name, "/data/" + name + ".png", name + ".png"));
}
// Panels of one figure share its source path and parent id, which makes a pair of them internal.
// Their boxes never overlap: panel 1 spans x 10 to 15, panel 2 spans 20 to 25.
ItemPtr panel_of(const std::string& figure, int n) {
  return std::make_shared<const ImageItem>(ImageItemFields{figure + "-panel-" + std::to_string(n), "/data/" + figure + ".png",
                                                           "p", std::nullopt, nullptr, figure, Box{n * 10, 0, n * 10 + 5, 5},
                                                           std::nullopt});
}

std::vector<std::string> names(const std::vector<Cand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

}  // namespace

TEST(CandidateKeys, IdIsTheThirdElement) {
  const auto u = std::make_shared<const ImageItem>(
      ImageItemFields{"id7", "/d/a.png", "a", 0, nullptr, std::string(""), std::nullopt, std::nullopt});
  const CandidateItemKey key = _candidate_item_key(*u);
  EXPECT_EQ(key.page, 0);
  EXPECT_EQ(key.id, "id7");
  EXPECT_EQ(key.parent_id, "");
  EXPECT_FALSE(key.region);
  // An item without a page gets -1, which keeps it apart from the real page 0 above.
  EXPECT_EQ(_candidate_item_key(*image("x")).page, -1);
  const auto x = image("x"), y = image("y");
  // The pair key ignores the order of the sides; without that, (x, y) and (y, x) would each take a
  // place in the budget.
  EXPECT_EQ(_candidate_pair_key(*x, *y), _candidate_pair_key(*y, *x));
}

TEST(SelectGeometryCandidates, BudgetsBestPerPairAndOrder) {
  const auto x = image("x"), y = image("y"), z = image("z");
  EXPECT_TRUE(_select_geometry_candidates(std::vector<Cand>{{x, y, 0.5, "r", "c"}}, 0).empty());
  EXPECT_TRUE(_select_geometry_candidates(std::vector<Cand>{{x, y, 0.5, "r", "c"}}, -5).empty());
  EXPECT_TRUE(_select_geometry_candidates(std::vector<Cand>{}, 10).empty());

  // (X, Y) at 0.4 and (Y, X) at 0.7: only the stronger stays.
  EXPECT_EQ(names(_select_geometry_candidates(std::vector<Cand>{{x, y, 0.4, "r", "weak"}, {y, x, 0.7, "r", "strong"}}, 5)),
            (std::vector<std::string>{"strong"}));
  // Equal scores: the reason that sorts first; equal reasons: the earlier one.
  EXPECT_EQ(names(_select_geometry_candidates(std::vector<Cand>{{x, y, 0.5, "zeta", "late"}, {y, x, 0.5, "alpha", "early"}}, 5)),
            (std::vector<std::string>{"early"}));
  // With score and reason both equal, input order decides, so the result stays deterministic.
  EXPECT_EQ(names(_select_geometry_candidates(std::vector<Cand>{{x, y, 0.5, "r", "first"}, {y, x, 0.5, "r", "second"}}, 5)),
            (std::vector<std::string>{"first"}));
  // Within the budget: the whole list by descending score.
  EXPECT_EQ(names(_select_geometry_candidates(
                std::vector<Cand>{{x, y, 0.2, "r", "c1"}, {y, z, 0.9, "r", "c2"}, {x, z, 0.5, "r", "c3"}}, 3)),
            (std::vector<std::string>{"c2", "c3", "c1"}));
}

TEST(SelectGeometryCandidates, SpreadsOverSourcesAndReservesShares) {
  const auto p = image("p"), q = image("q"), r = image("r"), s = image("s"), t = image("t");
  // Cross only: C2 shares P with C1 and is passed over.
  EXPECT_EQ(names(_select_geometry_candidates(
                std::vector<Cand>{{p, q, 0.9, "r", "C1"}, {p, r, 0.8, "r", "C2"}, {s, t, 0.7, "r", "C3"}}, 2)),
            (std::vector<std::string>{"C1", "C3"}));

  const auto f1 = panel_of("fig", 1), f2 = panel_of("fig", 2), f3 = panel_of("fig", 3);
  // Both internal candidates score below both cross ones, so an internal candidate can only be
  // chosen ahead of a cross one through its reserved share.
  const std::vector<Cand> mixed = {{p, q, 0.95, "r", "cross1"},
                                   {f1, f2, 0.6, "r", "internal1"},
                                   {s, t, 0.9, "r", "cross2"},
                                   {f2, f3, 0.5, "r", "internal2"}};
  // Budget 1: the top internal candidate alone, though a cross one scores higher.
  EXPECT_EQ(names(_select_geometry_candidates(mixed, 1)), (std::vector<std::string>{"internal1"}));
  // Budget 2: the top of each share, in rank order; budget 3: the best remaining joins.
  EXPECT_EQ(names(_select_geometry_candidates(mixed, 2)), (std::vector<std::string>{"cross1", "internal1"}));
  // One place is reserved for each share, and the third goes to cross2 at 0.9 rather than
  // internal2 at 0.5. Sorting by score then puts cross2 ahead of internal1.
  EXPECT_EQ(names(_select_geometry_candidates(mixed, 3)), (std::vector<std::string>{"cross1", "cross2", "internal1"}));
}

TEST(SelectGeometryCandidates, FullBudgetReservesAQuarterForEachShare) {
  std::vector<Cand> list;
  // Every candidate has a figure or images of its own, so the preference for unused sources cannot
  // affect the counts. Internal scores end just below 0.12, while cross scores start at 0.5.
  for (int k = 0; k < 200; ++k)
    list.push_back({panel_of("f" + std::to_string(k), 1), panel_of("f" + std::to_string(k), 2), 0.1 + k * 1e-4, "r",
                    "i" + std::to_string(k)});
  for (int k = 0; k < 300; ++k)
    list.push_back({image("a" + std::to_string(k)), image("b" + std::to_string(k)), 0.5 + k * 1e-4, "r",
                    "c" + std::to_string(k)});
  // The 500 candidates exceed the budget of 360. A quarter, 90, goes to internal pairs, and the
  // other 270 places are filled from the 300 cross pairs.
  const auto chosen = _select_geometry_candidates(list, kGeometryVerificationBudget);
  ASSERT_EQ(chosen.size(), 360u);
  int internal = 0;
  for (const auto& c : chosen) internal += c.name[0] == 'i';
  EXPECT_EQ(internal, 90);  // the reserve; every cross candidate outranks the rest of the internal ones
  for (std::size_t k = 1; k < chosen.size(); ++k) EXPECT_GE(chosen[k - 1].coarse_score, chosen[k].coarse_score);
}
