#pragma once
// Content-keyed memo for functions of an image array. An entry is found by the
// array's content (shape, element type, SHA-256 of its row-major bytes) and the
// further integer arguments of the call, never by the identity of the cv::Mat:
// a fresh decode, a clone or a sub-image view of equal pixels is answered from
// the memo. Each memo is bounded by a byte budget with least-recently-used
// eviction and guarded by its own lock, which is held only for map work (never
// while a value is computed), so no thread ever holds two of them. The memos of
// a scan belong to its session (see session_caches.hpp) and live as long as it.
//
// Memoised values are shared between callers and never written after they are
// stored: callers clone an array before changing it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/util/lru_cache.hpp"

namespace korvel::matching {

// The content identity of one call: the array and the further arguments.
struct ArrayKey {
  std::vector<int> shape;  // dimension lengths; the channel count last when above 1
  int depth = 0;           // element type (CV_8U, CV_8S, CV_32F, ...)
  std::string digest;      // SHA-256 of the element bytes in row-major order
  std::vector<std::int64_t> args;
  friend bool operator==(const ArrayKey&, const ArrayKey&) = default;
};

struct ArrayKeyHash {
  std::size_t operator()(const ArrayKey& key) const;
};

// The key of `array` (any layout: a non-continuous view is hashed row by row,
// giving the digest of its row-major copy) with the further arguments.
ArrayKey array_key(const cv::Mat& array, std::vector<std::int64_t> args = {});

namespace preparation_cache {
// Byte charges of the memo: an array costs its element bytes plus kArrayCost,
// a record kRecordCost plus its parts, any other value kValueCost, and every
// entry kEntryCost on top of its value.
inline constexpr std::size_t kArrayCost = 128;
inline constexpr std::size_t kRecordCost = 64;
inline constexpr std::size_t kValueCost = 64;
inline constexpr std::size_t kEntryCost = 192;

// Cost of one array value.
std::size_t _size(const cv::Mat& array);
}  // namespace preparation_cache

// One memoised function's cache. `CostOf` gives the cost of a value without the
// entry charge.
template <typename Value>
class ArrayMemo {
 public:
  using Pointer = std::shared_ptr<const Value>;
  using CostOf = std::size_t (*)(const Value&);

  // A budget of 0 stores nothing (every entry costs at least kEntryCost, while
  // the underlying cache would read 0 as "unbounded").
  ArrayMemo(std::size_t max_bytes, CostOf cost_of)
      : max_bytes_(max_bytes), cost_of_(cost_of), cache_(max_bytes == 0 ? 1 : max_bytes, 0) {}
  ArrayMemo(const ArrayMemo&) = delete;
  ArrayMemo& operator=(const ArrayMemo&) = delete;

  // The memoised value of `compute()` for `array` and `args`. `compute` runs
  // without the lock and receives nothing: it closes over the caller's own
  // array. Single-flight: concurrent callers of one key wait for the first
  // caller's value, callers of other keys go on. A value dearer than the budget
  // is returned without being stored. A failure of `compute` reaches the callers
  // of that key and stores nothing.
  template <typename Compute>
  Pointer operator()(const cv::Mat& array, std::vector<std::int64_t> args, Compute&& compute) {
    return cache_.get_or_create(
        array_key(array, std::move(args)), [&] { return std::make_shared<const Value>(compute()); },
        [this](const Value& value) { return cost_of_(value) + preparation_cache::kEntryCost; });
  }

  // Empties this memo; a computation running meanwhile may still store its value.
  void cache_clear() { cache_.clear(); }

  // Drops the least recently used entries until at most `bytes` are charged.
  void trim_to(std::size_t bytes) { cache_.trim_to(bytes); }

  std::size_t size() const { return cache_.size(); }
  std::size_t used() const { return cache_.bytes(); }
  std::size_t max_bytes() const { return max_bytes_; }
  // How many callers wait for the value of `array` and `args` being computed
  // now (0 when none is), so a test can tell they are waiting.
  std::size_t waiters(const cv::Mat& array, std::vector<std::int64_t> args = {}) const {
    return cache_.waiters(array_key(array, std::move(args)));
  }

 private:
  std::size_t max_bytes_;
  CostOf cost_of_;
  util::LruCache<ArrayKey, Value, ArrayKeyHash> cache_;
};

// Median of all elements of `array` (all channels together); for an even count
// the mean of the two middle values. Memoised by content in `memo` when given.
// Throws std::invalid_argument for an empty array.
double cached_median(const cv::Mat& array, ArrayMemo<double>* memo = nullptr);
inline constexpr std::size_t MEDIAN_MEMO_BYTES = 1048576;
std::size_t median_cost(const double&);

}  // namespace korvel::matching
