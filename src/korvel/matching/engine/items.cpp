// Analysis items, pair admission and the engine's mode words.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/imageio/imageio.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/pair_enumeration.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::matching::engine {

namespace {

std::string gigabytes(std::uint64_t bytes) {
  return util::fixed_text(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0), 1) + " GB";
}

// Memory the work on one unit may take at most: what the machine offers at
// the start of the scan less what the program itself holds beside it.
std::optional<std::uint64_t> memory_for_one_unit(const EngineState& state) {
  if (state.offered_memory) return state.offered_memory;
  const std::optional<std::uint64_t> offered = util::offered_memory_bytes();
  if (!offered) return std::nullopt;
  return *offered > util::PROGRAM_MARGIN_BYTES ? *offered - util::PROGRAM_MARGIN_BYTES : 0;
}

// The inputs whose analysis fits in the memory on offer at the start of the
// scan; the others are recorded as skipped. Decided from the pixel counts
// alone, before any work, so the same inputs are kept whatever the workers.
std::vector<ItemPtr> units_that_fit(EngineState& state, const std::vector<ItemPtr>& inputs) {
  const std::optional<std::uint64_t> offered = memory_for_one_unit(state);
  if (!offered) return inputs;
  std::vector<ItemPtr> kept;
  for (const ItemPtr& item : inputs) {
    const std::uint64_t needed = util::unit_peak_memory(unit_pixels(*item));
    if (needed <= *offered) {
      kept.push_back(item);
      continue;
    }
    state.skipped.push_back(skipped_unit(item, "内存不足，无法分析此图像（约需 " + gigabytes(needed) + "，可用 " +
                                                    gigabytes(*offered) + "）"));
  }
  return kept;
}

}  // namespace

// The record of a unit left out of the scan: its file, and the unit by name
// when it is one of several of that file.
input::SkippedInput skipped_unit(const ItemPtr& unit, std::string reason) {
  const ImageItem& item = *unit;
  const bool part = item.page() || item.has_bytes() || (item.parent_id() && !item.parent_id()->empty());
  return input::SkippedInput{item.source(), part ? item.display_name() : std::string(), std::move(reason), unit};
}

namespace {

bool out_of_memory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool unit_read_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const input::InputError&) {
    return true;
  } catch (const OsError&) {
    return true;
  } catch (const imageio::ImageDataError&) {
    return true;
  } catch (const imageio::DecompressionBomb&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Why the unit does not open, or nothing when it does. A unit whose file
// changed or went since discovery, or whose data the decoder refuses only
// now, is left out of the scan rather than ending it. Running out of memory
// is no property of the unit: it passes on.
std::optional<std::string> open_failure(EngineState& state, const ImageItem& item) {
  try {
    (void)state.services.open_image(item);
    return std::nullopt;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (out_of_memory(error)) throw;
    return input::skip_reason(error, item.source());
  }
}

std::int64_t unit_pixels(const ImageItem& item) { return pair_enumeration::_unit_estimate(item) / 10; }

AnalysisItems analysis_items(EngineState& state, const std::vector<ItemPtr>& inputs, const ProgressFn* progress) {
  AnalysisItems out;
  std::vector<ItemPtr> panels;
  const std::vector<ItemPtr> items = units_that_fit(state, inputs);
  const auto n = static_cast<std::int64_t>(items.size());
  if (progress) (*progress)(kPhaseAnalysis, 0, n);
  struct Found {
    std::vector<ItemPtr> panels;
    std::vector<InternalCandidate> candidates;
    std::optional<std::string> refused;  // why the unit does not open
  };
  std::vector<bool> opened(items.size(), false);
  std::size_t next = 0;
  std::int64_t index = 0;
  util::WorkingMemory own_memory;
  util::WorkingMemory& memory = working_memory(state, own_memory);
  // Each input is analysed on its own; the findings are joined in input order.
  util::ordered_pipeline(
      state.workers,
      [&]() -> std::optional<std::size_t> {
        if (next >= items.size()) return std::nullopt;
        return next++;
      },
      [&](std::size_t position) {
        const ImageItem& item = *items[position];
        const util::WorkingMemory::Lease lease = memory.acquire(
            static_cast<std::size_t>(unit_pixels(item)) *
            (state.internal ? util::StageBytesPerPixel::analysis : util::StageBytesPerPixel::panels),
            // The analysis caches nothing: what the caches do not hold of their floor is idle room.
            util::WorkingMemory::Floor::Unheld);
        // A stop may have come while this task waited for room.
        util::throw_if_stopped(state.stop);
        Found found;
        found.refused = open_failure(state, item);
        if (found.refused) return found;
        const bool has_parent = item.parent_id() && !item.parent_id()->empty();
        // A panel or a crop is never cut again.
        if ((state.internal || state.cross) && !has_parent) found.panels = state.services.propose_panels(item);
        if (state.internal) found.candidates = state.services.propose_internal_candidates(item, state.mode);
        return found;
      },
      [&](Found& found) {
        const std::size_t position = static_cast<std::size_t>(index);
        if (found.refused) state.skipped.push_back(skipped_unit(items[position], std::move(*found.refused)));
        else opened[position] = true;
        for (ItemPtr& panel : found.panels) panels.push_back(std::move(panel));
        for (InternalCandidate& candidate : found.candidates) out.internal_candidates.push_back(std::move(candidate));
        ++index;
        if (state.workers > 1) util::return_free_memory_beyond();
        if (progress) (*progress)(kPhaseAnalysis, index, n);
      },
      state.stop);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (opened[i]) out.inputs.push_back(items[i]);
  out.items = out.inputs;
  out.items.insert(out.items.end(), panels.begin(), panels.end());
  return out;
}

bool parent_child(const ImageItem& first, const ImageItem& second) {
  return (first.parent_id() && *first.parent_id() == second.id()) ||
         (second.parent_id() && *second.parent_id() == first.id());
}

bool same_internal_group(EngineState& state, const ImageItem& first, const ImageItem& second) {
  std::lock_guard lock(state.paths_mutex);
  return relations::_same_internal_group(first, second, &state.paths);
}

bool pair_allowed(EngineState& state, const ImageItem& first, const ImageItem& second) {
  if (parent_child(first, second)) return false;
  return same_internal_group(state, first, second) ? state.internal : state.cross;
}

std::int64_t pair_budget(std::int64_t n) {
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
  const bool small = std::min(width, height) < 3;
  // The entry keeps the unit alive for the rest of the scan, so its address
  // cannot be taken by another unit meanwhile.
  state.small_units.emplace(&item, std::make_pair(unit, small));
  return small;
}

}  // namespace korvel::matching::engine
