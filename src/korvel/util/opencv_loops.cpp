#include "korvel/util/opencv_loops.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace korvel::util {

namespace {

std::atomic<int> g_scans{0};
thread_local int t_shared = 0;      // SharedLoops scopes open on this thread
thread_local int t_pool_index = 0;  // 0 on every thread but the pool's own

bool open_to_this_thread() { return g_scans.load(std::memory_order_relaxed) == 0 || t_shared > 0; }

// OpenCV's parallel backend: one loop at a time, run by its caller and up to
// threads - 1 helpers, each taking the next stripe until none is left.
class LoopPool final : public cv::parallel::ParallelForAPI {
 public:
  explicit LoopPool(int threads) : threads_(std::max(1, threads)) {}

  ~LoopPool() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    if (tasks <= 0) return;
    const int threads = threads_.load(std::memory_order_relaxed);
    if (tasks == 1 || threads <= 1 || !open_to_this_thread()) {
      body(0, tasks, data);
      return;
    }
    std::unique_lock lock(mutex_);
    if (busy_) {  // another thread's loop has the pool
      lock.unlock();
      body(0, tasks, data);
      return;
    }
    busy_ = true;
    const int helpers = std::min(threads, tasks) - 1;
    try {
      while (static_cast<int>(helpers_.size()) < helpers) {
        const int index = static_cast<int>(helpers_.size()) + 1;
        helpers_.emplace_back([this, index] { serve(index); });
      }
    } catch (...) {
      // A helper that cannot be started (no thread, no memory): the loop runs
      // on those there are, its caller included.
    }
    body_ = body;
    data_ = data;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    seats_ = std::min(helpers, static_cast<int>(helpers_.size()));
    error_ = nullptr;
    open_ = true;
    ++generation_;
    lock.unlock();
    wake_.notify_all();

    run_stripes();

    lock.lock();
    open_ = false;  // helpers that wake from now on leave this loop alone
    done_.wait(lock, [this] { return active_ == 0; });
    busy_ = false;
    const std::exception_ptr error = error_;
    error_ = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
  }

  int getThreadNum() const override { return t_pool_index; }

  int getNumThreads() const override { return open_to_this_thread() ? threads_.load(std::memory_order_relaxed) : 1; }

  int setNumThreads(int threads) override {
    return threads_.exchange(std::max(1, threads), std::memory_order_relaxed);
  }

  const char* getName() const override { return "korvel"; }

 private:
  void serve(int index) {
    t_pool_index = index;
    t_shared = 1;  // a stripe sees the thread count its caller sees
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || (open_ && generation_ != seen && seats_ > 0); });
      if (quit_) return;
      seen = generation_;
      --seats_;
      ++active_;
      lock.unlock();
      run_stripes();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  // Runs the current loop's stripes one at a time until none is left. The
  // first error stops the loop: no stripe starts after it.
  void run_stripes() {
    for (;;) {
      const int stripe = next_.fetch_add(1, std::memory_order_relaxed);
      if (stripe >= tasks_) return;
      try {
        body_(stripe, stripe + 1, data_);
      } catch (...) {
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
        next_.store(tasks_, std::memory_order_relaxed);
      }
    }
  }

  std::atomic<int> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> helpers_;
  bool quit_ = false;
  bool busy_ = false;
  bool open_ = false;
  std::uint64_t generation_ = 0;
  int seats_ = 0;   // helpers that may still join the current loop
  int active_ = 0;  // helpers working on it
  // The current loop, written before open_ is set and read by helpers after
  // they joined under the mutex; tasks_ stays fixed while anyone runs stripes.
  FN_parallel_for_body_cb_t body_ = nullptr;
  void* data_ = nullptr;
  int tasks_ = 0;
  std::atomic<int> next_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

}  // namespace

void install_opencv_loop_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenCV hands the backend its own thread count (its default, or what
    // cv::setNumThreads set) when it is installed.
    cv::parallel::setParallelForBackend(std::make_shared<LoopPool>(cv::getNumThreads()), true);
  });
}

ScanLoops::ScanLoops() {
  install_opencv_loop_pool();
  g_scans.fetch_add(1, std::memory_order_relaxed);
}

ScanLoops::~ScanLoops() { g_scans.fetch_sub(1, std::memory_order_relaxed); }

SharedLoops::SharedLoops(bool wanted) : wanted_(wanted) {
  if (wanted_) ++t_shared;
}

SharedLoops::~SharedLoops() {
  if (wanted_) --t_shared;
}

}  // namespace korvel::util
