// The ordered pipeline: deliveries in production order whatever the threads,
// the earliest error rethrown, production stopped after it, and a stop
// request honoured between tasks.
#include "korvel/util/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace korvel::util {
namespace {

// Work whose length varies from task to task, so that with several threads
// later tasks often finish before earlier ones.
std::uint64_t churn(std::size_t task) {
  std::uint64_t x = task + 1;
  const std::size_t rounds = 2000 + (task * 7919) % 5 * 40000;
  for (std::size_t i = 0; i < rounds; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

struct Trace {
  std::vector<std::size_t> delivered;
  std::vector<std::uint64_t> values;
  std::string error;
  std::size_t produced = 0;
};

// Tasks 0..count-1; `fails` maps a task to the text it throws in work(). With
// `hold` = {early, late}, task `early` finishes only after task `late` has
// thrown (with several threads; one thread runs them in turn).
Trace run(std::size_t workers, std::size_t count, const std::vector<std::pair<std::size_t, std::string>>& fails = {},
        std::optional<std::size_t> deliver_fails_at = std::nullopt,
        std::optional<std::pair<std::size_t, std::size_t>> hold = std::nullopt) {
  Trace r;
  std::size_t next = 0;
  korvel::testing::Gate late_thrown;
  try {
    ordered_pipeline(
        workers,
        [&]() -> std::optional<std::size_t> {
          if (next >= count) return std::nullopt;
          ++r.produced;
          return next++;
        },
        [&](std::size_t task) {
          const std::uint64_t value = churn(task);
          if (hold && workers > 1 && task == hold->first) {
            late_thrown.wait_for_arrivals(1);
            korvel::testing::let_others_run();  // the late task's thread hands its error in
          }
          // The late task is counted as its error unwinds out of this call.
          struct Thrown {
            korvel::testing::Gate* gate = nullptr;
            ~Thrown() {
              if (gate) gate->arrive();
            }
          } thrown;
          if (hold && task == hold->second) thrown.gate = &late_thrown;
          for (const auto& [k, text] : fails)
            if (k == task) throw std::runtime_error(text);
          return std::make_pair(task, value);
        },
        [&](std::pair<std::size_t, std::uint64_t>& done) {
          if (deliver_fails_at && done.first == *deliver_fails_at) throw std::runtime_error("deliver");
          r.delivered.push_back(done.first);
          r.values.push_back(done.second);
        });
  } catch (const std::runtime_error& e) {
    r.error = e.what();
  }
  return r;
}

std::vector<std::size_t> first(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(OrderedPipeline, DeliversInProductionOrderWithAnyNumberOfThreads) {
  const Trace one = run(1, 200);
  EXPECT_EQ(one.delivered, first(200));
  for (std::size_t workers : {2u, 8u, 16u}) {
    const Trace many = run(workers, 200);
    EXPECT_EQ(many.delivered, one.delivered) << workers;
    EXPECT_EQ(many.values, one.values) << workers;
    EXPECT_TRUE(many.error.empty());
  }
  EXPECT_TRUE(run(8, 0).delivered.empty());
}

TEST(OrderedPipeline, EarliestFailingTaskWinsAndNothingAfterItIsDelivered) {
  // With several threads task 1 waits until task 10 has thrown: the later
  // error happens first, yet task 1's error is the one that reaches the caller.
  const std::vector<std::pair<std::size_t, std::string>> fails = {{10, "late"}, {1, "early"}};
  for (std::size_t workers : {1u, 8u}) {
    const Trace r = run(workers, 100, fails, std::nullopt, std::make_pair(std::size_t{1}, std::size_t{10}));
    EXPECT_EQ(r.error, "early") << workers;
    EXPECT_EQ(r.delivered, first(1)) << workers;
    // Production stops soon after the failure instead of running to the end.
    EXPECT_LE(r.produced, 2 + 2 * workers) << workers;
  }
}

TEST(OrderedPipeline, FailingDeliveryEndsThePipeline) {
  for (std::size_t workers : {1u, 8u}) {
    const Trace r = run(workers, 100, {}, 5);
    EXPECT_EQ(r.error, "deliver") << workers;
    EXPECT_EQ(r.delivered, first(5)) << workers;
    EXPECT_LE(r.produced, 6 + 2 * workers) << workers;
  }
}

TEST(OrderedPipeline, FailingProductionIsAnErrorAtItsPosition) {
  for (std::size_t workers : {1u, 8u}) {
    std::vector<std::size_t> delivered;
    std::size_t next = 0;
    EXPECT_THROW(ordered_pipeline(
                     workers,
                     [&]() -> std::optional<std::size_t> {
                       if (next == 7) throw std::invalid_argument("no eighth task");
                       return next++;
                     },
                     [](std::size_t task) { return task; }, [&](std::size_t& task) { delivered.push_back(task); }),
                 std::invalid_argument);
    EXPECT_EQ(delivered, first(7)) << workers;
  }
}

// A result that can be moved once only, then fails as memory running out
// would: the second move happens in the pipeline's own bookkeeping on the
// worker, outside work(). The failure reaches the caller; it never leaves a
// worker thread (which would end the process).
struct MovableOnce {
  int moves_left = 1;
  MovableOnce() = default;
  MovableOnce(MovableOnce&& other) : moves_left(other.moves_left - 1) {
    if (other.moves_left == 0) throw std::bad_alloc();
  }
  MovableOnce& operator=(MovableOnce&& other) {
    if (other.moves_left == 0) throw std::bad_alloc();
    moves_left = other.moves_left - 1;
    return *this;
  }
};

TEST(OrderedPipeline, AFailureOutsideTheWorkReachesTheCaller) {
  int produced = 0;
  const auto next = [&]() -> std::optional<int> {
    if (produced == 20) return std::nullopt;
    return produced++;
  };
  EXPECT_THROW(ordered_pipeline(
                   4, next, [](int&) { return MovableOnce{}; }, [](MovableOnce&) {}),
               std::bad_alloc);
}

TEST(OrderedPipeline, ProductionRunsAsFarAheadOfASlowTaskAsTheLookaheadAllows) {
  // Task 0 finishes only once every other task that may be produced before its
  // delivery has been worked on; then no further one may have been produced.
  for (const auto& [lookahead, ahead] : {std::pair<std::size_t, int>{0, 4}, {6, 6}, {1, 2}}) {
    korvel::testing::Gate others;
    std::atomic<int> produced{0};
    std::atomic<int> produced_while_slow{-1};
    int next = 0;
    std::vector<int> delivered;
    ordered_pipeline(
        2,
        [&]() -> std::optional<int> {
          if (next >= 20) return std::nullopt;
          ++produced;
          return next++;
        },
        [&](int task) {
          if (task == 0) {
            others.wait_for_arrivals(ahead - 1);
            korvel::testing::let_others_run();
            produced_while_slow = produced.load();
          } else {
            others.arrive();
          }
          return task;
        },
        [&](int task) { delivered.push_back(task); }, {}, lookahead);
    EXPECT_EQ(produced_while_slow, ahead) << "lookahead " << lookahead;
    EXPECT_EQ(delivered.size(), 20u);
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  }
}

// A stop asked for by one task's work: nothing later is delivered or started
// by the thread that saw it, the tasks before it may be delivered, and the
// pipeline ends with Stopped, even when that task also fails.
TEST(OrderedPipeline, AStopEndsThePipelineBetweenTasks) {
  const struct {
    const char* name;
    std::optional<std::size_t> stopping_task;  // none: stopped before the start
    bool stopping_task_fails;
  } cases[] = {{"stopped by task 5", 5, false}, {"task 5 stops and fails", 5, true}, {"stopped before the start", {}, false}};
  for (const auto& c : cases) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      std::stop_source stop;
      if (!c.stopping_task) stop.request_stop();
      std::atomic<std::size_t> produced{0}, late_starts{0};
      std::vector<std::size_t> delivered;
      std::size_t next = 0;
      EXPECT_THROW(ordered_pipeline(
                       workers,
                       [&]() -> std::optional<std::size_t> {
                         if (next >= 200) return std::nullopt;
                         ++produced;
                         return next++;
                       },
                       [&](std::size_t task) {
                         if (stop.stop_requested()) ++late_starts;
                         churn(task);
                         if (c.stopping_task && task == *c.stopping_task) {
                           stop.request_stop();
                           if (c.stopping_task_fails) throw std::runtime_error("after the stop");
                         }
                         return task;
                       },
                       [&](std::size_t& task) { delivered.push_back(task); }, stop.get_token()),
                   Stopped);
      const std::size_t k = c.stopping_task.value_or(0);
      EXPECT_LE(delivered.size(), k);
      EXPECT_EQ(delivered, first(delivered.size()));
      // Threads that had a task in hand when the stop came may still start it.
      EXPECT_LE(late_starts, workers - 1);
      EXPECT_LE(produced, c.stopping_task ? k + 2 * workers : 0);
      if (workers == 1) {
        EXPECT_EQ(delivered, first(k));
      }
    }
  }
}

// A stop requested from outside while every thread waits (one task held open,
// the others waiting for room to deliver) wakes them all: nothing more is
// produced or started, nothing is delivered, and the held task is the only one
// running when the pipeline ends with Stopped.
TEST(OrderedPipeline, AStopWakesEveryWaitingThread) {
  constexpr std::size_t workers = 4;
  std::stop_source stop;
  korvel::testing::Gate held, finished, produced_all;
  std::atomic<std::size_t> produced{0}, worked{0};
  std::vector<std::size_t> delivered;
  // Tasks 1..7 finish, and task 8 cannot be produced before task 0 is
  // delivered.
  const std::size_t expected = 2 * workers;
  std::thread stopper([&] {
    held.wait_for_arrivals(1);
    finished.wait_for_arrivals(static_cast<int>(expected) - 1);
    produced_all.wait_for_arrivals(static_cast<int>(expected));
    korvel::testing::let_others_run();  // the last producer reaches its wait
    stop.request_stop();
    held.open();
  });
  std::size_t next = 0;
  EXPECT_THROW(ordered_pipeline(
                   workers,
                   [&]() -> std::optional<std::size_t> {
                     if (next >= 100) return std::nullopt;
                     ++produced;
                     produced_all.arrive();
                     return next++;
                   },
                   [&](std::size_t task) {
                     ++worked;
                     if (task == 0) held.arrive_and_wait();
                     else finished.arrive();
                     return task;
                   },
                   [&](std::size_t& task) { delivered.push_back(task); }, stop.get_token()),
               Stopped);
  stopper.join();
  EXPECT_EQ(produced, expected);
  EXPECT_EQ(worked, expected);
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace korvel::util
