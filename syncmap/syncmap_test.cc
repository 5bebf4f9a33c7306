#include "syncmap/syncmap.h"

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
  m->Del("a");
  m->Del("never");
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

TEST(SyncMap, ConcurrentUse) {
  auto m = NewMap<int, int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 1000; ++i) {
        m->Set(t * 1000 + i, i);
        (void)m->Get(i);
        if (i % 2 == 0) m->Del(t * 1000 + i);
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 100; ++i) {
      m->ForEach([&](const int& k, const int&) {
        m->Del(k + 1);
        return true;
      });
    }
  });
  for (auto& th : threads) th.join();
  SUCCEED();
}

}  // namespace
}  // namespace vs
