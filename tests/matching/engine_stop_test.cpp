// A scan given a stop token ends soon after the stop is requested: at the next
// check between the tasks of a stage or inside a pair's verification, with
// util::Stopped and no result, and the engine's next scan starts afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/matching/engine/state.hpp"
#include "korvel/util/stop.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

// Four textured pictures and a shifted crop of the first: every pair goes
// through the verification queue, and one of them is a copy.
std::vector<ItemPtr> pictures() {
  std::vector<ItemPtr> items;
  const cv::Mat first = testing::make_texture(cv::Size(220, 170), 31);
  items.push_back(testing::item_of(first, "first"));
  for (std::uint64_t seed : {32u, 33u, 34u})
    items.push_back(testing::item_of(testing::make_texture(cv::Size(200, 160), seed), "other-" + std::to_string(seed)));
  items.push_back(testing::item_of(first(cv::Rect(12, 9, 180, 140)).clone(), "crop"));
  return items;
}

std::unique_ptr<EngineState> state_with(EngineServices services, std::size_t workers) {
  auto state = std::make_unique<EngineState>(0.72, 200, "accuracy", true, true, true, true, std::move(services));
  state->workers = workers;
  return state;
}

TEST(EngineStop, AStopDuringVerificationEndsTheScanBeforeFurtherPairs) {
  const std::vector<ItemPtr> items = pictures();
  std::size_t unstopped_entries = 0;
  const std::vector<Match> unstopped = [&] {
    EngineServices services = default_services();
    services.verify_candidate = [&, entry = services.verify_candidate](EngineState& s, const CandidatePair& c) {
      ++unstopped_entries;
      return entry(s, c);
    };
    return scan(*state_with(std::move(services), 1), items);
  }();
  ASSERT_FALSE(unstopped.empty());

  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    std::stop_source stop;
    std::atomic<int> late_geometry{0}, late_dense{0}, late_entries{0}, entries{0};
    EngineServices services = default_services();
    // The first geometric model found asks for the stop, from a worker, just
    // before that model would be confirmed.
    services.verify_geometry = [&, verify = services.verify_geometry](const GeometryPlane& a, const GeometryPlane& b,
                                                                       Mode mode) {
      if (stop.stop_requested()) ++late_geometry;
      std::vector<GeometryResult> found = verify(a, b, mode);
      if (!found.empty()) stop.request_stop();
      return found;
    };
    services.confirm_dense = [&, dense = services.confirm_dense](auto&&... args) {
      if (stop.stop_requested()) ++late_dense;
      return dense(args...);
    };
    services.verify_candidate = [&, entry = services.verify_candidate](EngineState& s, const CandidatePair& c) {
      ++entries;
      if (stop.stop_requested()) ++late_entries;
      return entry(s, c);
    };
    const std::unique_ptr<EngineState> state = state_with(std::move(services), workers);
    EXPECT_THROW(scan(*state, items, {}, stop.get_token()), util::Stopped);
    // The worker that saw the stop calls no verifier after it. Each other
    // worker makes at most the one step it was about to make: one verifier
    // (dense confirmation may retry once) or the start of an entry, which stops
    // at its first check.
    // One worker starts no later entry; several may have started every entry
    // of this short queue by then, each of them stopping at its first check.
    if (workers == 1) {
      EXPECT_EQ(late_geometry + late_dense + late_entries, 0);
      EXPECT_LT(entries, static_cast<int>(unstopped_entries));
    } else {
      EXPECT_LE(late_geometry + late_dense + late_entries, 2 * (static_cast<int>(workers) - 1));
    }

    // Nothing of the stopped scan lingers: the same engine scans again as a new one.
    EXPECT_EQ(scan(*state, items), unstopped);
  }
}

TEST(EngineStop, AStopDuringTheAnalysisStartsNoLaterStage) {
  const std::vector<ItemPtr> items = pictures();
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    std::stop_source stop;
    std::atomic<int> retrievals{0}, entries{0};
    EngineServices services = default_services();
    services.propose_panels = [&, panels = services.propose_panels](const ImageItem& figure) {
      stop.request_stop();
      return panels(figure);
    };
    services.retrieve_candidates = [&](auto&&...) {
      ++retrievals;
      return std::vector<CandidatePair>{};
    };
    services.verify_candidate = [&](EngineState&, const CandidatePair&) {
      ++entries;
      return std::vector<Match>{};
    };
    EXPECT_THROW(scan(*state_with(std::move(services), workers), items, {}, stop.get_token()), util::Stopped);
    EXPECT_EQ(retrievals, 0);
    EXPECT_EQ(entries, 0);
  }
}

// Retrieval ends between two units once its caller asks for the stop, here at
// the first unit's report, before any pair is scored.
TEST(EngineStop, RetrievalStopsBetweenUnits) {
  const std::vector<ItemPtr> items = pictures();
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    std::stop_source stop;
    std::vector<std::string> phases;
    const ProgressFn progress = [&](std::string_view phase, std::int64_t, std::int64_t) {
      phases.emplace_back(phase);
      stop.request_stop();
    };
    EXPECT_THROW(retrieve_candidates(items, Mode::kAccuracy, 20, {}, progress, workers, nullptr, nullptr, stop.get_token()),
                 util::Stopped);
    EXPECT_EQ(phases, std::vector<std::string>{std::string(kPhaseFeatures)});
  }
}

}  // namespace
}  // namespace korvel::matching::engine
