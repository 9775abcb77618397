// Analysis items, pair admission and the engine's mode words.
#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/matching/engine_internal.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/parallel.hpp"

namespace korvel::matching::engine {

// The estimate is divided in integers, so a remainder is dropped. analysis_items multiplies the
// result by a bytes-per-pixel figure to weigh each job.
std::int64_t unit_pixels(const ImageItem& item) { return _unit_estimate(item) / 10; }

// Reduces the accepted words to two, "accuracy" and "balanced". Only "local" depends on
// high_precision. The comparison is exact, so "Balanced" with a capital throws like any unknown
// word.
std::string canonical_mode(const std::string& mode, bool high_precision) {
  if (mode == "accuracy" || mode == "article" || mode == "cross") return "accuracy";
  if (mode == "balanced") return "balanced";
  if (mode == "local") return high_precision ? "accuracy" : "balanced";
  throw std::invalid_argument("mode must be accuracy, balanced, article, cross or local");
}

AnalysisItems analysis_items(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn* progress) {
  AnalysisItems out;
  std::vector<ItemPtr> panels;
  const auto n = static_cast<std::int64_t>(items.size());
  if (progress) (*progress)(kPhaseAnalysis, 0, n);
  struct Found {
    std::vector<ItemPtr> panels;
    std::vector<InternalCandidate> candidates;
  };
  // next belongs to the step that hands out positions, index to the step that joins findings and
  // reports progress. They are separate because jobs can be handed out before earlier ones are
  // joined.
  std::size_t next = 0;
  std::int64_t index = 0;
  // Each input is analysed on its own; the findings are joined in input order.
  util::ordered_pipeline(
      state.workers, util::WORKING_MEMORY_BYTES,
      [&]() -> std::optional<std::size_t> {
        if (next >= items.size()) return std::nullopt;
        return next++;
      },
      [&](std::size_t position) {
        return static_cast<std::size_t>(unit_pixels(*items[position])) *
               (state.internal ? util::StageBytesPerPixel::analysis : util::StageBytesPerPixel::panels);
      },
      [&](std::size_t position) {
        const ImageItem& item = *items[position];
        Found found;
        // An empty parent id counts as no parent, the same as an absent one.
        const bool has_parent = item.parent_id() && !item.parent_id()->empty();
        // A panel or a crop is never cut again.
        if ((state.internal || state.cross) && !has_parent) found.panels = state.services.propose_panels(item);
        if (state.internal) found.candidates = state.services.propose_internal_candidates(item, state.mode);
        return found;
      },
      [&](Found& found) {
        for (ItemPtr& panel : found.panels) panels.push_back(std::move(panel));
        for (InternalCandidate& candidate : found.candidates) out.internal_candidates.push_back(std::move(candidate));
        ++index;
        if (state.workers > 1) util::return_free_memory_beyond();
        if (progress) (*progress)(kPhaseAnalysis, index, n);
      });
  out.items = items;
  // The inputs keep their positions at the front and the panels follow in input order, so an index
  // into items is also valid for out.items.
  out.items.insert(out.items.end(), panels.begin(), panels.end());
  return out;
}

bool parent_child(const ImageItem& first, const ImageItem& second) {
  return (first.parent_id() && *first.parent_id() == second.id()) ||
         (second.parent_id() && *second.parent_id() == first.id());
}

bool same_internal_group(EngineState& state, const ImageItem& first, const ImageItem& second) {
  // The lookup receives state.paths by pointer, so the lock is held for the whole call.
  std::lock_guard lock(state.paths_mutex);
  return _same_internal_group(first, second, &state.paths);
}

bool pair_allowed(EngineState& state, const ImageItem& first, const ImageItem& second) {
  // A unit and its direct parent are refused before the flags are read, since the child's picture
  // is part of the parent's. Otherwise internal decides for units of one group and cross for the
  // rest.
  if (parent_child(first, second)) return false;
  return same_internal_group(state, first, second) ? state.internal : state.cross;
}

std::int64_t pair_budget(std::int64_t n) {
  // Small sets get every pair, larger ones twelve per unit up to 360. With 26 units there are 325
  // pairs and the budget is 312; with 40 units there are 780 and it is 360.
  const std::int64_t pair_count = n * std::max<std::int64_t>(0, n - 1) / 2;
  return std::min(pair_count, std::max<std::int64_t>(40, std::min<std::int64_t>(360, 12 * n)));
}

CandidatePair as_candidate_pair(const InternalCandidate& candidate) {
  return CandidatePair{candidate.a, candidate.b, candidate.coarse_score, 1.0, 1.0, candidate.reason};
}

bool too_small_to_verify(const ItemPtr& unit, EngineState& state) {
  const ImageItem& item = *unit;
  if (auto known = state.small_units.find(&item); known != state.small_units.end()) return known->second.second;
  int width = 0, height = 0;
  // Recorded sizes are tried first, so the picture is opened only when the unit has neither a
  // region nor a source size.
  if (item.region()) {
    width = item.region()->width();
    height = item.region()->height();
  } else if (item.source_size()) {
    width = item.source_size()->width;
    height = item.source_size()->height;
  } else {
    const cv::Mat rgb = state.services.open_image(item);
    width = rgb.cols;
    height = rgb.rows;
  }
  // The shorter side decides: a 2 x 500 strip is too small, a 3 x 3 unit is not.
  const bool small = std::min(width, height) < 3;
  // The entry keeps the unit alive for the rest of the scan, so its address
  // cannot be taken by another unit meanwhile.
  state.small_units.emplace(&item, std::make_pair(unit, small));
  return small;
}

}  // namespace korvel::matching::engine
