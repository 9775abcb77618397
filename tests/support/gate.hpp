#pragma once
// A gate for concurrency tests: workers announce themselves and wait until the
// test opens it, so a test can hold one computation open while it starts others.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvel::testing {

class Gate {
 public:
  // Counts the caller as arrived and blocks until the gate is open.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Counts the caller as arrived without waiting.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  // Blocks until `count` callers have arrived.
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// Gives threads that announced themselves a chance to reach the call they are
// about to make (they then block inside it; nothing here depends on timing).
inline void let_others_run() {
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
}

}  // namespace korvel::testing
