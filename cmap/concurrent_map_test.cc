/*
 * Exercises the map's single-key calls, its walk, its growth and its use from several threads.
 * Slot counts are compared with lower bounds or earlier readings, as the standard library picks
 * the exact bucket numbers.
 */
#include "cmap/concurrent_map.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vs::cmap {
namespace {

TEST(ConcurrentMap, SetGetDelCount) {
  ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.Get("a").has_value());
  m.Set("a", 1);
  m.Set("a", 2);  // replaces
  m.Set("b", 3);
  EXPECT_EQ(m.Get("a"), 2);
  EXPECT_EQ(m.Count(), 2u);
  // An absent key in the list is passed over.
  m.Del(std::vector<std::string>{"a", "b", "missing"});
  EXPECT_EQ(m.Count(), 0u);
}

TEST(ConcurrentMap, VisitStopsEarlyAndMayDeleteFromItself) {
  ConcurrentMap<int, int> m;
  for (int i = 0; i < 10; ++i) m.Set(i, i);
  int calls = 0;
  // The third call returns false, which must end the walk across all shards, not just the current
  // one.
  m.ForEach([&](const int&, const int&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  // A callback that deletes and inserts entries of the same map must not
  // dead-lock.
  m.ForEach([&](const int& k, const int&) {
    m.Del(k);
    // A new key may land in a shard still to be walked and be visited too. Each call still swaps
    // one key for another, so the count stays 10.
    m.Set(k + 100, 0);
    return true;
  });
  EXPECT_EQ(m.Count(), 10u);
  EXPECT_FALSE(m.Get(0).has_value());
}

TEST(ConcurrentMap, FillRateAndGrow) {
  ConcurrentMap<int, int> m;
  const std::size_t cap = m.Capacity();
  EXPECT_GE(cap, (ConcurrentMap<int, int>::kDefaultCapacity));
  EXPECT_EQ(m.FillRate(), 0u);
  m.Grow(0);
  const std::size_t doubled = m.Capacity();
  EXPECT_GE(doubled, cap * 2);
  m.Grow(5000);  // rounds up to 8192
  EXPECT_GE(m.Capacity(), 8192u);
  const std::size_t grown = m.Capacity();
  m.Grow(1);  // never shrinks
  EXPECT_EQ(m.Capacity(), grown);
  for (int i = 0; i < 1000; ++i) m.Set(i, i);
  // Holds because 1000 spread keys do not make any shard rehash; 8192 slots would give 12.
  EXPECT_EQ(m.FillRate(), 1000 * 100 / grown);
}

TEST(ConcurrentMap, ManyThreadsWriteAndWalk) {
  ConcurrentMap<int, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads' key ranges are disjoint, so the final count does not depend on their
        // timing.
        m.Set(t * 10000 + i, i);
        if (i % 3 == 0) m.Del(t * 10000 + i);
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 50; ++i) m.ForEach([](const int&, const int&) { return true; });
  });
  for (auto& th : threads) th.join();
  // Of 0 to 1999, 667 numbers divide by 3, leaving 1333 per thread and 5332 in all.
  EXPECT_EQ(m.Count(), 4u * (2000 - 667));
}

}  // namespace
}  // namespace vs::cmap
