#pragma once
// A least-recently-used cache bounded by bytes and/or entries.
//
// Thread safety: every member may be called from any thread. The map is guarded
// by one lock that is held only for map work, never while a value is made.
// get_or_create is single-flight: the first caller of a missing key makes its
// value while later callers of that key wait for it, and callers of other keys
// go on meanwhile. Values are shared read-only: a cached value is never written
// after insertion.
//
// Lifetime: a process-wide cache that worker threads use is deliberately never
// destroyed (a leaked function-local static), so no worker can reach a destroyed
// cache while the process exits.
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace korvel::util {

// What get_or_create does with a made value larger than the whole byte bound.
enum class Oversized {
  Skip,      // return it without storing it; the cached entries stay
  EvictAll,  // return it without storing it and empty the cache
};

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  using Pointer = std::shared_ptr<const Value>;

  // A bound of 0 means "no bound" for that measure.
  LruCache(std::size_t max_bytes, std::size_t max_entries) : max_bytes_(max_bytes), max_entries_(max_entries) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value under `key`, made most recently used; nullptr when absent.
  Pointer get(const Key& key) {
    std::lock_guard lock(mutex_);
    return get_locked(key);
  }

  // Whether `key` is held (does not touch the order).
  bool contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return index_.count(key) != 0;
  }

  // Stores `value` as the most recently used entry, replacing an earlier value
  // of the key, then evicts the least recently used entries until both bounds
  // hold. A value larger than the byte bound on its own is not stored (and
  // evicts nothing). Returns whether the value is now cached.
  bool put(const Key& key, Pointer value, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    return put_locked(key, std::move(value), bytes);
  }

  // The cached value, or the value made by `make()` (a Pointer), then stored
  // with `size_of(value)` bytes. Single-flight per key: while one caller makes
  // the value of a key, other callers of that key wait and receive the same
  // value (or the same exception); callers of other keys are not held up. A
  // failure of `make` reaches every waiting caller and stores nothing. `make`
  // may use the cache for other keys, never for its own.
  template <typename Make, typename SizeOf>
  Pointer get_or_create(const Key& key, Make&& make, SizeOf&& size_of, Oversized oversized = Oversized::Skip) {
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock lock(mutex_);
      if (Pointer hit = get_locked(key)) return hit;
      auto running = flights_.find(key);
      if (running != flights_.end()) {
        std::shared_future<Pointer> result = running->second->result;
        ++running->second->waiters;
        lock.unlock();
        return result.get();
      }
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
    }
    Pointer made;
    try {
      made = make();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        flights_.erase(key);
      }
      flight->promise.set_exception(std::current_exception());
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      if (!put_locked(key, made, size_of(*made)) && oversized == Oversized::EvictAll) clear_locked();
      flights_.erase(key);
    }
    flight->promise.set_value(made);
    return made;
  }

  bool erase(const Key& key) {
    std::lock_guard lock(mutex_);
    return erase_locked(key);
  }

  // Empties the cache. A value being made meanwhile is still stored when done.
  void clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

  // Drops the least recently used entries until at most `bytes` are held (a
  // value being made meanwhile is still stored when done).
  void trim_to(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    while (!order_.empty() && bytes_ > bytes) erase_locked(order_.back().key);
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

  // How many callers have come to wait for the value of `key` being made now
  // (0 when none is being made), so a test can tell they are waiting.
  std::size_t waiters(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto running = flights_.find(key);
    return running == flights_.end() ? 0 : running->second->waiters;
  }

 private:
  struct Entry {
    Key key;
    Pointer value;
    std::size_t bytes = 0;
  };

  // One value being made; its waiters hold the shared future.
  struct Flight {
    std::promise<Pointer> promise;
    std::shared_future<Pointer> result = promise.get_future().share();
    std::size_t waiters = 0;
  };

  Pointer get_locked(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  bool put_locked(const Key& key, Pointer value, std::size_t bytes) {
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

  bool erase_locked(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    bytes_ -= found->second->bytes;
    order_.erase(found->second);
    index_.erase(found);
    return true;
  }

  void clear_locked() {
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  const std::size_t max_bytes_;
  const std::size_t max_entries_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
  std::unordered_map<Key, std::shared_ptr<Flight>, Hash> flights_;
  mutable std::mutex mutex_;
};

}  // namespace korvel::util
