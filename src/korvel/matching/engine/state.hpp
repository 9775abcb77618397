#pragma once
// The state of one matching engine and the driver of its scans.
//
// - EngineState is everything one engine owns: the constructor's settings, the
//   per-scan audit and review items, the two image caches and the services.
//   One state serves one scan at a time.
// - Threads: a scan spreads its per-unit stages, the retrieval pair pass and the
//   verification queue over `EngineState::workers` threads. While it runs, the
//   caches (prepare()), the path memo (same_internal_group()), the lazy values
//   of prepared records and audit_rejection() may be used from any of them;
//   everything else in the state belongs to the scanning thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/input/loader.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/matching/engine/prepared.hpp"
#include "korvel/matching/engine/services.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/models.hpp"
#include "korvel/util/memory.hpp"

namespace korvel::matching::engine {

// Progress phases of a scan, in the order in which they occur.
inline constexpr std::string_view kPhaseAnalysis = "分析图片与内部区域";
inline constexpr std::string_view kPhaseFeatures = "提取图片特征";
inline constexpr std::string_view kPhaseIndex = "建立比对索引";
inline constexpr std::string_view kPhaseCounting = "统计待核验图片对";
inline constexpr std::string_view kPhaseVerify = "逐对核验";
inline constexpr std::string_view kPhaseSmallRegions = "小区域补充检测";
inline constexpr std::string_view kPhaseClosing = "整理与合并重复区域";

// The options the positional constructors' arguments name (an unknown mode
// word throws, as ScanOptions::mode_named does).
ScanOptions options_of(double threshold, std::int64_t max_results, std::string_view mode, bool high_precision,
                       bool internal, bool cross, bool comprehensive);

struct EngineState {
  explicit EngineState(const ScanOptions& options, EngineServices services = default_services());
  // The same choices one by one, `mode` as its word (an unknown word throws).
  EngineState(double threshold = ScanOptions{}.threshold, std::int64_t max_results = ScanOptions{}.max_results,
              std::string_view mode = wording::requested_mode_word(ScanOptions{}.mode),
              bool high_precision = ScanOptions{}.high_precision, bool internal = ScanOptions{}.internal,
              bool cross = ScanOptions{}.cross, bool comprehensive = ScanOptions{}.comprehensive,
              EngineServices services = default_services());

  // Settings, fixed at construction from the scan's options.
  double threshold;
  std::int64_t max_results;
  wording::RequestedMode requested_mode;
  Mode mode;  // the verification mode of the request
  bool high_precision;
  bool internal;
  bool cross;
  bool comprehensive;

  // Threads a scan works on: 1 unless set (DuplicateEngine sets the machine's
  // hardware threads). Results do not depend on it.
  std::size_t workers = 1;
  // The running scan's stop token (set by scan()); any thread of the scan may
  // look at it. Stages that take the state throw util::Stopped through
  // util::throw_if_stopped where abandoning leaves nothing half done.
  std::stop_token stop;

  // Per-scan state.
  std::vector<Evidence> rejection_audit;
  std::vector<ItemPtr> field_review_items;
  ImageCaches caches;
  // Resolved source paths of the running scan; used under paths_mutex (see
  // same_internal_group()).
  relations::PathResolutionMemo paths;
  std::mutex paths_mutex;
  // Units of the running scan already measured by too_small_to_verify (each
  // entry keeps its unit alive, so an address is never reused meanwhile). One
  // thread at a time: the scanning thread, or the producer of the verification
  // queue, which runs under the queue's lock.
  std::unordered_map<const ImageItem*, std::pair<ItemPtr, bool>> small_units;
  // The geometric models of the scan's verified matches, for its closing stage;
  // any verifying thread adds to them under models_mutex.
  RelationModels relation_models;
  std::mutex models_mutex;
  // Inputs of the last scan left out of it: those whose analysis would not
  // fit in memory, then those that could not be opened, each in input order.
  std::vector<input::SkippedInput> skipped;
  // Memory the work on one unit may take; unset: what the machine offers at
  // the start of the scan (util::offered_memory_bytes) less the program's own
  // margin (util::PROGRAM_MARGIN_BYTES). Tests set it.
  std::optional<std::uint64_t> offered_memory;

  EngineServices services;

  // Counts `caches` against the session's working memory while the state
  // lives (empty without a session).
  std::shared_ptr<void> image_caches_counted;
};

// The working memory of the state's session; without a session, `own`.
util::WorkingMemory& working_memory(EngineState& state, util::WorkingMemory& own);

// The scan driver (DuplicateEngine::scan).
std::vector<Match> scan(EngineState& state, const std::vector<ItemPtr>& items, const ProgressFn& progress = {},
                        std::stop_token stop = {});

// The unit's prepared record through the state's caches and services.
PreparedPtr prepare(EngineState& state, const ItemPtr& item);

// Frees everything the engine keeps derived from images: both image caches and
// the session caches of its services. Not while a scan runs.
void clear_session_caches(EngineState& state);

// Appends a zero-metric record with this decision reason to the rejection audit.
void audit_geometry_rejection(EngineState& state, std::string_view reason);

// Appends a record to the rejection audit: to the buffer of the queue entry
// that this thread verifies for `state` (see EntryAudit), else to
// state.rejection_audit directly (scanning thread only).
void audit_rejection(EngineState& state, Evidence record);

// While alive, this thread's audit_rejection() calls for `state` go to
// `buffer`; the scan joins the buffers of its entries in queue order, so the
// audit reads as if the entries had run one after another.
class EntryAudit {
 public:
  EntryAudit(const EngineState& state, std::vector<Evidence>& buffer);
  ~EntryAudit();
  EntryAudit(const EntryAudit&) = delete;
  EntryAudit& operator=(const EntryAudit&) = delete;

 private:
  const EngineState* previous_state_;
  std::vector<Evidence>* previous_buffer_;
};

// _same_internal_group of two units through the scan's path memo (locked, so
// any thread of the scan may ask).
bool same_internal_group(EngineState& state, const ImageItem& first, const ImageItem& second);

}  // namespace korvel::matching::engine
