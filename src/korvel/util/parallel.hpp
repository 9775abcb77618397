#pragma once
// An ordered work pipeline on threads of our own: tasks are produced one after
// another, worked on by several threads at once, and their results handed back
// on the calling thread strictly in the order of production. Whatever the
// number of threads, the caller sees the same deliveries in the same order and
// the same error, so work spread over the cores gives what one thread gives.
//
// ordered_pipeline(workers, next, work, deliver):
// - next() returns std::optional<Task>; an empty optional ends the production.
//   It is called under the pipeline's lock, so never by two threads at once,
//   and only while fewer than `lookahead` tasks (2 * workers unless given)
//   wait for their delivery: the memory held by results stays bounded, and a
//   slow task holds up the start of later ones only once that many are ahead.
// - work(Task&) returns the Result. Up to `workers` calls run at once, each on
//   a thread of the pipeline; it must be safe to call concurrently.
// - deliver(Result&) runs on the calling thread, once per task, in production
//   order, each after its own work finished.
// - With workers <= 1 there are no threads: next, work and deliver alternate on
//   the calling thread.
// - Memory-heavy work bounds itself: it asks the scan's util::WorkingMemory
//   for its bytes inside work(); the pipeline only bounds how far production
//   runs ahead of delivery.
// Errors: the earliest task (in production order) whose next(), work() or
// deliver() threw ends the pipeline. Every earlier task is delivered, no later
// one is, no further task is produced, every running work() finishes, and then
// that exception is rethrown on the calling thread. Exceptions of later tasks
// are dropped. A thread that cannot be started (std::system_error) ends the
// pipeline the same way before anything is produced. A failure of the
// pipeline's own bookkeeping on a worker (memory running out) ends it the same
// way on the calling thread: no exception ever leaves a worker thread.
// Stopping: with a stop token, a stop request ends the pipeline between tasks.
// No task is produced and no produced task starts after it is seen, nothing
// more is delivered, every running work() finishes (it may look at the token
// itself and end early), and then util::Stopped is thrown on the calling
// thread. Results and errors
// of the tasks not delivered are dropped: once the stop is seen, the pipeline
// ends with Stopped, whatever those tasks did. A stop requested after the last
// delivery changes nothing. One thread or many, the same holds. next() runs
// under the pipeline's lock and must not request the stop.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "korvel/util/stop.hpp"

namespace korvel::util {

// The hardware threads this process may run on (at least 1): those of its
// processor affinity where the system tells (a process confined to some cores
// by taskset or a container's cpuset), else all of the machine's.
inline std::size_t hardware_workers() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<std::size_t>(count);
}

template <typename Next, typename Work, typename Deliver>
void ordered_pipeline(std::size_t workers, Next&& next, Work&& work, Deliver&& deliver,
                      const std::stop_token& stop = {}, std::size_t lookahead = 0) {
  using Task = typename std::invoke_result_t<Next&>::value_type;
  using Result = std::invoke_result_t<Work&, Task&>;

  if (workers <= 1) {
    // A failure met after the stop was requested gives way to the stop, as it
    // does with several threads.
    for (;;) {
      throw_if_stopped(stop);
      std::optional<Task> task;
      try {
        task = next();
      } catch (...) {
        throw_if_stopped(stop);
        throw;
      }
      if (!task) return;
      Result result = [&]() -> Result {
        try {
          return work(*task);
        } catch (...) {
          throw_if_stopped(stop);
          throw;
        }
      }();
      throw_if_stopped(stop);
      deliver(result);
    }
  }

  struct Slot {
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable worker_wake;
  std::condition_variable delivery_wake;
  std::deque<Slot> slots;  // slots[k - delivered] belongs to task k
  std::size_t produced = 0;
  std::size_t delivered = 0;
  bool exhausted = false;
  bool ending = false;     // the pipeline winds down: no thread takes a task any more
  bool stopped = false;    // it does so because a stop was seen
  bool started = false;    // no thread produces before all of them run
  if (lookahead == 0) lookahead = 2 * workers;
  lookahead = std::max(lookahead, workers);

  // Whatever a worker meets outside work() (memory running out while a slot
  // is made, say) ends the pipeline from the calling thread, never the process.
  std::exception_ptr worker_failure;

  const auto run_worker = [&](std::unique_lock<std::mutex>& lock) {
    for (;;) {
      worker_wake.wait(lock, [&] {
        return ending || stop.stop_requested() ||
               (started && (exhausted || produced < delivered + lookahead));
      });
      if (ending || exhausted || stop.stop_requested()) return;
      const std::size_t k = produced;
      std::optional<Task> task;
      try {
        task = next();
        if (task) slots.emplace_back();
      } catch (...) {
        exhausted = true;
        try {
          slots.emplace_back();
          slots.back().error = std::current_exception();
          slots.back().done = true;
          ++produced;
        } catch (...) {
          if (!worker_failure) worker_failure = std::current_exception();
        }
        delivery_wake.notify_one();
        worker_wake.notify_all();
        return;
      }
      if (!task) {
        exhausted = true;
        delivery_wake.notify_one();
        worker_wake.notify_all();
        return;
      }
      ++produced;
      if (stop.stop_requested()) return;  // its slot is never delivered
      lock.unlock();
      std::optional<Result> result;
      std::exception_ptr error;
      try {
        result.emplace(work(*task));
      } catch (...) {
        error = std::current_exception();
      }
      try {
        task.reset();
      } catch (...) {
        if (!error) error = std::current_exception();
      }
      lock.lock();
      Slot& slot = slots[k - delivered];
      slot.result = std::move(result);
      slot.error = std::move(error);
      slot.done = true;
      delivery_wake.notify_one();
    }
  };
  const auto run = [&]() noexcept {
    std::unique_lock lock(mutex, std::defer_lock);
    try {
      lock.lock();
      run_worker(lock);
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      if (!worker_failure) worker_failure = std::current_exception();
      ending = true;
      exhausted = true;
      delivery_wake.notify_one();
      worker_wake.notify_all();
    }
  };

  // A stop request wakes every waiting thread at once, on the requesting
  // thread (at once here when it came already). The lock taken before the
  // notifications means no thread can miss the request between looking at the
  // token and starting to wait.
  const std::stop_callback wake_on_stop(stop, [&] {
    { const std::lock_guard lock(mutex); }
    worker_wake.notify_all();
    delivery_wake.notify_all();
  });

  std::vector<std::thread> threads;
  std::exception_ptr failure;
  try {
    threads.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    std::lock_guard lock(mutex);
    started = true;
  }
  worker_wake.notify_all();

  if (!failure) {
    std::unique_lock lock(mutex);
    for (;;) {
      delivery_wake.wait(lock, [&] {
        return stop.stop_requested() || worker_failure || (!slots.empty() && slots.front().done) ||
               (exhausted && slots.empty());
      });
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (worker_failure) {
        failure = worker_failure;
        break;
      }
      if (slots.empty()) break;
      Slot slot = std::move(slots.front());
      slots.pop_front();
      ++delivered;
      worker_wake.notify_all();
      if (slot.error) {
        failure = slot.error;
        break;
      }
      lock.unlock();
      try {
        deliver(*slot.result);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) break;
    }
  }
  {
    std::lock_guard lock(mutex);
    ending = true;
  }
  worker_wake.notify_all();
  for (std::thread& thread : threads) thread.join();
  if (stopped) throw Stopped{};
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::util
