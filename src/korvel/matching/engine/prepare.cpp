// Prepared images and the engine's two identity-keyed caches.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "korvel/features/pixels.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/util/numeric.hpp"

namespace korvel::matching::engine {

namespace {

// Turns an image unit into a decoded record (RGB, gray, content mask) whose costlier derived
// values are computed on first use and then kept. prepare() looks in the record cache, joins a
// build already running for that unit, or runs build(), which decodes the pixels and restores the
// mask from the packed cache or makes and packs a new one. Records report their growing size into
// a shared running total, and that total drives eviction. One mutex guards both caches' lists and
// indexes, while decoding and mask building run outside it.
std::int64_t mat_bytes(const cv::Mat& m) {
  return m.empty() ? 0 : static_cast<std::int64_t>(m.total()) * static_cast<std::int64_t>(m.elemSize());
}

// Median of all 8-bit samples of `m` (any channel count) through a histogram.
double byte_median(const cv::Mat& m) {
  std::array<std::int64_t, 256> counts{};
  std::int64_t count = 0;
  const int channels = m.channels();
  for (int r = 0; r < m.rows; ++r) {
    const std::uint8_t* row = m.ptr<std::uint8_t>(r);
    // Channels are interleaved, so a row holds cols x channels samples; going row by row also
    // copes with padding between rows.
    const int n = m.cols * channels;
    for (int k = 0; k < n; ++k) ++counts[row[k]];
    count += n;
  }
  return util::histogram_median(counts, 0, count);
}

}  // namespace

// Members initialise in declaration order, and bytes_ is declared after the planes and the mask,
// so the sizes are read from the filled members and not from the moved-from parameters.
PreparedItem::PreparedItem(cv::Mat rgb, cv::Mat gray, ContentMask mask,
                           std::function<features::Features(const cv::Mat&)> extract, PlaneFn plane)
    : rgb_(std::move(rgb)),
      gray_(std::move(gray)),
      mask_(std::move(mask)),
      extract_(std::move(extract)),
      plane_fn_(std::move(plane)),
      bytes_(mat_bytes(rgb_) + mat_bytes(gray_) + mat_bytes(mask_.valid) + mat_bytes(mask_.text_like) +
             mat_bytes(mask_.border_like)) {}

namespace {

GeometryPlanePtr plane_of(const PreparedItem::PlaneFn& fn, const cv::Mat& gray, const cv::Mat& mask) {
  return fn ? fn(gray, mask) : matching::geometry_plane(gray, mask);
}

}  // namespace

const GeometryPlane& PreparedItem::geometry_plane() const {
  // If the computation throws, call_once leaves its flag unset and the next caller tries again.
  // The other lazy values follow the same pattern.
  std::call_once(plane_once_, [this] {
    plane_ = plane_of(plane_fn_, gray_, mask_.valid);
    // The release store comes after the value is written, so a thread that sees
    // has_geometry_plane() return true also sees the finished plane.
    plane_ready_.store(true, std::memory_order_release);
    add_bytes(static_cast<std::int64_t>(plane_->own_bytes()));
  });
  return *plane_;
}

const std::array<GeometryPlanePtr, 3>& PreparedItem::fluorescence_geometry_planes() const {
  std::call_once(fluorescence_planes_once_, [this] {
    // Runs inside another call_once, which works because fluorescence_planes() has its own flag
    // and never calls back here.
    const auto& planes = fluorescence_planes();
    for (std::size_t channel = 0; channel < 3; ++channel)
      if (planes[channel]) fluorescence_geometry_planes_[channel] = plane_of(plane_fn_, *planes[channel], mask_.valid);
    fluorescence_planes_ready_.store(true, std::memory_order_release);
    std::int64_t added = 0;
    for (const GeometryPlanePtr& plane : fluorescence_geometry_planes_)
      if (plane) added += static_cast<std::int64_t>(plane->own_bytes());
    add_bytes(added);
  });
  return fluorescence_geometry_planes_;
}

const features::Features& PreparedItem::features() const {
  std::call_once(features_once_, [this] {
    features_ = extract_ ? extract_(rgb_) : features::extract(rgb_);
    features_ready_.store(true, std::memory_order_release);
    add_bytes(mat_bytes(features_->gray) +
              static_cast<std::int64_t>(sizeof(features_->phash) + sizeof(features_->dhash)) +
              static_cast<std::int64_t>(features_->histogram.size() * sizeof(float)));
  });
  return *features_;
}

double PreparedItem::gray_median() const {
  // Medians add nothing to the byte count: they are plain doubles inside the record, not arrays
  // allocated later.
  std::call_once(gray_median_once_, [this] { gray_median_ = byte_median(gray_); });
  return gray_median_;
}

double PreparedItem::rgb_median() const {
  std::call_once(rgb_median_once_, [this] { rgb_median_ = byte_median(rgb_); });
  return rgb_median_;
}

const std::array<std::optional<cv::Mat>, 3>& PreparedItem::fluorescence_planes() const {
  std::call_once(fluorescence_once_, [this] {
    fluorescence_ = _fluorescence_planes(rgb_, mask_.valid);
    fluorescence_ready_.store(true, std::memory_order_release);
    std::int64_t added = 0;
    for (const auto& plane : *fluorescence_)
      if (plane) added += mat_bytes(*plane);
    add_bytes(added);
  });
  return *fluorescence_;
}

const cv::Mat& PreparedItem::edge_map() const {
  std::call_once(edge_map_once_, [this] {
    edge_map_ = _edge_map(gray_);
    edge_map_ready_.store(true, std::memory_order_release);
    add_bytes(mat_bytes(edge_map_));
  });
  return edge_map_;
}

std::int64_t PreparedItem::byte_size() const { return bytes_.load(std::memory_order_relaxed); }

void PreparedItem::add_bytes(std::int64_t bytes) const {
  // Without the lock, growth could be counted twice: bytes_ rises from 100 to 120, count_in() adds
  // 120 to a new total, then this call adds its 20 again. With it, the total gets either 120 at
  // once or 100 and then 20.
  std::lock_guard lock(account_mutex_);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (account_) account_->fetch_add(bytes, std::memory_order_relaxed);
}

void PreparedItem::count_in(const std::shared_ptr<std::atomic<std::int64_t>>& total) const {
  std::lock_guard lock(account_mutex_);
  // The old total loses exactly what it was given so far, so moving a record between totals, or
  // counting it twice in the same one, leaves no residue.
  if (account_) account_->fetch_sub(bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  account_ = total;
  if (account_) account_->fetch_add(bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void PreparedItem::uncount() const { count_in(nullptr); }

cv::Mat _edge_map(const cv::Mat& gray) {
  cv::Mat edges, small;
  cv::Canny(gray, edges, 55, 150, 3, false);
  // Area averaging turns the 0/255 edges into graded densities, and the fixed size lets images of
  // different dimensions be compared.
  cv::resize(edges, small, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
  return small;
}

double _edge_map_similarity(const cv::Mat& first, const cv::Mat& second) {
  cv::Mat difference;
  cv::absdiff(first, second, difference);
  // A mean difference of 51 gives 1 - 51/255 = 0.8; identical maps give 1. Both maps must share
  // size and type for absdiff.
  return 1.0 - cv::mean(difference)[0] / 255.0;
}

std::array<std::optional<cv::Mat>, 3> _fluorescence_planes(const cv::Mat& rgb, const cv::Mat& valid) {
  // Widened so that the sums and differences below cannot wrap.
  cv::Mat wide;
  rgb.convertTo(wide, CV_16SC3);
  const cv::Mat minimum = features::channel_min(wide);
  const cv::Mat chroma = features::channel_max(wide) - minimum;
  std::vector<cv::Mat> channels;
  cv::split(wide, channels);
  std::vector<cv::Mat> bytes;
  cv::split(rgb, bytes);
  const std::int64_t pixels = static_cast<std::int64_t>(rgb.total());
  std::array<std::optional<cv::Mat>, 3> planes;
  for (int c = 0; c < 3; ++c) {
    // Counts the pixels where this channel stands more than 6 above the pixel's lowest channel,
    // the channel spread exceeds 10 and the mask is set. (40, 30, 28) counts for red (12 above,
    // spread 12) but not for green (2 above). Neutral gray pixels count for no channel.
    std::int64_t signal = 0;
    for (int r = 0; r < rgb.rows; ++r) {
      const std::int16_t* plane = channels[c].ptr<std::int16_t>(r);
      const std::int16_t* low = minimum.ptr<std::int16_t>(r);
      const std::int16_t* span = chroma.ptr<std::int16_t>(r);
      const std::uint8_t* ok = valid.ptr<std::uint8_t>(r);
      for (int x = 0; x < rgb.cols; ++x)
        if (plane[x] > low[x] + 6 && span[x] > 10 && ok[x] != 0) ++signal;
    }
    // signal / pixels < 0.01, kept exact in integers.
    if (signal * 100 < pixels || signal < 100) continue;
    // Declared inside the loop so that each channel gets its own buffer; cv::Mat assignment shares
    // pixels, so a reused matrix could be overwritten by the next channel. The stretch spans the
    // whole channel, masked-out pixels included: with a range of 20 to 120, 20 becomes 0 and 120
    // becomes 255.
    cv::Mat stretched;
    cv::normalize(bytes[c], stretched, 0, 255, cv::NORM_MINMAX, CV_8U);
    planes[c] = stretched;
  }
  return planes;
}

std::vector<std::uint8_t> _pack_plane(const cv::Mat& plane) {
  const std::int64_t count = static_cast<std::int64_t>(plane.total());
  // Rounds up to whole bytes: 10 values take 2. Bits run on across row ends, so value 9 lands in
  // byte 1 under 0x40. Any nonzero value is stored as 1.
  std::vector<std::uint8_t> packed(static_cast<std::size_t>((count + 7) / 8), 0);
  std::int64_t k = 0;
  for (int r = 0; r < plane.rows; ++r) {
    const std::uint8_t* row = plane.ptr<std::uint8_t>(r);
    for (int x = 0; x < plane.cols; ++x, ++k)
      if (row[x] != 0) packed[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  }
  return packed;
}

cv::Mat _unpack_plane(const std::vector<std::uint8_t>& packed, int height, int width) {
  // Height and width must be those of the packed plane, since the bit stream carries no row marks
  // and its length is not checked here.
  cv::Mat plane(height, width, CV_8UC1);
  std::int64_t k = 0;
  for (int r = 0; r < height; ++r) {
    std::uint8_t* row = plane.ptr<std::uint8_t>(r);
    for (int x = 0; x < width; ++x, ++k)
      row[x] = (packed[static_cast<std::size_t>(k / 8)] >> (7 - k % 8)) & 1u;
  }
  return plane;
}

std::int64_t PackedMask::bytes() const {
  return static_cast<std::int64_t>(planes[0].size() + planes[1].size() + planes[2].size());
}

PreparedPtr ImageCaches::prepare(const ItemPtr& item, const EngineServices& services) {
  const ImageItem* key = item.get();
  std::promise<PreparedPtr> promise;
  {
    std::unique_lock lock(mutex_);
    if (auto hit = prepared_index_.find(key); hit != prepared_index_.end()) {
      // splice relinks the node as most recently used without invalidating the iterator held in
      // the index.
      prepared_.splice(prepared_.end(), prepared_, hit->second);
      return hit->second->record;
    }
    if (auto running = building_.find(key); running != building_.end()) {
      // A copy of the future is needed, because the builder erases the map entry once it has
      // finished.
      const std::shared_future<PreparedPtr> result = running->second;
      ++waiters_;
      lock.unlock();
      // Waits without the mutex, which the builder needs to publish its result. Keeping wait()
      // apart from get() lets waiters_ be decremented even when get() rethrows the builder's
      // exception.
      result.wait();
      lock.lock();
      --waiters_;
      lock.unlock();
      return result.get();
    }
    // Registered under the same lock as the two lookups, so just one caller becomes the builder of
    // a unit.
    building_.emplace(key, promise.get_future().share());
  }
  PreparedPtr record;
  try {
    // Must run unlocked: build() takes the same non-recursive mutex itself.
    record = build(item, services);
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // Removed before the exception is delivered, so a later call starts a fresh build instead of
      // meeting the failed one.
      building_.erase(key);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    // Inserting the record and erasing the running build share one locked section; otherwise a
    // caller could find neither and build the unit again.
    std::lock_guard lock(mutex_);
    prepared_.push_back(PreparedEntry{item, record});
    prepared_index_[key] = std::prev(prepared_.end());
    // Counted before the eviction loop, so the bound covers the new record too. Lock order is
    // mutex_, then the record's account mutex; add_bytes() takes just the latter.
    record->count_in(prepared_total_);
    // Sizes are taken as they are now, values computed since insertion included.
    while (prepared_.size() > 2 && prepared_bytes_locked() > kPreparedCacheBytes) {
      // Uncounting lowers the total that the loop tests. Callers may still hold the record, but
      // its later growth no longer weighs on the cache. With records of 100, 80 and 60 MiB against
      // the 192 MiB bound, dropping the oldest leaves 140.
      prepared_.front().record->uncount();
      prepared_index_.erase(prepared_.front().item.get());
      prepared_.pop_front();
    }
    building_.erase(key);
  }
  // Fulfilled after the lock is released, so woken waiters can take the mutex straight away.
  promise.set_value(record);
  return record;
}

PreparedPtr ImageCaches::build(const ItemPtr& item, const EngineServices& services) {
  const ImageItem* key = item.get();
  cv::Mat decoded = services.open_image(*item);
  // The decoder hands out upright 8-bit RGB; anything else is brought to it.
  cv::Mat rgb = decoded;
  // convertTo without a scale saturates and does not rescale: a 16-bit sample of 300 becomes 255.
  if (rgb.depth() != CV_8U) rgb.convertTo(rgb, CV_8U);
  if (rgb.channels() == 1) cv::cvtColor(rgb, rgb, cv::COLOR_GRAY2RGB);
  if (rgb.channels() == 4) cv::cvtColor(rgb, rgb, cv::COLOR_RGBA2RGB);
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);

  ContentMask mask;
  bool restored = false;
  {
    std::lock_guard lock(mutex_);
    if (auto packed = packed_index_.find(key); packed != packed_index_.end()) {
      packed_.splice(packed_.end(), packed_, packed->second);
      // This reference is valid just while the lock is held, as another thread's insertion may
      // evict the entry; hence the unpacking under the lock.
      const PackedMask& entry = *packed->second;
      mask.valid = _unpack_plane(entry.planes[0], entry.height, entry.width);
      mask.text_like = _unpack_plane(entry.planes[1], entry.height, entry.width);
      mask.border_like = _unpack_plane(entry.planes[2], entry.height, entry.width);
      mask.information_ratio = entry.ratio;
      restored = true;
    }
  }
  if (!restored) {
    // Built before anything is inserted: a failure leaves both caches as they were.
    mask = services.build_scientific_mask(rgb);
    PackedMask entry;
    entry.item = item;
    entry.height = gray.rows;
    entry.width = gray.cols;
    entry.planes = {_pack_plane(mask.valid), _pack_plane(mask.text_like), _pack_plane(mask.border_like)};
    entry.ratio = mask.information_ratio;
    std::lock_guard lock(mutex_);
    // The size is read before the entry is moved from. A 1000 x 1000 unit costs 3 x 125000 bytes,
    // so about 178 such masks fit the byte bound, well before the entry bound.
    packed_mask_bytes_ += entry.bytes();
    packed_.push_back(std::move(entry));
    // The key cannot be present already: prepare() lets one builder per unit run, and that builder
    // has just missed it.
    packed_index_[key] = std::prev(packed_.end());
    while (!packed_.empty() && (packed_mask_bytes_ > kMaskCacheBytes || packed_.size() > kMaskCacheEntries)) {
      // Unlike the prepared cache, this one may empty itself: a mask larger than the whole bound
      // is dropped right after insertion, and the record still keeps its unpacked copy.
      packed_mask_bytes_ -= packed_.front().bytes();
      packed_index_.erase(packed_.front().item.get());
      packed_.pop_front();
    }
  }
  return std::make_shared<const PreparedItem>(rgb, gray, std::move(mask), services.extract, services.geometry_plane);
}

void ImageCaches::clear() {
  std::lock_guard lock(mutex_);
  // Records still held elsewhere would otherwise go on adding to the total of a cache that no
  // longer contains them.
  for (const PreparedEntry& entry : prepared_) entry.record->uncount();
  prepared_.clear();
  prepared_index_.clear();
  packed_.clear();
  packed_index_.clear();
  packed_mask_bytes_ = 0;
}

void ImageCaches::trim_to(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  std::int64_t prepared = prepared_bytes_locked();
  // With a target of 100, 90 bytes of records and three masks of 10, two masks go and no record
  // does.
  while (!packed_.empty() && prepared + packed_mask_bytes_ > bytes) {
    packed_mask_bytes_ -= packed_.front().bytes();
    packed_index_.erase(packed_.front().item.get());
    packed_.pop_front();
  }
  while (prepared_.size() > 2 && prepared + packed_mask_bytes_ > bytes) {
    prepared_.front().record->uncount();
    prepared_index_.erase(prepared_.front().item.get());
    prepared_.pop_front();
    // Read again instead of subtracting, since other threads may have completed lazy values in the
    // meantime.
    prepared = prepared_bytes_locked();
  }
}

std::int64_t ImageCaches::bytes() const {
  std::lock_guard lock(mutex_);
  return prepared_bytes_locked() + packed_mask_bytes_;
}

std::size_t ImageCaches::prepared_entries() const {
  std::lock_guard lock(mutex_);
  return prepared_index_.size();
}

std::size_t ImageCaches::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

std::size_t ImageCaches::packed_entries() const {
  std::lock_guard lock(mutex_);
  return packed_index_.size();
}

std::int64_t ImageCaches::packed_mask_bytes() const {
  std::lock_guard lock(mutex_);
  return packed_mask_bytes_;
}

bool ImageCaches::holds_prepared(const ImageItem* item) const {
  std::lock_guard lock(mutex_);
  // Looks up without moving the entry, so asking does not change the eviction order.
  return prepared_index_.count(item) != 0;
}

bool ImageCaches::holds_packed(const ImageItem* item) const {
  std::lock_guard lock(mutex_);
  return packed_index_.count(item) != 0;
}

std::int64_t ImageCaches::prepared_bytes() const {
  std::lock_guard lock(mutex_);
  return prepared_bytes_locked();
}

// Callers hold mutex_, which fixes the set of records; the figure may still rise as a record
// completes a lazy value.
std::int64_t ImageCaches::prepared_bytes_locked() const { return prepared_total_->load(std::memory_order_relaxed); }

std::vector<const ImageItem*> ImageCaches::prepared_order() const {
  std::lock_guard lock(mutex_);
  std::vector<const ImageItem*> order;
  // The pointers own nothing: they stay valid only as long as something else holds the units.
  for (const PreparedEntry& entry : prepared_) order.push_back(entry.item.get());
  return order;
}

std::vector<const ImageItem*> ImageCaches::packed_order() const {
  std::lock_guard lock(mutex_);
  std::vector<const ImageItem*> order;
  for (const PackedMask& entry : packed_) order.push_back(entry.item.get());
  return order;
}

PreparedPtr prepare(EngineState& state, const ItemPtr& item) { return state.caches.prepare(item, state.services); }

}  // namespace korvel::matching::engine
