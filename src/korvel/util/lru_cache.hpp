#pragma once
// A least-recently-used cache bounded by bytes and/or entries, guarded by a
// re-entrant lock. Values are shared read-only: a cached value is never written
// after insertion.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace korvel::util {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  using Pointer = std::shared_ptr<const Value>;

  // A bound of 0 means "no bound" for that measure.
  LruCache(std::size_t max_bytes, std::size_t max_entries) : max_bytes_(max_bytes), max_entries_(max_entries) {}

  // The value under `key`, made most recently used; nullptr when absent.
  Pointer get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  bool contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return index_.count(key) != 0;
  }

  // Stores `value` as the most recently used entry, replacing an earlier value
  // of the key, then evicts the least recently used entries until both bounds
  // hold. A value larger than the byte bound on its own is not stored.
  // Returns whether the value is now cached.
  bool put(const Key& key, Pointer value, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    erase_locked(key);
    if (max_bytes_ != 0 && bytes > max_bytes_) return false;
    order_.push_front(Entry{key, std::move(value), bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    while ((max_bytes_ != 0 && bytes_ > max_bytes_) || (max_entries_ != 0 && order_.size() > max_entries_)) {
      erase_locked(order_.back().key);
    }
    return true;
  }

  // The cached value, or the value made by `make()` (then stored with
  // `size_of(value)` bytes). The lock is held while `make` runs, so concurrent
  // callers of one key compute it once; `make` may use the cache again.
  template <typename Make, typename SizeOf>
  Pointer get_or_create(const Key& key, Make&& make, SizeOf&& size_of) {
    std::lock_guard lock(mutex_);
    if (Pointer hit = get(key)) return hit;
    Pointer made = make();
    put(key, made, size_of(*made));
    return made;
  }

  bool erase(const Key& key) {
    std::lock_guard lock(mutex_);
    return erase_locked(key);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t max_entries() const { return max_entries_; }

  // For callers that must hold the cache's lock across several operations.
  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  struct Entry {
    Key key;
    Pointer value;
    std::size_t bytes;
  };

  bool erase_locked(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    bytes_ -= found->second->bytes;
    order_.erase(found->second);
    index_.erase(found);
    return true;
  }

  std::size_t max_bytes_;
  std::size_t max_entries_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace korvel::util
