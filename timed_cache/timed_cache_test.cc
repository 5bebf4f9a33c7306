#include "timed_cache/timed_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_until.h"

namespace vs::timed_cache {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using IntCache = Cache<std::string, int>;

constexpr std::int64_t kT0 = 1'766'300'000'000'000'000;  // ns: a plausible wall-clock start

// A manual clock, a scheduler ticked by hand, and caches made on both.
class TimedCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<IntCache> make(nanoseconds life, std::optional<nanoseconds> delInt = std::nullopt) {
    return New<std::string, int>(life, delInt, sharedClock_, sched_);
  }
  // Moves the clock to `offset` after kT0 and runs one scheduler tick.
  void tickAt(nanoseconds offset) {
    clock_.SetNanos(kT0 + offset.count());
    sched_.Tick();
  }
  void advance(nanoseconds d) { clock_.AdvanceNanos(d.count()); }

  std::shared_ptr<ManualClock> sharedClock_ = std::make_shared<ManualClock>(kT0);
  ManualClock& clock_ = *sharedClock_;
  scheduler::Scheduler sched_{clock_};  // after the clock it reads; holds the caches' sweepers
};

TEST_F(TimedCacheTest, GetFindsWhatSetStored) {
  auto c = make(hours(2));
  EXPECT_EQ(c->Get("a"), std::make_pair(0, false));
  c->Set("a", 1);
  EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
  c->Set("a", 2);  // replaces
  EXPECT_EQ(c->Get("a"), std::make_pair(2, true));
  c->Del("a");
  c->Del("never-stored");
  EXPECT_EQ(c->Get("a"), std::make_pair(0, false));
  EXPECT_EQ(c->MapLen(), 0u);
}

struct AgeCase {
  const char* name;
  nanoseconds age;
  bool fresh;
};

TEST_F(TimedCacheTest, EntryIsFreshWhileItsAgeIsAtMostLife) {
  const AgeCase cases[] = {
      {"just_set", nanoseconds(0), true},
      {"one_ns_before_life", hours(2) - nanoseconds(1), true},
      {"exactly_life", hours(2), true},
      {"one_ns_past_life", hours(2) + nanoseconds(1), false},
      {"long_past_life", hours(48), false},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetNanos(kT0);
    auto cache = make(hours(2));
    cache->Set("k", 7);
    advance(c.age);
    EXPECT_EQ(cache->Len(), c.fresh ? 1u : 0u);
    EXPECT_EQ(cache->MapLen(), 1u);  // expired entries stay stored
    // Get of an expired entry still hands back the stored value.
    EXPECT_EQ(cache->Get("k"), std::make_pair(7, c.fresh));
  }
}

struct RenewCase {
  const char* name;
  std::function<void(IntCache&, const std::string&)> lookUp;
};

const RenewCase kRenewCases[] = {
    {"get", [](IntCache& c, const std::string& k) { (void)c.Get(k); }},
    {"touch", [](IntCache& c, const std::string& k) { c.Touch(k); }},
};

TEST_F(TimedCacheTest, LookUpWhileFreshKeepsEntryIndefinitely) {
  for (const RenewCase& r : kRenewCases) {
    SCOPED_TRACE(r.name);
    auto c = make(hours(2));
    c->Set("k", 1);
    for (int round = 0; round < 24; ++round) {
      advance(hours(2));  // age == life: still fresh
      r.lookUp(*c, "k");
    }
    advance(hours(2));
    EXPECT_EQ(c->Get("k"), std::make_pair(1, true));
  }
}

TEST_F(TimedCacheTest, LookUpOfExpiredEntryDoesNotReviveIt) {
  for (const RenewCase& r : kRenewCases) {
    SCOPED_TRACE(r.name);
    auto c = make(hours(2));
    c->Set("k", 1);
    advance(hours(2) + nanoseconds(1));
    r.lookUp(*c, "k");
    r.lookUp(*c, "k");
    EXPECT_EQ(c->Get("k"), std::make_pair(1, false));
    EXPECT_EQ(c->Len(), 0u);
    c->Set("k", 2);  // Set does revive
    EXPECT_EQ(c->Get("k"), std::make_pair(2, true));
  }
}

TEST_F(TimedCacheTest, TouchOfAbsentKeyStoresNothing) {
  auto c = make(hours(2));
  c->Touch("k");
  EXPECT_EQ(c->MapLen(), 0u);
}

TEST_F(TimedCacheTest, NewLifeAppliesAtOnceToStoredEntries) {
  auto c = make(hours(2));
  c->Set("k", 1);
  advance(minutes(30));
  c->TTL(minutes(10));
  EXPECT_FALSE(c->Get("k").second);
  // Not renewed by the failed look-up, so a longer life makes it fresh again.
  c->TTL(hours(1));
  EXPECT_TRUE(c->Get("k").second);
  EXPECT_EQ(c->Life(), hours(1));
}

TEST_F(TimedCacheTest, ClearExpiredDeletesOnlyEntriesOlderThanLife) {
  auto c = make(hours(2));
  c->Set("old", 1);
  advance(hours(1));
  c->Set("young", 2);
  advance(hours(1) + nanoseconds(1));  // old: 2 h + 1 ns; young: 1 h + 1 ns
  EXPECT_EQ(c->MapLen(), 2u);
  EXPECT_EQ(c->Len(), 1u);
  c->ClearExpired();
  EXPECT_EQ(c->MapLen(), 1u);
  EXPECT_EQ(c->Get("young"), std::make_pair(2, true));
}

struct ClearEarlyCase {
  const char* name;
  std::optional<nanoseconds> age;
  std::vector<std::string> kept;
};

TEST_F(TimedCacheTest, ClearEarlyDeletesEntriesOlderThanGivenAge) {
  // Keys name their age at the moment of the call.
  const std::vector<std::pair<std::string, nanoseconds>> entries = {
      {"1h", hours(1)},  {"10m+1ns", minutes(10) + nanoseconds(1)}, {"10m", minutes(10)},
      {"5m", minutes(5)}, {"1ns", nanoseconds(1)},                  {"0", nanoseconds(0)},
  };
  const ClearEarlyCase cases[] = {
      {"ten_minutes", minutes(10), {"0", "10m", "1ns", "5m"}},
      {"one_hour", hours(1), {"0", "10m", "10m+1ns", "1ns", "5m", "1h"}},
      // Everything stored before the call; an entry of this very nanosecond
      // has age 0, equal to the limit.
      {"no_age", std::nullopt, {"0"}},
      {"zero", nanoseconds(0), {"0"}},
  };
  for (const ClearEarlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetNanos(kT0);
    auto cache = make(hours(2));
    for (const auto& [key, age] : entries) {
      clock_.SetNanos(kT0 + nanoseconds(hours(1)).count() - age.count());
      cache->Set(key, 0);
    }
    clock_.SetNanos(kT0 + nanoseconds(hours(1)).count());
    cache->ClearEarly(c.age);
    std::vector<std::string> kept;
    cache->ForEach([&](const std::string& k, const int&) { kept.push_back(k); });
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
  }
}

TEST_F(TimedCacheTest, ForEachVisitsExpiredEntriesAndForEachBreakStops) {
  auto c = make(hours(2));
  c->Set("expired1", 1);
  c->Set("expired2", 2);
  advance(hours(3));
  c->Set("fresh1", 3);
  c->Set("fresh2", 4);
  c->Set("fresh3", 5);
  int all = 0;
  c->ForEach([&](const std::string&, const int&) { ++all; });
  EXPECT_EQ(all, 5);
  int stopped = 0;
  c->ForEachBreak([&](const std::string&, const int&) {
    ++stopped;
    return false;
  });
  EXPECT_EQ(stopped, 1);
  int continued = 0;
  c->ForEachBreak([&](const std::string&, const int&) {
    ++continued;
    return true;
  });
  EXPECT_EQ(continued, 5);
}

TEST_F(TimedCacheTest, ForEachCallbackMayChangeTheCache) {
  auto c = make(hours(2));
  for (int i = 0; i < 10; ++i) c->Set(std::to_string(i), i);
  c->ForEach([&](const std::string& k, const int&) {
    c->Del(k);
    (void)c->Get(k);
  });
  EXPECT_EQ(c->MapLen(), 0u);
}

TEST_F(TimedCacheTest, GrowLowersFillrate) {
  auto c = make(hours(2));
  EXPECT_EQ(c->Fillrate(), 0u);
  for (int i = 0; i < 32; ++i) c->Set(std::to_string(i), i);
  const std::size_t before = c->Fillrate();
  c->Grow(256);
  const std::size_t grown = c->Fillrate();
  c->Grow(0);  // doubles
  const std::size_t doubled = c->Fillrate();
  EXPECT_GT(before, grown);
  EXPECT_GT(grown, doubled);
  EXPECT_GT(doubled, 0u);
  EXPECT_EQ(c->MapLen(), 32u);
}

TEST_F(TimedCacheTest, SweeperWaitsOutSweepIntervalThenSweepsEverySecond) {
  auto c = make(minutes(10));  // sweep interval: the default hour
  EXPECT_EQ(sched_.FastLen(), 1u);  // the 1000 ms sweeper
  EXPECT_EQ(c->DelInt(), hours(1));
  c->Set("a", 1);
  tickAt(nanoseconds(0));
  tickAt(minutes(30));  // "a" expired 20 minutes ago
  EXPECT_EQ(c->MapLen(), 1u);
  tickAt(hours(1));  // exactly the sweep interval: not yet
  EXPECT_EQ(c->MapLen(), 1u);
  tickAt(hours(1) + seconds(1));
  EXPECT_EQ(c->MapLen(), 0u);

  // From now on an entry goes within a second of expiring.
  c->Set("b", 2);
  const nanoseconds setAt = hours(1) + seconds(1);
  tickAt(setAt + minutes(10));  // age == life: fresh, kept
  EXPECT_EQ(c->MapLen(), 1u);
  tickAt(setAt + minutes(10) + milliseconds(999));  // expired; sweeper not due
  EXPECT_EQ(c->MapLen(), 1u);
  tickAt(setAt + minutes(10) + seconds(1));
  EXPECT_EQ(c->MapLen(), 0u);
}

struct SweepCase {
  const char* name;
  std::optional<nanoseconds> madeWith;  // sweep interval given to New
  std::optional<nanoseconds> ttlSweep;  // sweep interval given to TTL
  nanoseconds wantDelInt;
  std::optional<nanoseconds> sweepsAfter;  // none: never sweeps
};

TEST_F(TimedCacheTest, TTLSetsSweepIntervalOnlyWhenGiven) {
  const SweepCase cases[] = {
      {"default_kept", std::nullopt, std::nullopt, hours(1), hours(1)},
      {"made_with_2h_kept", hours(2), std::nullopt, hours(2), hours(2)},
      {"ttl_shortens", std::nullopt, minutes(30), minutes(30), minutes(30)},
      {"ttl_zero_stops_sweeping", std::nullopt, nanoseconds(0), nanoseconds(0), std::nullopt},
      {"made_with_zero_never_sweeps", nanoseconds(0), std::nullopt, nanoseconds(0), std::nullopt},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetNanos(kT0);
    auto cache = make(hours(2), c.madeWith);
    cache->Set("k", 1);
    cache->TTL(minutes(10), c.ttlSweep);  // "k" expires after 10 minutes
    EXPECT_EQ(cache->DelInt(), c.wantDelInt);
    EXPECT_EQ(cache->Life(), minutes(10));
    const nanoseconds until = c.sweepsAfter.value_or(hours(24 * 7));
    tickAt(nanoseconds(0));
    tickAt(until);
    EXPECT_EQ(cache->MapLen(), 1u);
    tickAt(until + seconds(1));
    EXPECT_EQ(cache->MapLen(), c.sweepsAfter ? 0u : 1u);
  }
}

TEST_F(TimedCacheTest, SweeperKeepsCacheAlive) {
  auto c = make(hours(2));
  std::weak_ptr<IntCache> weak = c;
  c.reset();
  EXPECT_FALSE(weak.expired());
}

TEST(TimedCacheDefaults, RunsOnWallClockAndProcessWideScheduler) {
  const std::size_t sweepersBefore = scheduler::Default().FastLen();
  auto c = New<int, std::string>(hours(2));
  EXPECT_EQ(c->Get(1), std::make_pair(std::string(), false));
  c->Set(1, "one");
  EXPECT_EQ(c->Get(1), std::make_pair(std::string("one"), true));
  EXPECT_EQ(scheduler::Default().FastLen(), sweepersBefore + 1);
}

// The process-wide scheduler keeps every cache, and so its sweeper, until the
// process ends: the clock a cache was made with must stay readable that long,
// however early its maker lets go of it.
TEST(TimedCacheDefaults, SweeperKeepsReadingAClockItsMakerDropped) {
  scheduler::StartPackage();
  const auto reads = std::make_shared<std::atomic<int>>(0);
  struct CountingClock final : Clock {
    explicit CountingClock(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    std::int64_t NowNanos() const override {
      ++*n;
      return WallClock().NowNanos();
    }
    const std::shared_ptr<std::atomic<int>> n;
  };
  std::weak_ptr<const Clock> weakClock;
  {
    auto clock = std::make_shared<const CountingClock>(reads);
    weakClock = clock;
    (void)New<int, int>(hours(2), std::nullopt, clock);
  }
  EXPECT_FALSE(weakClock.expired());
  // The sweeper reads the clock about once a second on the scheduler's
  // thread; AddressSanitizer reports a read of a dead clock.
  const int before = reads->load();
  EXPECT_TRUE(WaitUntil([&] { return reads->load() > before + 1; }));
}

}  // namespace
}  // namespace vs::timed_cache
