#pragma once
// The engine's analysis items (the inputs that open and fit, their panels and
// internal candidates) and the rules that admit a pair of units to verification.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/matching/candidates.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/matching/internal.hpp"
#include "korvel/models.hpp"

namespace korvel::matching::engine {

// A unit left out of a scan: the record that names it, with its reason.
input::SkippedInput skipped_unit(const ItemPtr& unit, std::string reason);
// Why the unit does not open (its Chinese reason), or nothing when it opens.
// Running out of memory is no property of the unit: it passes on.
std::optional<std::string> open_failure(EngineState& state, const ImageItem& item);
// Whether `error` is the failure of reading or decoding a unit (decoder,
// intake or file-system errors), as opposed to one of the analysis.
bool unit_read_failure(const std::exception_ptr& error);

// The inputs that open and fit in memory (the others land in state.skipped)
// with their panels and internal candidates.
struct AnalysisItems {
  std::vector<ItemPtr> inputs;  // the inputs kept, in input order
  std::vector<ItemPtr> items;   // the inputs kept, then proposed panels
  std::vector<InternalCandidate> internal_candidates;
};
AnalysisItems analysis_items(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn* progress);

// One unit's parent_id names the other's id.
bool parent_child(const ImageItem& first, const ImageItem& second);
// Not parent and child; an internal relation needs internal checking, a cross
// relation cross checking.
bool pair_allowed(EngineState& state, const ImageItem& first, const ImageItem& second);

// The unit's pixel count as known without decoding it: its region, else its
// source size, else 512 x 512.
std::int64_t unit_pixels(const ImageItem& item);

// min(n(n-1)/2, max(40, min(360, 12n))) for n analysis items.
std::int64_t pair_budget(std::int64_t n);

// An internal candidate queued as a pair: scales 1.0, its score and reason kept.
CandidatePair as_candidate_pair(const InternalCandidate& candidate);

// Units under 3 px on a side cannot be prepared (their mask cannot be built):
// they take part in no verification pair and no small-region search.
bool too_small_to_verify(const ItemPtr& item, EngineState& state);

}  // namespace korvel::matching::engine
