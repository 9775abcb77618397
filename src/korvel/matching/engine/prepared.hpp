#pragma once
// The engine's prepared images and its two identity-keyed image caches.
//
// - Prepared records are shared read-only (std::shared_ptr<const PreparedItem>):
//   hold the pointer while working with one, since a later prepare() may evict
//   its cache entry. Their cv::Mat planes must never be written. Their lazy
//   values may be asked for from any thread of a scan.
// - Errors: prepare() passes decoding and mask-building errors through and
//   leaves both caches as they were.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/features/classical.hpp"
#include "korvel/matching/engine/services.hpp"
#include "korvel/matching/geometry.hpp"
#include "korvel/matching/masks.hpp"
#include "korvel/models.hpp"

namespace korvel::matching::engine {

// Byte bound of the prepared-image cache (its two newest entries always stay).
inline constexpr std::int64_t kPreparedCacheBytes = 201326592;
// Byte and entry bounds of the packed-mask cache.
inline constexpr std::int64_t kMaskCacheBytes = 67108864;
inline constexpr std::size_t kMaskCacheEntries = 1024;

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
  // Adds byte_size() to `total`, now and as each value above is completed,
  // until uncount() (or a count_in elsewhere) takes it out again: the running
  // total of the records a cache holds, which the working memory reads under
  // its lock at every admission.
  void count_in(const std::shared_ptr<std::atomic<std::int64_t>>& total) const;
  void uncount() const;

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
  void add_bytes(std::int64_t bytes) const;
  // byte_size(): the pixel planes, plus each value above once it is complete.
  mutable std::atomic<std::int64_t> bytes_;
  mutable std::mutex account_mutex_;  // orders growth against count_in
  mutable std::shared_ptr<std::atomic<std::int64_t>> account_;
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
  // byte_size() of the records in prepared_, kept by the records themselves.
  std::shared_ptr<std::atomic<std::int64_t>> prepared_total_ = std::make_shared<std::atomic<std::int64_t>>(0);
  // Records being built, by unit; waiters hold the shared future.
  std::unordered_map<const ImageItem*, std::shared_future<PreparedPtr>> building_;
  std::size_t waiters_ = 0;
};

}  // namespace korvel::matching::engine
