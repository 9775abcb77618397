// The scan driver through scripted stages: order, progress, budget, queue,
// gathering, closing and the per-scan reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "korvel/matching/engine.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/engine/state.hpp"
#include "support/scenes.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

using testing::item_of;
using testing::make_texture;

using Report = std::tuple<std::string, std::int64_t, std::int64_t>;

// Runs scan against a table of stage functions whose costly stages are replaced by stubs, so each
// test sees just the driver's own decisions. A Script hands its lambdas to an EngineState, scan
// calls them, and they write what they were given back into the Script. The tests then compare
// that record, the progress reports and the returned matches with exact expectations. Units are
// told apart by address, so tests keep the shared pointers alive while they compare. The
// constructor and budget tests need no stubs.
ItemPtr unit(const std::string& id, std::uint64_t seed = 1, cv::Size size = cv::Size(40, 30)) {
  return item_of(make_texture(size, seed), id);
}

// Everything but the inlier ratio and the last value is fixed, so matches built here differ in
// rank through the ratio a test passes.
Evidence metrics(double inlier_ratio, double weakest = 0.5) {
  return Evidence(0.5, 0.5, 0.5, 0.5, inlier_ratio, 0.3, 0.5, weakest);
}

// The 0.8 score, grade and transformation are the same for every match, which leaves the units and
// the inlier ratio as the sole differences a sort can act on.
Match match_of(const ItemPtr& a, const ItemPtr& b, double inlier_ratio = 0.5) {
  return Match{a, b, 0.8, wording::RiskGrade::kHigh, wording::Transformation::geometry("affine", false, false),
               metrics(inlier_ratio), "e"};
}

// Services with every stage scripted; the tests change what they need.
struct Script {
  // Holds raw addresses in call order and orientation, so (b, a) is not equal to (a, b) when a
  // test compares the list.
  std::vector<std::pair<const ImageItem*, const ImageItem*>> verified;
  std::vector<CandidatePair> retrieved;
  // Starts at -1 because 0 is a real budget: a single unit must produce 0, and that has to differ
  // from retrieval not being called.
  std::int64_t retrieval_budget = -1;
  int retrieval_calls = 0;
  std::vector<Match> gathered;  // results as the small-region stage sees them
  bool small_region_ran = false;
  // Left empty, it makes each verification return no matches; a test sets it to return matches or
  // to touch the state.
  std::function<std::vector<Match>(EngineState&, const CandidatePair&)> on_verify;

  // The lambdas capture this, so the Script must outlive every state built from the table and must
  // not be moved or copied in its place. Stages that are not replaced keep their default
  // implementation.
  EngineServices services() {
    EngineServices s = default_services();
    s.propose_panels = [](const ImageItem&) { return std::vector<ItemPtr>{}; };
    s.propose_internal_candidates = [](const ImageItem&, matching::Mode) {
      return std::vector<InternalCandidate>{};
    };
    // Returns the same scripted list on every call, whatever units, mode or predicate come in, so
    // admission of the pairs is left to the driver.
    s.retrieve_candidates = [this](const std::vector<ItemPtr>&, matching::Mode, std::int64_t budget,
                                   const PairPredicate&, const ProgressFn&, std::size_t, const std::stop_token&) {
      ++retrieval_calls;
      retrieval_budget = budget;
      return retrieved;
    };
    s.verify_candidate = [this](EngineState& state, const CandidatePair& c) {
      verified.emplace_back(c.a.get(), c.b.get());
      return on_verify ? on_verify(state, c) : std::vector<Match>{};
    };
    // Takes a copy at the moment of the call and leaves results unchanged, so gathered shows the
    // order before the final sort.
    s.small_region_pass = [this](EngineState&, const std::vector<ItemPtr>&, std::vector<Match>& results,
                                 const ProgressFn*) {
      small_region_ran = true;
      gathered = results;
    };
    s.colour_recall = [](EngineState&, const std::vector<ItemPtr>&) { return std::vector<CandidatePair>{}; };
    return s;
  }
};

// The last true selects comprehensive scanning, in which pairs that retrieval did not name are
// queued too; tests of the budgeted selection build their state by hand.
EngineState state_with(Script& script, bool internal = true, bool cross = true) {
  return EngineState(0.72, 200, "accuracy", true, internal, cross, true, script.services());
}

TEST(EngineModes, CanonicalModeTable) {
  // Of the words listed with both flag values, just local changes with the precision flag:
  // accuracy with it, balanced without. The requested word is kept beside the resolved mode and
  // must survive the mapping.
  const std::vector<std::tuple<std::string, bool, Mode>> table = {
      {"accuracy", true, Mode::kAccuracy}, {"accuracy", false, Mode::kAccuracy}, {"article", false, Mode::kAccuracy},
      {"cross", false, Mode::kAccuracy},   {"balanced", true, Mode::kBalanced},  {"local", true, Mode::kAccuracy},
      {"local", false, Mode::kBalanced},
  };
  for (const auto& [word, precise, expected] : table) {
    const DuplicateEngine engine(0.72, 200, word, precise);
    EXPECT_EQ(engine.mode(), expected) << word;
    EXPECT_EQ(wording::requested_mode_word(engine.requested_mode()), word);
  }
  // Words are matched exactly: a capital letter, a trailing space and an empty word are each
  // refused with the same message.
  for (const std::string bad : {"Local", "article ", "", "fast"}) {
    try {
      DuplicateEngine engine(0.72, 200, bad);
      // Reached when the constructor did not throw; without it an accepted bad word would pass
      // unnoticed.
      FAIL() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "mode must be accuracy, balanced, article, cross or local");
    }
  }
}

TEST(EngineModes, ConstructorKeepsItsSettings) {
  DuplicateEngine defaults;
  EXPECT_EQ(defaults.threshold(), 0.72);
  EXPECT_EQ(defaults.max_results(), 200);
  EXPECT_EQ(defaults.mode(), Mode::kAccuracy);
  EXPECT_TRUE(defaults.internal() && defaults.cross() && defaults.comprehensive() && defaults.high_precision());
  // A negative result limit is clamped, so -5 becomes 0 instead of being refused, and the
  // precision flag of false turns local into balanced.
  DuplicateEngine local(0.6, -5, "local", false, false, true, false);
  EXPECT_EQ(local.max_results(), 0);
  EXPECT_EQ(local.requested_mode(), wording::RequestedMode::kLocal);
  EXPECT_EQ(local.mode(), Mode::kBalanced);
  EXPECT_FALSE(local.internal());
  EXPECT_FALSE(local.comprehensive());
}

// Up to 20 units the budget equals the number of pairs, n(n-1)/2, for example 20 * 19 / 2 = 190.
// At 30 and 50 units there would be 435 and 1225 pairs, but the budget stays at 360.
TEST(EngineBudget, PairBudgetTable) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
      {0, 0}, {1, 0}, {2, 1}, {3, 3}, {5, 10}, {9, 36}, {10, 45}, {20, 190}, {30, 360}, {50, 360}};
  for (const auto& [n, budget] : table) EXPECT_EQ(pair_budget(n), budget) << n;
}

// The stub proposes no panels, so the analysis items are just the inputs: 2 units give 1 pair and
// 9 give 36. The second scan reuses the state and must compute its budget afresh.
TEST(EngineDriver, RetrievalGetsTheBudgetOfTheAnalysisItems) {
  Script script;
  EngineState state = state_with(script);
  scan(state, {unit("a"), unit("b")});
  EXPECT_EQ(script.retrieval_budget, 1);
  std::vector<ItemPtr> nine;
  for (int k = 0; k < 9; ++k) nine.push_back(unit("u" + std::to_string(k)));
  scan(state, nine);
  EXPECT_EQ(script.retrieval_budget, 36);
}

// Seven entries are expected: two retrieved, one internal, then four of the six unit pairs in
// index order. The pair a, b is left out of the last group because the retrieved (b, a) already
// covers it, so repeats are recognised regardless of orientation.
TEST(EngineDriver, QueueRunsCandidatesThenInternalThenEveryOtherPairOnce) {
  const ItemPtr a = unit("a", 1), b = unit("b", 2), c = unit("c", 3), d = unit("d", 4);
  const ItemPtr x1 = unit("a-internal-1", 5), x2 = unit("a-internal-2", 6);
  Script script;
  // The second candidate is given back to front on purpose; it must reach verification as given.
  script.retrieved = {CandidatePair{c, d, 0.9, 1.0, 1.0, "r"}, CandidatePair{b, a, 0.8, 1.0, 1.0, "r"}};
  // Replacing one stage in the copied table is enough, since the other lambdas still record into
  // script. It must be done before the state is built from the table.
  EngineServices services = script.services();
  services.propose_internal_candidates = [&](const ImageItem& item, Mode mode) {
    EXPECT_EQ(mode, Mode::kAccuracy);
    if (item.id() != "a") return std::vector<InternalCandidate>{};
    return std::vector<InternalCandidate>{InternalCandidate{x1, x2, 0.4, "same-image-self-geometry"}};
  };
  EngineState state(0.72, 200, "accuracy", true, true, true, true, services);
  std::vector<Report> reports;
  scan(state, {a, b, c, d}, [&](std::string_view p, std::int64_t done, std::int64_t total) {
    reports.emplace_back(std::string(p), done, total);
  });
  using P = std::pair<const ImageItem*, const ImageItem*>;
  const std::vector<P> expected = {{c.get(), d.get()}, {b.get(), a.get()}, {x1.get(), x2.get()},
                                   {a.get(), c.get()}, {a.get(), d.get()}, {b.get(), c.get()},
                                   {b.get(), d.get()}};
  EXPECT_EQ(script.verified, expected);
  // The verification total counts exactly the entries the queue ran.
  const auto verify_reports = std::count_if(reports.begin(), reports.end(),
                                            [](const Report& r) { return std::get<0>(r) == kPhaseVerify; });
  // One opening report at zero plus one for each of the seven entries makes eight.
  EXPECT_EQ(verify_reports, 8);
  EXPECT_EQ(reports.back(), Report(std::string(kPhaseClosing), 0, 0));
}

// The two units compare equal by value, yet each has its own pairs. If the queue recognised
// repeats by value or id, (twin, b) would be taken for the retrieved (a, b) and never be verified.
TEST(EngineDriver, EqualButDistinctUnitsAreDifferentUnits) {
  const ItemPtr a = unit("same", 1), twin = unit("same", 1), b = unit("b", 2);
  ASSERT_EQ(*a, *twin);
  Script script;
  script.retrieved = {CandidatePair{a, b, 0.9, 1.0, 1.0, "r"}};
  EngineState state = state_with(script);
  scan(state, {a, twin, b});
  using P = std::pair<const ImageItem*, const ImageItem*>;
  const std::vector<P> expected = {{a.get(), b.get()}, {a.get(), twin.get()}, {twin.get(), b.get()}};
  EXPECT_EQ(script.verified, expected);
}

// The comprehensive pass would meet the refused pair again when it fills in the remaining pairs,
// so the refusal has to hold there as well as for retrieved candidates. Each panel is still
// compared with the unrelated unit, as cross checking is on.
TEST(EngineDriver, RefusedCandidateIsNeitherVerifiedNorRecalled) {
  // Two panels of one image with internal checking off: the pair is refused.
  const cv::Mat figure = make_texture(cv::Size(120, 60), 3);
  const ItemPtr whole = item_of(figure, "fig", "/nowhere/fig.png");
  testing::UnitFields left{"fig-panel-1", "/nowhere/fig.png", {}, "fig", Box{0, 0, 60, 60}, PixelSize{120, 60}};
  testing::UnitFields right{"fig-panel-2", "/nowhere/fig.png", {}, "fig", Box{60, 0, 120, 60}, PixelSize{120, 60}};
  const ItemPtr p1 = testing::unit_of(figure(cv::Rect(0, 0, 60, 60)), left);
  const ItemPtr p2 = testing::unit_of(figure(cv::Rect(60, 0, 60, 60)), right);
  const ItemPtr other = unit("other", 9);
  Script script;
  script.retrieved = {CandidatePair{p1, p2, 0.9, 1.0, 1.0, "r"}};
  EngineState state = state_with(script, /*internal=*/false, /*cross=*/true);
  scan(state, {p1, p2, other});
  using P = std::pair<const ImageItem*, const ImageItem*>;
  const std::vector<P> expected = {{p1.get(), other.get()}, {p2.get(), other.get()}};
  EXPECT_EQ(script.verified, expected);
  // The small-region stage is skipped altogether when internal checking is off.
  EXPECT_FALSE(script.small_region_ran);
  EXPECT_TRUE(state.field_review_items.empty());
  (void)whole;
}

TEST(EngineDriver, GatheringFollowsPairOrderNotBlockOrder) {
  // 13 units make two spans: (0, 12) comes after (1, 2) in the queue but before
  // it in pair order.
  std::vector<ItemPtr> units;
  for (int k = 0; k < 13; ++k) units.push_back(unit("u" + std::to_string(k + 10), k + 1));
  Script script;
  script.on_verify = [&](EngineState&, const CandidatePair& c) {
    if ((c.a == units[1] && c.b == units[2]) || (c.a == units[0] && c.b == units[12]))
      return std::vector<Match>{match_of(c.a, c.b)};
    return std::vector<Match>{};
  };
  EngineState state = state_with(script);
  scan(state, units);
  // Gives the index of a pair in the verification record, or the record's length if it is absent.
  // Orientation matters, so the lower unit has to be passed first.
  const auto pos = [&](const ImageItem* x, const ImageItem* y) {
    return std::find(script.verified.begin(), script.verified.end(), std::make_pair(x, y)) - script.verified.begin();
  };
  // Guards the test itself: if the queue already ran in pair order, the gathering checks below
  // would pass without any reordering.
  ASSERT_LT(pos(units[1].get(), units[2].get()), pos(units[0].get(), units[12].get()));
  ASSERT_EQ(script.gathered.size(), 2u);
  // (0, 12) sorts before (1, 2) because the first index decides, although its match was produced
  // later.
  EXPECT_EQ(script.gathered[0].b, units[12]);
  EXPECT_EQ(script.gathered[1].a, units[1]);
  EXPECT_EQ(script.verified.size(), 78u);  // every pair of 13 once
  // A count of 78 alone could hide one repeated pair and one gap; 78 distinct entries rule that
  // out.
  EXPECT_EQ(std::set(script.verified.begin(), script.verified.end()).size(), 78u);
}

TEST(EngineDriver, ExactProgressSequence) {
  const ItemPtr a = unit("a", 1), b = unit("b", 2);
  Script script;
  EngineServices services = script.services();
  // The real small-region stage, finding no copies.
  services.small_region_pass = default_services().small_region_pass;
  // The real stage then runs over both units without adding matches, so its progress reports are
  // the genuine ones.
  services.find_micro_copies = [](const cv::Mat&, const cv::Mat&) { return std::vector<BoxPair>{}; };
  EngineState state(0.72, 200, "accuracy", true, true, true, true, services);
  std::vector<Report> reports;
  scan(state, {a, b}, [&](std::string_view p, std::int64_t done, std::int64_t total) {
    reports.emplace_back(std::string(p), done, total);
  });
  const std::string analysis(kPhaseAnalysis), counting(kPhaseCounting), verify(kPhaseVerify),
      small(kPhaseSmallRegions), closing(kPhaseClosing);
  // Phases with a known amount of work open with 0 and then report each finished step, so two
  // units give three analysis reports. Counting and closing have no total and report a single 0 of
  // 0.
  const std::vector<Report> expected = {
      {analysis, 0, 2}, {analysis, 1, 2}, {analysis, 2, 2}, {counting, 0, 0}, {verify, 0, 1},
      {verify, 1, 1},   {small, 0, 2},    {small, 1, 2},    {small, 2, 2},    {closing, 0, 0},
  };
  EXPECT_EQ(reports, expected);
}

// With no pair to check, the driver still calls retrieval, with budget 0, and still announces
// verification as 0 of 0, so a listener sees the phase happen.
TEST(EngineDriver, SingleUnitStillReportsAnEmptyVerificationPhase) {
  Script script;
  EngineState state = state_with(script, /*internal=*/false);
  std::vector<Report> reports;
  scan(state, {unit("solo")}, [&](std::string_view p, std::int64_t d, std::int64_t t) {
    reports.emplace_back(std::string(p), d, t);
  });
  EXPECT_EQ(script.retrieval_budget, 0);
  EXPECT_TRUE(script.verified.empty());
  EXPECT_NE(std::find(reports.begin(), reports.end(), Report(std::string(kPhaseVerify), 0, 0)), reports.end());
  EXPECT_FALSE(script.small_region_ran);
}

TEST(EngineDriver, EmptyScanClearsTheLastScan) {
  const ItemPtr a = unit("a", 1), b = unit("b", 2);
  Script script;
  // Stands in for a real verifier that leaves traces: one prepared cache entry and one audit
  // record for each call. Two units form one pair, so the first scan leaves one of each.
  script.on_verify = [](EngineState& state, const CandidatePair& c) {
    prepare(state, c.a);
    audit_geometry_rejection(state, "geometry-rejected");
    return std::vector<Match>{};
  };
  EngineState state = state_with(script);
  scan(state, {a, b});
  // These checks prove there is something to clear; otherwise the zeros after the empty scan would
  // mean nothing.
  ASSERT_EQ(state.rejection_audit.size(), 1u);
  ASSERT_EQ(state.field_review_items.size(), 2u);
  ASSERT_EQ(state.caches.prepared_entries(), 1u);
  std::vector<Report> reports;
  // An empty input returns no matches and reports no phase at all, but the reset of the audit,
  // review items and caches must still happen on the same state.
  EXPECT_TRUE(scan(state, {}, [&](std::string_view p, std::int64_t d, std::int64_t t) {
                reports.emplace_back(std::string(p), d, t);
              }).empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(state.rejection_audit.empty());
  EXPECT_TRUE(state.field_review_items.empty());
  EXPECT_EQ(state.caches.prepared_entries(), 0u);
  EXPECT_EQ(state.caches.packed_entries(), 0u);
  EXPECT_EQ(state.caches.packed_mask_bytes(), 0);
}

// The crops share a 50 x 50 area, 2500 of the 3600 pixels in each, so a match between them would
// merely find the same pixels twice.
TEST(EngineDriver, SameSourceOverlapIsAuditedOnceAndDropped) {
  const cv::Mat figure = make_texture(cv::Size(120, 80), 4);
  const ItemPtr fig = item_of(figure, "fig", "/nowhere/fig.png");
  testing::UnitFields f1{"fig-verified-1", "/nowhere/fig.png", {}, "fig", Box{0, 0, 60, 60}, PixelSize{120, 80}};
  testing::UnitFields f2{"fig-verified-2", "/nowhere/fig.png", {}, "fig", Box{10, 10, 70, 70}, PixelSize{120, 80}};
  const ItemPtr c1 = testing::unit_of(figure(cv::Rect(0, 0, 60, 60)), f1);
  const ItemPtr c2 = testing::unit_of(figure(cv::Rect(10, 10, 60, 60)), f2);
  const ItemPtr other = unit("other", 8);
  Script script;
  script.on_verify = [&](EngineState&, const CandidatePair& c) {
    // The verifier may return finer units than the pair it was asked about, here two crops of one
    // figure, so the overlap test has to look at the units in the match.
    if (c.b == other) return std::vector<Match>{match_of(c1, c2)};
    return std::vector<Match>{};
  };
  EngineState state = state_with(script);
  const std::vector<Match> results = scan(state, {fig, other});
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(state.rejection_audit.size(), 1u);
  EXPECT_EQ(state.rejection_audit[0].decision_reason(), "same-source-overlap");
  // The audit record carries 0.0 although the dropped match had an inlier ratio of 0.5.
  EXPECT_EQ(state.rejection_audit[0].inlier_ratio, 0.0);
}

// All four matches come from a single verification call, in an order the final sort must change:
// the best one is returned last, and the paged unit before the unpaged one.
TEST(EngineDriver, FinalOrderIsByMetricsThenSourceWithAbsentPagesFirstAndNaNLast) {
  const cv::Mat pixels = make_texture(cv::Size(40, 30), 5);
  const auto at = [&](const std::string& id, const std::string& source, std::optional<int> page) {
    return testing::unit_of(pixels, testing::UnitFields{id, source, page, {}, {}, {}});
  };
  const ItemPtr paged = at("p", "/nowhere/doc.tif", 1), unpaged = at("q", "/nowhere/doc.tif", std::nullopt);
  const ItemPtr x = at("x", "/nowhere/x.png", std::nullopt), y = at("y", "/nowhere/y.png", std::nullopt);
  const ItemPtr z = at("z", "/nowhere/z.png", std::nullopt);
  Script script;
  script.on_verify = [&](EngineState&, const CandidatePair& c) {
    if (c.a == paged && c.b == unpaged) {
      return std::vector<Match>{match_of(paged, x, 0.5), match_of(unpaged, y, 0.5),
                                match_of(x, z, std::numeric_limits<double>::quiet_NaN()), match_of(y, z, 0.9)};
    }
    return std::vector<Match>{};
  };
  EngineState state = state_with(script);
  const std::vector<Match> results = scan(state, {paged, unpaged, x, y, z});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].evidence.inlier_ratio, 0.9);
  // Equal metrics, one source path: the unit without a page comes first.
  EXPECT_EQ(results[1].a->page(), std::nullopt);
  EXPECT_EQ(results[1].a->source(), "/nowhere/doc.tif");
  // The unpaged match has moved ahead of this one even though it was returned after it, so the
  // page takes part in the sort and the input order does not settle the tie.
  EXPECT_EQ(results[2].a->page(), 1);
  // NaN compares false with everything, which would break a plain descending sort, so it needs a
  // fixed place after the real ratios.
  EXPECT_TRUE(std::isnan(results[3].evidence.inlier_ratio));
}

// With comprehensive off, pairs come from three sources: retrieval gives (b, c) at 0.9, colour
// recall gives (a, c) at 0.95, and small-set recall supplies the remaining pair.
TEST(EngineDriver, BudgetedModeSelectsFromCandidatesAndRecall) {
  const ItemPtr a = unit("a", 1), b = unit("b", 2), c = unit("c", 3);
  Script script;
  script.retrieved = {CandidatePair{b, c, 0.9, 1.0, 1.0, "r"}};
  EngineServices services = script.services();
  services.colour_recall = [&](EngineState&, const std::vector<ItemPtr>& units) {
    EXPECT_EQ(units.size(), 3u);
    return std::vector<CandidatePair>{CandidatePair{a, c, 0.95, 1.0, 1.0, "colour-phase-recall"}};
  };
  EngineState state(0.72, 200, "accuracy", true, true, true, /*comprehensive=*/false, services);
  std::vector<Report> reports;
  scan(state, {a, b, c}, [&](std::string_view p, std::int64_t d, std::int64_t t) {
    reports.emplace_back(std::string(p), d, t);
  });
  // Small-set recall adds (a, b); the selection ranks by coarse score.
  std::set<std::pair<const ImageItem*, const ImageItem*>> verified(script.verified.begin(), script.verified.end());
  EXPECT_EQ(script.verified.size(), 3u);
  // The recalled pair runs first, since 0.95 outranks the retrieved 0.9; arrival order does not
  // count.
  EXPECT_EQ(script.verified.front(), std::make_pair(a.get(), c.get()));
  EXPECT_TRUE(verified.count({a.get(), b.get()}));
  EXPECT_TRUE(verified.count({b.get(), c.get()}));
  // The counting phase belongs to the comprehensive queue, so it must not be reported here.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Report& r) { return std::get<0>(r) == kPhaseCounting; }),
            0);
}

}  // namespace
}  // namespace korvel::matching::engine
