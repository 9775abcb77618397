#include "korvel/util/lru_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"

using korvel::util::LruCache;

TEST(LruCache, EvictsLeastRecentlyUsedByBytes) {
  LruCache<std::string, int> cache(100, 0);
  cache.put("a", std::make_shared<int>(1), 40);
  cache.put("b", std::make_shared<int>(2), 40);
  ASSERT_NE(cache.get("a"), nullptr);  // "a" is now the most recent
  cache.put("c", std::make_shared<int>(3), 40);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(*cache.get("c"), 3);
  EXPECT_EQ(cache.bytes(), 80u);
  // Larger than the whole budget: not stored, nothing else evicted.
  EXPECT_FALSE(cache.put("huge", std::make_shared<int>(4), 101));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, EvictsByEntriesReplacesAndClears) {
  LruCache<std::string, int> cache(0, 2);
  cache.put("a", std::make_shared<int>(1), 1000);
  cache.put("b", std::make_shared<int>(2), 1000);
  cache.put("a", std::make_shared<int>(10), 5);  // replacement refreshes recency
  cache.put("c", std::make_shared<int>(3), 5);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 10);
  EXPECT_EQ(cache.bytes(), 10u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(LruCache, GetOrCreateComputesOnceAndMayReenter) {
  LruCache<int, int> cache(0, 8);
  int calls = 0;
  auto make = [&] {
    ++calls;
    cache.get(99);  // re-entrant use of the cache while the lock is held
    return std::make_shared<const int>(7);
  };
  auto size_of = [](const int&) { return std::size_t{4}; };
  EXPECT_EQ(*cache.get_or_create(1, make, size_of), 7);
  EXPECT_EQ(*cache.get_or_create(1, make, size_of), 7);
  EXPECT_EQ(calls, 1);
}

using korvel::testing::Gate;

// Blocks until each of `callers` threads that asked for `key` waits for the
// value being made, makes a value of its own (`makes` counts every make, the
// first caller's included) or has its answer; never on timing.
template <typename Cache>
void wait_until_all_waiting(const Cache& cache, int key, int callers, const std::atomic<int>& makes,
                            const std::atomic<int>& answered) {
  while (static_cast<int>(cache.waiters(key)) + (makes.load() - 1) + answered.load() < callers)
    std::this_thread::yield();
}

TEST(LruCache, ConcurrentCallersOfOneKeyMakeItOnceWhileOtherKeysGoOn) {
  LruCache<int, int> cache(0, 0);
  Gate gate;
  std::atomic<int> calls_one{0}, answered{0};
  auto size_of = [](const int&) { return std::size_t{1}; };
  auto slow_one = [&] {
    ++calls_one;
    gate.arrive_and_wait();
    return std::make_shared<const int>(1);
  };

  std::vector<std::shared_ptr<const int>> results(6);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = cache.get_or_create(1, slow_one, size_of); });
  gate.wait_for_arrivals(1);  // the first caller is now making key 1
  for (std::size_t i = 1; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = cache.get_or_create(1, slow_one, size_of);
      ++answered;
    });
  // The first make stays open until the five later callers are all inside.
  wait_until_all_waiting(cache, 1, 5, calls_one, answered);
  EXPECT_EQ(cache.waiters(1), 5u);

  // Another key is made and answered while key 1 is still being made: the
  // cache is not held by the slow maker.
  const auto other = cache.get_or_create(2, [] { return std::make_shared<const int>(2); }, size_of);
  EXPECT_EQ(*other, 2);
  EXPECT_FALSE(cache.contains(1));

  gate.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls_one.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);  // one value, shared
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.waiters(1), 0u);
}

TEST(LruCache, AFailedMakeReachesItsWaitersAndStoresNothing) {
  LruCache<int, int> cache(0, 0);
  Gate gate;
  std::atomic<int> calls{0}, answered{0};
  auto failing = [&]() -> std::shared_ptr<const int> {
    ++calls;
    gate.arrive_and_wait();
    throw std::runtime_error("make failed");
  };
  auto size_of = [](const int&) { return std::size_t{1}; };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        cache.get_or_create(7, failing, size_of);
      } catch (const std::runtime_error&) {
        ++failures;
      }
      ++answered;
    });
    if (i == 0) gate.wait_for_arrivals(1);
  }
  // The make fails only once the three later callers wait for it.
  wait_until_all_waiting(cache, 7, 3, calls, answered);
  gate.open();
  for (auto& t : threads) t.join();
  // The waiters share the failure of the one make; a caller after it makes the
  // value afresh.
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*cache.get_or_create(7, [] { return std::make_shared<const int>(3); }, size_of), 3);
}

TEST(LruCache, OversizedMadeValuesAreReturnedAndSkippedOrEmptyTheCache) {
  auto size_of = [](const int& v) { return static_cast<std::size_t>(v); };
  for (auto oversized : {korvel::util::Oversized::Skip, korvel::util::Oversized::EvictAll}) {
    LruCache<int, int> cache(10, 0);
    cache.get_or_create(1, [] { return std::make_shared<const int>(4); }, size_of, oversized);
    const auto big = cache.get_or_create(2, [] { return std::make_shared<const int>(11); }, size_of, oversized);
    EXPECT_EQ(*big, 11);
    EXPECT_FALSE(cache.contains(2));
    EXPECT_EQ(cache.contains(1), oversized == korvel::util::Oversized::Skip);
  }
}

#include "korvel/util/ordered_map.hpp"

TEST(InsertionOrderedMap, IteratesInFirstSeenOrder) {
  korvel::util::InsertionOrderedMap<int, std::vector<int>> groups;
  for (int v : {30, 10, 30, 20, 10}) groups[v].push_back(v);
  std::vector<int> keys;
  for (const auto& [key, members] : groups) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<int>{30, 10, 20}));
  EXPECT_EQ(groups.find(10)->size(), 2u);
  EXPECT_EQ(groups.find(99), nullptr);
}
