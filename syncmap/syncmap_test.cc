#include "syncmap/syncmap.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vs {
namespace {

TEST(SyncMap, GetSetDelHas) {
  auto m = NewMap<std::string, unsigned long>();
  EXPECT_EQ(m->Get("a"), std::make_pair(0ul, false));
  m->Set("a", 1);
  m->Set("a", 2);
  EXPECT_EQ(m->Get("a"), std::make_pair(2ul, true));
  EXPECT_TRUE(m->Has("a"));
  EXPECT_EQ(m->Size(), 1u);  // a key set twice counts once
  m->Del("a");
  m->Del("never");
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_EQ(m->Get("a"), std::make_pair(0ul, false));
  EXPECT_FALSE(m->Has("a"));
}

TEST(SyncMap, WalkOnEmptyMapNeverCalls) {
  auto m = NewMap<std::string, int>();
  m->ForEach([](const std::string&, const int&) {
    ADD_FAILURE();
    return true;
  });
}

TEST(SyncMap, FalseEndsWalkAfterOneCall) {
  auto m = NewMap<int, int>();
  for (int i = 0; i < 5; ++i) m->Set(i, i);
  int calls = 0;
  m->ForEach([&](const int&, const int&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(SyncMap, CallbackMayChangeTheMapItWalks) {
  auto m = NewMap<int, int>();
  for (int i = 0; i < 6; ++i) m->Set(i, i);
  std::vector<int> seen;
  m->ForEach([&](const int& k, const int&) {
    seen.push_back(k);
    m->Set(k, 100);       // the visited key: no dead-lock
    m->Set(1000 + k, 0);  // a new key: not seen in this walk
    for (int other = 0; other < 6; ++other) {
      if (other != k) m->Del(other);  // later keys of the snapshot: never visited
    }
    return true;
  });
  EXPECT_EQ(seen.size(), 1u);
  std::vector<int> next;
  m->ForEach([&](const int& k, const int& v) {
    next.push_back(k);
    if (k == seen[0]) {
      EXPECT_EQ(v, 100);
    }
    return true;
  });
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<int>{seen[0], 1000 + seen[0]}));
}

// Writers own disjoint key ranges, so each sees exactly its own writes, while
// a walker visits everything and deletes its own keys from inside the walk.
TEST(SyncMap, ConcurrentUseKeepsEveryWritersOwnView) {
  constexpr int kWriters = 4;
  constexpr int kEach = 1000;
  constexpr int kWalkerBase = kWriters * kEach;  // the walker's own keys
  auto m = NewMap<int, int>();
  for (int i = 0; i < 100; ++i) m->Set(kWalkerBase + i, i);
  std::atomic<int> wrongValues{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int key = t * kEach + i;
        m->Set(key, i);
        if (m->Get(key) != std::make_pair(i, true)) ++wrongValues;
        if (i % 2 == 0) {
          m->Del(key);
          if (m->Has(key)) ++wrongValues;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 100; ++round) {
      m->ForEach([&](const int& k, const int& v) {
        if (k < kWalkerBase && v != k % kEach) ++wrongValues;
        if (k >= kWalkerBase) m->Del(k);
        return true;
      });
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongValues.load(), 0);
  // Left: the odd keys of every writer, each with its own value.
  std::vector<int> left;
  m->ForEach([&](const int& k, const int& v) {
    EXPECT_EQ(v, k % kEach);
    left.push_back(k);
    return true;
  });
  std::sort(left.begin(), left.end());
  std::vector<int> want;
  for (int k = 0; k < kWalkerBase; ++k) {
    if (k % 2 == 1) want.push_back(k);
  }
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace vs
