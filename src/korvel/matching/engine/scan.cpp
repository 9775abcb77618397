// DuplicateEngine and its scan driver: the fixed order of stages, the pair
// budget, the verification queue, gathering and the closing stage.
#include "korvel/matching/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/matching/inset.hpp"
#include "korvel/matching/pair_enumeration.hpp"
#include "korvel/matching/pairs.hpp"
#include "korvel/matching/relations_selection.hpp"
#include "korvel/segmentation/proposals.hpp"
#include "korvel/util/memory.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/opencv_loops.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::matching {

namespace engine {

namespace {

// The unordered pair of two unit instances, by address.
struct IdentityPair {
  const ImageItem* low;
  const ImageItem* high;
  IdentityPair(const ImageItem* a, const ImageItem* b) : low(std::min(a, b, std::less<>())), high(std::max(a, b, std::less<>())) {}
  friend bool operator==(const IdentityPair&, const IdentityPair&) = default;
};
struct IdentityPairHash {
  std::size_t operator()(const IdentityPair& p) const {
    const std::size_t h = std::hash<const ImageItem*>()(p.low);
    return h ^ (std::hash<const ImageItem*>()(p.high) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
using IdentitySet = std::unordered_set<IdentityPair, IdentityPairHash>;

IdentitySet identity_pairs(const std::vector<CandidatePair>& candidates) {
  IdentitySet keys;
  for (const CandidatePair& c : candidates) keys.emplace(c.a.get(), c.b.get());
  return keys;
}

CandidatePair recall_pair(const ItemPtr& first, const ItemPtr& second) {
  return CandidatePair{first, second, 0.0, 1.0, 1.0, "complete-pair-recall"};
}

// Ascending order of doubles with NaN after every number.
int compare_total(double x, double y) { return util::compare_doubles(x, y, util::NanRank::kHighest); }

// Final order: higher inlier ratio, weakest evidence, score and coverage first,
// then the source pair and the two regions (none before every box).
bool final_before(const Match& x, const Match& y) {
  const std::array<std::pair<double, double>, 4> numeric = {{
      {-x.evidence.inlier_ratio, -y.evidence.inlier_ratio},
      {-x.evidence.weakest_evidence, -y.evidence.weakest_evidence},
      {-x.score, -y.score},
      {-x.evidence.coverage, -y.evidence.coverage},
  }};
  for (const auto& [a, b] : numeric)
    if (int c = compare_total(a, b); c != 0) return c < 0;
  const relations::SourcePair sx = relations::_relation_source_pair(x), sy = relations::_relation_source_pair(y);
  if (sx != sy) return sx < sy;
  if (x.a->region() != y.a->region()) return x.a->region() < y.a->region();
  return x.b->region() < y.b->region();
}

// The pairs of analysis items that the queue recalls after the candidates,
// block by block, one at a time (never all at once): every pair not queued
// already, allowed, and without a unit too small to verify.
class RecallPairs {
 public:
  RecallPairs(EngineState& state, const std::vector<ItemPtr>& items, const IdentitySet& recalled)
      : state_(state), recalled_(recalled), pairs_(pair_enumeration::_blocked_pairs(items)) {}

  std::optional<pair_enumeration::PairTriple> next() {
    while (std::optional<pair_enumeration::PairTriple> pair = pairs_.next()) {
      if (recalled_.count(IdentityPair(pair->first.get(), pair->second.get())) != 0) continue;
      if (!pair_allowed(state_, *pair->first, *pair->second)) continue;
      if (too_small_to_verify(pair->first, state_) || too_small_to_verify(pair->second, state_)) continue;
      return pair;
    }
    return std::nullopt;
  }

 private:
  EngineState& state_;
  const IdentitySet& recalled_;
  pair_enumeration::BlockedPairs pairs_;
};

struct QueueEntry {
  std::int64_t ordinal = 0;
  CandidatePair candidate;
  std::size_t cost = 0;  // working memory its verification asks for
  bool beside = false;   // a unit too large for the budget: asked for beside it
};

// What one verified entry left: its matches, its audit records and its error.
struct EntryOutcome {
  std::int64_t ordinal = 0;
  std::vector<Match> matches;
  std::vector<Evidence> audit;
  std::exception_ptr error;
};

// With several workers, the memory they freed is handed back to the system
// (when much of it is held) every so many verified entries and after each
// per-unit stage.
constexpr std::int64_t kEntriesPerMemoryReturn = 8;
// Queue entries under way per worker. Entries differ in cost by orders of
// magnitude (a pair of large units against two small crops), and one slow
// entry must not idle the other workers while later entries could run; what
// the entries hold at once stays bounded by the working-memory budget.
constexpr std::size_t kVerificationLookahead = 4;

bool has_small_unit(const CandidatePair& c, EngineState& state) {
  return too_small_to_verify(c.a, state) || too_small_to_verify(c.b, state);
}

}  // namespace

namespace {

std::vector<Match> scan_pass(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn& progress);

}  // namespace

std::vector<Match> scan(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn& progress,
                        std::stop_token stop) {
  state.stop = std::move(stop);
  state.skipped = {};
  // A unit that opened at the start but fails later (its file was deleted,
  // cut short or replaced meanwhile) is left out, and the scan runs again
  // without it, so that the others give exactly what they give without it.
  std::vector<ItemPtr> remaining = items;
  while (true) {
    try {
      return scan_pass(state, remaining, progress);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (!unit_read_failure(error)) throw;
      util::throw_if_stopped(state.stop);  // a stopped scan opens nothing again
      std::vector<ItemPtr> kept;
      bool left_out = false;
      for (const ItemPtr& item : remaining) {
        if (std::any_of(state.skipped.begin(), state.skipped.end(),
                        [&](const input::SkippedInput& s) { return s.item == item; }))
          continue;
        if (std::optional<std::string> refused = open_failure(state, *item)) {
          state.skipped.push_back(skipped_unit(item, std::move(*refused)));
          left_out = true;
          continue;
        }
        kept.push_back(item);
      }
      if (!left_out) std::rethrow_exception(error);  // no unit to blame: the failure stands
      remaining = std::move(kept);
    }
  }
}

namespace {

// 1. Reset, first of all, so that even an empty scan clears the last one.
void reset_scan_state(EngineState& state) {
  state.rejection_audit = {};
  state.field_review_items = {};
  state.caches.clear();
  state.paths = relations::PathResolutionMemo();
  state.small_units.clear();
  state.relation_models = RelationModels();
}

void report_progress(const ProgressFn* callback, std::string_view phase, std::int64_t done, std::int64_t total) {
  if (callback) (*callback)(phase, done, total);
}

std::size_t encoded_bytes(const ItemPtr& unit) { return unit->has_bytes() ? unit->image_bytes()->size() : 0; }

// The encoded bytes of the inputs.
std::size_t input_bytes(const std::vector<ItemPtr>& items) {
  std::size_t bytes = 0;
  for (const ItemPtr& item : items) bytes += encoded_bytes(item);
  return bytes;
}

// The encoded bytes the analysis added: its panels and the units of its
// internal candidates.
std::size_t added_bytes(const AnalysisItems& analysis) {
  std::size_t bytes = 0;
  for (std::size_t k = analysis.inputs.size(); k < analysis.items.size(); ++k) bytes += encoded_bytes(analysis.items[k]);
  for (const InternalCandidate& c : analysis.internal_candidates) bytes += encoded_bytes(c.a) + encoded_bytes(c.b);
  return bytes;
}

// 3. Retrieval within the pair budget.
std::vector<CandidatePair> retrieved_pairs(EngineState& state, const std::vector<ItemPtr>& units,
                                           const ProgressFn& progress) {
  const auto n = static_cast<std::int64_t>(units.size());
  const PairPredicate allowed = [&state](const ImageItem& a, const ImageItem& b) { return pair_allowed(state, a, b); };
  std::vector<CandidatePair> retrieved = state.services.retrieve_candidates(units, state.mode, pair_budget(n), allowed,
                                                                           progress, state.workers, state.stop);
  if (state.workers > 1) util::return_free_memory();

  if (!state.comprehensive && n <= 8) {
    // Small-set recall: every other admissible pair joins the retrieved ones.
    IdentitySet keys = identity_pairs(retrieved);
    for (std::size_t i = 0; i < units.size(); ++i) {
      for (std::size_t j = i + 1; j < units.size(); ++j) {
        const IdentityPair key(units[i].get(), units[j].get());
        if (keys.count(key) != 0 || !pair_allowed(state, *units[i], *units[j])) continue;
        retrieved.push_back(recall_pair(units[i], units[j]));
        keys.insert(key);
      }
    }
  }
  return retrieved;
}

// 4. Admission: allowed retrieved candidates, then the internal candidates.
std::vector<CandidatePair> admitted_pairs(EngineState& state, const std::vector<CandidatePair>& retrieved,
                                          const std::vector<InternalCandidate>& internal_candidates) {
  std::vector<CandidatePair> candidates;
  for (const CandidatePair& c : retrieved)
    if (pair_allowed(state, *c.a, *c.b) && !has_small_unit(c, state)) candidates.push_back(c);
  for (const InternalCandidate& c : internal_candidates) {
    CandidatePair pair = as_candidate_pair(c);
    if (!has_small_unit(pair, state)) candidates.push_back(std::move(pair));
  }
  return candidates;
}

// The queue's entries are verified on the workers and taken back here in
// queue order: audit records joined entry by entry, progress counted up, and
// the error of the earliest failing entry passed on, as one thread would.
class VerificationQueue {
 public:
  VerificationQueue(EngineState& state, util::WorkingMemory& memory, const ProgressFn* callback)
      : state_(state), memory_(memory), callback_(callback) {}

  // The phase's total in the progress reports (0: not counted).
  void set_total(std::int64_t total) { total_ = total; }

  // Verifies the entries that `next_entry` makes, until it makes none.
  template <typename NextEntry>
  void run(NextEntry&& next_entry) {
    util::ordered_pipeline(
        state_.workers,
        [&]() -> std::optional<QueueEntry> {
          std::optional<QueueEntry> entry = next_entry();
          if (entry) {
            entry->cost = cost(*entry);
            entry->beside = large_unit(*entry);
          }
          return entry;
        },
        [&](QueueEntry& entry) { return verify(entry); }, [&](EntryOutcome& outcome) { take(outcome); },
        state_.stop, kVerificationLookahead * state_.workers);
  }

  // 5. Gathering in queue-ordinal order, whatever the block order was.
  std::vector<Match> gathered() {
    std::stable_sort(batches_.begin(), batches_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Match> results;
    for (auto& batch : batches_)
      for (Match& m : batch.second) results.push_back(std::move(m));
    return results;
  }

 private:
  // What an entry holds while it matches and checks; the feature detections
  // it may start on a bank-cache miss are charged when they start (leaf work
  // of the session's budget), so a bank detected again after its eviction is
  // counted as well as the first.
  std::size_t cost(const QueueEntry& entry) const {
    std::size_t matching = 0;
    for (const ItemPtr& unit : {entry.candidate.a, entry.candidate.b})
      matching += static_cast<std::size_t>(unit_pixels(*unit)) * util::StageBytesPerPixel::matching;
    // The inset path matches crops of the larger unit.
    if (const ItemPtr* parent = inset_parent(state_, entry.candidate))
      matching += static_cast<std::size_t>(unit_pixels(**parent)) * util::StageBytesPerPixel::matching;
    return matching;
  }

  // Whether the entry works on a unit whose own work is too large for the
  // budget (a rendered page): its feature detections run beside the budget,
  // and so do its matching and checks, or such pairs would be verified a few
  // at a time with the other cores idle.
  bool large_unit(const QueueEntry& entry) const {
    for (const ItemPtr& unit : {entry.candidate.a, entry.candidate.b})
      if (memory_.too_large(util::unit_working_memory(unit_pixels(*unit)))) return true;
    return false;
  }

  // On a worker.
  EntryOutcome verify(QueueEntry& entry) {
    const util::WorkingMemory::Lease lease = entry.beside ? memory_.acquire_beside(entry.cost) : memory_.acquire(entry.cost);
    // A stop may have come while this entry waited for room.
    util::throw_if_stopped(state_.stop);
    EntryOutcome outcome;
    outcome.ordinal = entry.ordinal;
    const EntryAudit audit(state_, outcome.audit);
    // Every entry starts from the random state of a fresh thread,
    // whichever thread verifies it and whatever ran there before.
    cv::theRNG() = cv::RNG();
    try {
      if (state_.services.verify_candidate) outcome.matches = state_.services.verify_candidate(state_, entry.candidate);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  }

  // On the scanning thread, in queue order.
  void take(EntryOutcome& outcome) {
    for (Evidence& record : outcome.audit) state_.rejection_audit.push_back(std::move(record));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (!outcome.matches.empty()) batches_.emplace_back(outcome.ordinal, std::move(outcome.matches));
    report_progress(callback_, kPhaseVerify, ++completed_, total_);
    if (state_.workers > 1 && completed_ % kEntriesPerMemoryReturn == 0) util::return_free_memory_beyond();
  }

  EngineState& state_;
  util::WorkingMemory& memory_;
  const ProgressFn* callback_;
  std::vector<std::pair<std::int64_t, std::vector<Match>>> batches_;
  std::int64_t completed_ = 0;
  std::int64_t total_ = 0;
};

// The complete mode's queue: the admitted candidates, then every other
// admissible pair (made while the queue runs, never all at once). With a
// callback, those pairs are counted first for the phase's total.
void verify_all_pairs(EngineState& state, VerificationQueue& queue, const std::vector<CandidatePair>& candidates,
                      const std::vector<ItemPtr>& units, const ProgressFn* callback) {
  const auto priority_count = static_cast<std::int64_t>(candidates.size());
  const IdentitySet recalled = identity_pairs(candidates);
  std::int64_t verification_total = 0;
  if (callback) {
    report_progress(callback, kPhaseCounting, 0, 0);
    std::int64_t recall_count = 0;
    RecallPairs counted(state, units, recalled);
    while (counted.next()) {
      util::throw_if_stopped(state.stop);
      ++recall_count;
    }
    verification_total = priority_count + recall_count;
  }
  queue.set_total(verification_total);
  report_progress(callback, kPhaseVerify, 0, verification_total);
  RecallPairs recall(state, units, recalled);
  std::int64_t k = 0;
  queue.run([&]() -> std::optional<QueueEntry> {
    if (k < priority_count) {
      const std::int64_t ordinal = k++;
      return QueueEntry{ordinal, candidates[static_cast<std::size_t>(ordinal)]};
    }
    if (std::optional<pair_enumeration::PairTriple> pair = recall.next())
      return QueueEntry{priority_count + pair->ordinal, recall_pair(pair->first, pair->second)};
    return std::nullopt;
  });
}

// The budgeted mode's queue: the admitted candidates and the colour recall's
// pairs, as far as the geometry budget selects them.
void verify_selection(EngineState& state, VerificationQueue& queue, std::vector<CandidatePair> candidates,
                      const std::vector<ItemPtr>& units, const ProgressFn* callback) {
  if (state.services.colour_recall) {
    for (CandidatePair& c : state.services.colour_recall(state, units))
      if (!has_small_unit(c, state)) candidates.push_back(std::move(c));
  }
  const std::vector<CandidatePair> selection =
      relations::_select_geometry_candidates(candidates, relations::kGeometryVerificationBudget);
  std::int64_t verification_total = 0;
  if (callback) verification_total = static_cast<std::int64_t>(selection.size());
  queue.set_total(verification_total);
  report_progress(callback, kPhaseVerify, 0, verification_total);
  std::size_t k = 0;
  queue.run([&]() -> std::optional<QueueEntry> {
    if (k >= selection.size()) return std::nullopt;
    const std::size_t position = k++;
    return QueueEntry{static_cast<std::int64_t>(position), selection[position]};
  });
}

// 7. Closing: same-source overlaps audited and left out, the relations
// consolidated and put in their final order.
std::vector<Match> closed_results(EngineState& state, std::vector<Match> results, const ProgressFn* callback) {
  util::throw_if_stopped(state.stop);
  report_progress(callback, kPhaseClosing, 0, 0);
  for (const Match& m : results)
    if (relations::_is_same_source_overlap(m, &state.paths)) audit_geometry_rejection(state, "same-source-overlap");
  results = consolidate_relations(filter_same_source_overlaps(results), &state.relation_models);
  state.relation_models = RelationModels();  // needed by the closing stage only
  std::stable_sort(results.begin(), results.end(), final_before);
  // A stop that came during the closing stage still means no result.
  util::throw_if_stopped(state.stop);
  return results;
}

std::vector<Match> scan_pass(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn& progress) {
  reset_scan_state(state);
  if (items.empty()) return {};
  // OpenCV's loops stay on their calling thread, large detections aside.
  const util::ScanLoops opencv_loops;
  const ProgressFn* callback = progress ? &progress : nullptr;

  // The units' encoded bytes stay for the whole pass beside its work: held in
  // the working memory, they narrow the room of everything else. So do the
  // panels and crops the analysis adds.
  util::WorkingMemory own_memory;
  util::WorkingMemory& memory = working_memory(state, own_memory);
  const util::WorkingMemory::Lease inputs_held = memory.hold(input_bytes(items));

  // 2. Analysis items and internal candidates.
  AnalysisItems analysis = analysis_items(state, items, callback);
  if (analysis.inputs.empty()) return {};
  const util::WorkingMemory::Lease analysis_held = memory.hold(added_bytes(analysis));
  if (state.internal) state.field_review_items = analysis.items;
  const std::vector<ItemPtr>& units = analysis.items;

  std::vector<CandidatePair> candidates =
      admitted_pairs(state, retrieved_pairs(state, units, progress), analysis.internal_candidates);
  VerificationQueue queue(state, memory, callback);
  if (state.comprehensive) {
    verify_all_pairs(state, queue, candidates, units, callback);
  } else {
    verify_selection(state, queue, std::move(candidates), units, callback);
  }
  if (state.workers > 1) util::return_free_memory();
  std::vector<Match> results = queue.gathered();

  // 6. Exact pixel copies of small regions.
  util::throw_if_stopped(state.stop);
  if (state.internal && state.services.small_region_pass) state.services.small_region_pass(state, analysis.inputs, results, callback);

  return closed_results(state, std::move(results), callback);
}

}  // namespace

}  // namespace engine

DuplicateEngine::DuplicateEngine(const ScanOptions& options)
    : state_(std::make_unique<engine::EngineState>(options)) {
  state_->workers = util::hardware_workers();
}
DuplicateEngine::DuplicateEngine(double threshold, std::int64_t max_results, std::string_view mode, bool high_precision,
                                 bool internal, bool cross, bool comprehensive)
    : DuplicateEngine(engine::options_of(threshold, max_results, mode, high_precision, internal, cross,
                                         comprehensive)) {}
DuplicateEngine::~DuplicateEngine() = default;
DuplicateEngine::DuplicateEngine(DuplicateEngine&&) noexcept = default;
DuplicateEngine& DuplicateEngine::operator=(DuplicateEngine&&) noexcept = default;

std::vector<Match> DuplicateEngine::scan(const std::vector<ItemPtr>& items, const ProgressFn& progress,
                                         std::stop_token stop) {
  return engine::scan(*state_, items, progress, std::move(stop));
}

double DuplicateEngine::threshold() const { return state_->threshold; }
std::int64_t DuplicateEngine::max_results() const { return state_->max_results; }
wording::RequestedMode DuplicateEngine::requested_mode() const { return state_->requested_mode; }
Mode DuplicateEngine::mode() const { return state_->mode; }
bool DuplicateEngine::high_precision() const { return state_->high_precision; }
bool DuplicateEngine::internal() const { return state_->internal; }
bool DuplicateEngine::cross() const { return state_->cross; }
bool DuplicateEngine::comprehensive() const { return state_->comprehensive; }
const std::vector<Evidence>& DuplicateEngine::rejection_audit() const { return state_->rejection_audit; }
const std::vector<ItemPtr>& DuplicateEngine::field_review_items() const { return state_->field_review_items; }
const std::vector<input::SkippedInput>& DuplicateEngine::skipped_inputs() const { return state_->skipped; }

}  // namespace korvel::matching
