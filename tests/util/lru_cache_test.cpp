#include "korvel/util/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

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
