#pragma once
// The matching engine's working parts, shared by the engine's own source files,
// the inset search and the tests. Not part of the engine's public contract.
//
// - EngineServices is the engine's one seam: every call the engine makes to
//   another module goes through it, so stages can be driven by scripted fakes.
//   default_services() wires the real functions to a new set of session caches
//   (`session`), which the engine owns through its services: nothing derived
//   from the user's images outlives the engine or survives its clear.
// - EngineState is everything one engine owns: the constructor's settings, the
//   per-scan audit and review items, the two image caches and the services.
//   One state serves one scan at a time.
// - Threads: a scan spreads its per-unit stages, the retrieval pair pass and the
//   verification queue over `EngineState::workers` threads. While it runs, the
//   caches (prepare()), the path memo (same_internal_group()), the lazy values
//   of prepared records and audit_rejection() may be used from any of them;
//   everything else in the state belongs to the scanning thread. Services must
//   then be safe to call concurrently (the real ones are); scripted fakes that
//   are not must run with one worker.
// - Prepared records are shared read-only (std::shared_ptr<const PreparedItem>):
//   hold the pointer while working with one, since a later prepare() may evict
//   its cache entry. Their cv::Mat planes must never be written.
// - Errors: prepare() passes decoding and mask-building errors through and
//   leaves both caches as they were; crop_item() throws std::invalid_argument
//   "empty crop box" for a box with no area once clamped.
#include <array>
#include <cstdint>
#include <functional>
#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/features/classical.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/candidates.hpp"
#include "korvel/matching/channel_texture.hpp"
#include "korvel/matching/dense.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/matching/geometry.hpp"
#include "korvel/matching/internal.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/matching/micro.hpp"
#include "korvel/matching/relations.hpp"
#include "korvel/matching/session_caches.hpp"
#include "korvel/matching/sparse.hpp"
#include "korvel/models.hpp"

namespace korvel::matching::engine {

struct EngineState;

// Byte bound of the prepared-image cache (its two newest entries always stay).
inline constexpr std::int64_t kPreparedCacheBytes = 201326592;
// Byte and entry bounds of the packed-mask cache.
inline constexpr std::int64_t kMaskCacheBytes = 67108864;
inline constexpr std::size_t kMaskCacheEntries = 1024;

// Progress phases of a scan, in the order in which they occur.
inline constexpr std::string_view kPhaseAnalysis = "分析图片与内部区域";
inline constexpr std::string_view kPhaseFeatures = "提取图片特征";
inline constexpr std::string_view kPhaseIndex = "建立比对索引";
inline constexpr std::string_view kPhaseCounting = "统计待核验图片对";
inline constexpr std::string_view kPhaseVerify = "逐对核验";
inline constexpr std::string_view kPhaseSmallRegions = "小区域补充检测";
inline constexpr std::string_view kPhaseClosing = "整理与合并重复区域";

using PointPair = std::array<double, 4>;  // (xa, ya, xb, yb) or normalised (ua, va, ub, vb)
using PairPredicate = std::function<bool(const ImageItem&, const ImageItem&)>;

// ---- The seam ----------------------------------------------------------------

struct EngineServices {
  // Decoding, masks and global features (used by prepare and the crops).
  std::function<cv::Mat(const ImageItem&)> open_image;
  std::function<ContentMask(const cv::Mat& rgb)> build_scientific_mask;
  std::function<features::Features(const cv::Mat& rgb)> extract;

  // The caches of the scan session, shared by the slots below that keep
  // anything between pairs; may be null (a scripted engine keeps nothing).
  std::shared_ptr<SessionCaches> session;

  // Verifiers. geometry_plane() is each plane's share, made once per prepared
  // plane; verify_geometry() compares two of them.
  std::function<GeometryPlanePtr(const cv::Mat& gray, const cv::Mat& mask)> geometry_plane;
  std::function<std::vector<GeometryResult>(const GeometryPlane& a, const GeometryPlane& b, Mode mode)>
      verify_geometry;
  std::function<DenseEvidence(const cv::Mat& rgb_a, const cv::Mat& rgb_b, const GeometryResult& geometry,
                              const cv::Mat& mask_a, const cv::Mat& mask_b, Mode mode)>
      confirm_dense;
  std::function<std::vector<SparseRegistration>(const cv::Mat& a, const cv::Mat& b)> verify_sparse_channels;
  std::function<std::optional<TextureRegistration>(const cv::Mat& a, const cv::Mat& b)> verify_channel_texture;
  std::function<std::vector<BoxPair>(const cv::Mat& rgb, const cv::Mat& valid)> find_micro_copies;

  // Analysis items and candidates.
  std::function<std::vector<ItemPtr>(const ImageItem& figure)> propose_panels;
  std::function<std::vector<InternalCandidate>(const ImageItem& item, Mode mode)>
      propose_internal_candidates;
  // `workers` threads may score pairs at once (pair_allowed is then called
  // concurrently); `stop` is the scan's stop token.
  std::function<std::vector<CandidatePair>(const std::vector<ItemPtr>& items, Mode mode,
                                           std::int64_t max_pairs, const PairPredicate& pair_allowed,
                                           const ProgressFn& progress, std::size_t workers,
                                           const std::stop_token& stop)>
      retrieve_candidates;
  std::function<std::vector<Box>(const cv::Mat& gray, const cv::Mat& inset, const cv::Mat& valid,
                                 const Box& excluded)>
      propose_zoom_sources;
  std::function<std::vector<PointPair>(std::span<const PointPair> pairs, const ImageItem& original_a,
                                       const ImageItem& original_b, const ImageItem& result_a,
                                       const ImageItem& result_b)>
      normalize_pairs;

  // Colour recall planes (budgeted mode).
  std::function<RecallPlanes(const cv::Mat& rgb)> recall_planes;
  std::function<double(const RecallPlanes& first, const RecallPlanes& second)> recall_score;
  std::function<std::vector<std::pair<int, int>>(std::span<const RecallPlanes> planes, int neighbors)>
      phase_neighbor_pairs;

  // The engine's own verification stages. A scan skips an empty slot: it then
  // verifies nothing, runs no small-region pass or recalls no colour pairs.
  std::function<std::vector<Match>(EngineState&, const CandidatePair&)> verify_candidate;
  std::function<void(EngineState&, const std::vector<ItemPtr>& inputs, std::vector<Match>& results,
                     const ProgressFn* progress)>
      small_region_pass;
  std::function<std::vector<CandidatePair>(EngineState&, const std::vector<ItemPtr>& analysis_items)>
      colour_recall;
};

// Every slot bound to the real function of its module.
EngineServices default_services();

// ---- Prepared images -----------------------------------------------------------

// One decoded unit: RGB pixels, gray plane and content mask, plus values
// computed once on first use (by one thread; concurrent callers wait for it).
// Built only by prepare().
class PreparedItem {
 public:
  using PlaneFn = std::function<GeometryPlanePtr(const cv::Mat& gray, const cv::Mat& mask)>;
  PreparedItem(cv::Mat rgb, cv::Mat gray, ContentMask mask,
               std::function<features::Features(const cv::Mat&)> extract = {}, PlaneFn plane = {});

  const cv::Mat& rgb() const { return rgb_; }    // CV_8UC3, RGB
  const cv::Mat& gray() const { return gray_; }  // CV_8UC1
  const ContentMask& mask() const { return mask_; }

  // extract() of rgb, computed on the first call.
  const features::Features& features() const;
  // Median of all gray values / of all RGB samples pooled (halves possible).
  double gray_median() const;
  double rgb_median() const;
  // Per channel R, G, B: the min-max stretched channel, or none when the channel
  // carries too little coloured signal inside the valid mask.
  const std::array<std::optional<cv::Mat>, 3>& fluorescence_planes() const;
  // _edge_map() of the gray plane.
  const cv::Mat& edge_map() const;
  // The geometry planes of the gray plane and of each fluorescence plane (null
  // where there is none) under mask().valid, made once for all pairs.
  const GeometryPlane& geometry_plane() const;
  const std::array<GeometryPlanePtr, 3>& fluorescence_geometry_planes() const;

  bool has_features() const { return features_ready_.load(std::memory_order_acquire); }
  bool has_fluorescence_planes() const { return fluorescence_ready_.load(std::memory_order_acquire); }
  bool has_edge_map() const { return edge_map_ready_.load(std::memory_order_acquire); }
  bool has_geometry_plane() const { return plane_ready_.load(std::memory_order_acquire); }
  bool has_fluorescence_geometry_planes() const {
    return fluorescence_planes_ready_.load(std::memory_order_acquire);
  }
  // Pixel planes plus the lazily computed arrays present at this moment.
  std::int64_t byte_size() const;

 private:
  cv::Mat rgb_;
  cv::Mat gray_;
  ContentMask mask_;
  std::function<features::Features(const cv::Mat&)> extract_;
  PlaneFn plane_fn_;
  mutable std::once_flag features_once_, gray_median_once_, rgb_median_once_, fluorescence_once_, edge_map_once_,
      plane_once_, fluorescence_planes_once_;
  mutable std::optional<features::Features> features_;
  mutable double gray_median_ = 0.0;
  mutable double rgb_median_ = 0.0;
  mutable std::optional<std::array<std::optional<cv::Mat>, 3>> fluorescence_;
  mutable cv::Mat edge_map_;
  mutable GeometryPlanePtr plane_;
  mutable std::array<GeometryPlanePtr, 3> fluorescence_geometry_planes_;
  // Set once the value above is complete, so that byte_size() may look at it
  // from another thread.
  mutable std::atomic<bool> features_ready_{false}, fluorescence_ready_{false}, edge_map_ready_{false},
      plane_ready_{false}, fluorescence_planes_ready_{false};
};
using PreparedPtr = std::shared_ptr<const PreparedItem>;

// The edges of a gray plane as the evidence compares them: Canny(55, 150, 3),
// resized to 128 x 128 with INTER_AREA (CV_8UC1).
cv::Mat _edge_map(const cv::Mat& gray);
// 1 - mean |difference| / 255 of two edge maps of one size.
double _edge_map_similarity(const cv::Mat& first, const cv::Mat& second);

// The fluorescence planes of an RGB image under a 0/1 valid mask.
std::array<std::optional<cv::Mat>, 3> _fluorescence_planes(const cv::Mat& rgb, const cv::Mat& valid);

// Row-major, 8 values per byte, the first in the most significant bit, the last
// byte padded with 0 bits.
std::vector<std::uint8_t> _pack_plane(const cv::Mat& plane);
// Exactly height x width 0/1 values from packed bytes.
cv::Mat _unpack_plane(const std::vector<std::uint8_t>& packed, int height, int width);

struct PackedMask {
  ItemPtr item;  // keeps the unit, and so its identity, alive
  int height = 0;
  int width = 0;
  std::array<std::vector<std::uint8_t>, 3> planes;  // valid, text_like, border_like
  double ratio = 0.0;
  std::int64_t bytes() const;
};

// The two identity-keyed LRU caches of one engine: prepared records and packed
// masks. Keys are unit addresses; every entry holds its unit.
// Every member may be called from several threads. prepare() is single-flight:
// while one caller builds a unit's record (outside the lock), other callers of
// that unit wait for it and receive the same record or the same exception, and
// callers of other units go on.
class ImageCaches {
 public:
  // The unit's record, cached or newly built with the given services.
  PreparedPtr prepare(const ItemPtr& item, const EngineServices& services);
  // Not while a prepare() runs.
  void clear();
  // Drops packed masks, then prepared records (the two newest stay), least
  // recently used first, until both together hold at most `bytes`.
  void trim_to(std::int64_t bytes);
  std::int64_t bytes() const;

  std::size_t prepared_entries() const;
  std::size_t packed_entries() const;
  std::int64_t packed_mask_bytes() const;
  std::int64_t prepared_bytes() const;
  bool holds_prepared(const ImageItem* item) const;
  bool holds_packed(const ImageItem* item) const;
  // Units in recency order, least recently used first.
  std::vector<const ImageItem*> prepared_order() const;
  std::vector<const ImageItem*> packed_order() const;
  // Test hook: callers now waiting for a record that another caller builds.
  std::size_t waiters() const;

 private:
  struct PreparedEntry {
    ItemPtr item;
    PreparedPtr record;
  };
  PreparedPtr build(const ItemPtr& item, const EngineServices& services);
  std::int64_t prepared_bytes_locked() const;

  mutable std::mutex mutex_;
  std::list<PreparedEntry> prepared_;  // least recently used first
  std::unordered_map<const ImageItem*, std::list<PreparedEntry>::iterator> prepared_index_;
  std::list<PackedMask> packed_;
  std::unordered_map<const ImageItem*, std::list<PackedMask>::iterator> packed_index_;
  std::int64_t packed_mask_bytes_ = 0;
  // Records being built, by unit; waiters hold the shared future.
  std::unordered_map<const ImageItem*, std::shared_future<PreparedPtr>> building_;
  std::size_t waiters_ = 0;
};

// ---- Engine state ----------------------------------------------------------------

struct EngineState {
  EngineState(double threshold = 0.72, std::int64_t max_results = 200, std::string_view mode = "accuracy",
              bool high_precision = true, bool internal = true, bool cross = true, bool comprehensive = true,
              EngineServices services = default_services());

  // Settings, fixed at construction.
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

// ---- Analysis items and pair admission -------------------------------------------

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

// ---- Verified crops ----------------------------------------------------------------

// A new unit holding the item's pixels inside `box` (clamped to the image):
// id "<id>-verified-<index>" (the numbers each kind of evidence uses are in
// crop_numbers.hpp), region in top-level coordinates, parent the item's parent
// or the item itself. Throws std::invalid_argument "empty crop
// box" when nothing is left after clamping.
ItemPtr crop_item(const ImageItem& item, const Box& box, int index);
// The same, cutting from the item's already decoded pixels `rgb`.
ItemPtr crop_item(const ImageItem& item, const cv::Mat& rgb, const Box& box, int index);

// The item itself when the unclamped box covers at least 92 % of it or is empty
// once clamped, else crop_item of the same arguments.
ItemPtr refine(const ItemPtr& item, const Box& box, int index);
ItemPtr refine(const ItemPtr& item, const cv::Mat& rgb, const Box& box, int index);

}  // namespace korvel::matching::engine
