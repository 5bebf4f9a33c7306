/*
 * Tests the purge rules and one purge cycle at a time without real waiting or a second thread. The
 * fixture's sleeper returns at once and moves a manual clock on, and the two caches read that same
 * clock, so entries age as if the pauses had passed. Free-memory readings come from a queue that
 * each test fills before the cycle, and every cache purge is logged as text. The tests then
 * compare the pauses, the log and what is left in the caches.
 */
#include "regex/v2/internal/purge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "regex/v2/common/cache.h"

namespace vs::regex::v2::internal {
namespace {

using namespace std::chrono_literals;

// The limits below 2000 belong to the row above them, so exactly 200 gives 30 minutes; those from
// 16000 up belong to the row below, so exactly 16000 still gives 2 hours. A failed reading skips
// the low-memory rows and gets 2 hours instead of the 10 minutes a tiny value would get.
TEST(PurgeAge, TableRows) {
  struct Case {
    const char* name;
    double mb;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"tiny", 0.01, 10min},
      {"150", 150, 10min},
      {"just_below_200", 199.99, 10min},
      {"200", 200, 30min},
      {"just_below_500", 499.99, 30min},
      {"500", 500, 1h},
      {"1000", 1000, 1h},
      {"just_below_2000", 1999.99, 1h},
      {"2000", 2000, 2h},
      {"16000", 16000, 2h},
      {"just_above_16000", 16000.01, 3h},
      {"20000", 20000, 3h},
      {"32000", 32000, 3h},
      {"40000", 40000, 6h},
      {"64000", 64000, 6h},
      {"just_above_64000", 64000.01, 12h},
      {"70000", 70000, 12h},
      {"failed_reading", 0, 2h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PurgeAge(c.mb), c.want);
  }
}

TEST(ClearsAll, OnlyJustAboveZero) {
  EXPECT_TRUE(ClearsAll(9.99));
  EXPECT_TRUE(ClearsAll(0.01));
  EXPECT_FALSE(ClearsAll(10.00));
  EXPECT_FALSE(ClearsAll(0));
}

// Returns at once from every sleep, moving a manual clock on by the span it
// was asked to sleep, and records the spans.
class SteppingSleeper final : public Sleeper {
 public:
  explicit SteppingSleeper(ManualClock& clock) : clock_(clock) {}
  // The stop token is ignored and the result is true, so a cycle using this sleeper runs to its
  // end.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token) override {
    slept.push_back(d);
    clock_.AdvanceNanos(d.count());
    return true;
  }
  std::vector<std::chrono::nanoseconds> slept;

 private:
  ManualClock& clock_;
};

class PurgeCycleTest : public ::testing::Test {
 protected:
  PurgeTargets targets() {
    return PurgeTargets{
        .freeMemory =
            [this] {
              // Each call uses up one reading, so a test must queue two for a full cycle; front()
              // on an empty deque is undefined.
              const double mb = readings_.front();
              readings_.pop_front();
              return mb;
            },
        .delOld = {[this](std::chrono::nanoseconds t) {
                     calls_.push_back("cache " + std::to_string(t.count()));
                     cache_.DelOld(t);
                   },
                   [this](std::chrono::nanoseconds t) {
                     calls_.push_back("compCache " + std::to_string(t.count()));
                     compCache_.DelOld(t);
                   }},
    };
  }

  // Declared before the sleeper and the caches, which are constructed with it.
  ManualClock clock_{1'000'000'000'000'000'000};
  SteppingSleeper sleeper_{clock_};
  common::CacheMap<std::string> cache_{clock_};
  common::CacheMap<std::string> compCache_{clock_};
  std::deque<double> readings_;
  std::vector<std::string> calls_;
};

TEST_F(PurgeCycleTest, SleepsReadsAndDropsByAgeInCacheOrder) {
  readings_ = {150, 5000};
  // The empty braces make a stop token with no stop source, so no stop can be requested.
  ASSERT_TRUE(RunPurgeCycle(sleeper_, targets(), {}));
  EXPECT_EQ(sleeper_.slept, (std::vector<std::chrono::nanoseconds>{10min, 10s}));
  const std::string tenMin = std::to_string(std::chrono::nanoseconds(10min).count());
  // Exactly two calls: the second reading, 5000, is too high to clear anything.
  EXPECT_EQ(calls_, (std::vector<std::string>{"cache " + tenMin, "compCache " + tenMin}));
}

TEST_F(PurgeCycleTest, SecondReadingClearsOnlyJustAboveZero) {
  struct Case {
    const char* name;
    double second;
    bool clears;
  };
  // The first reading of 70000 sets a 12-hour limit, so any entry that disappears was removed by
  // the second purge.
  const Case cases[] = {{"9.99", 9.99, true}, {"10.00", 10.00, false}, {"zero", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readings_ = {70000, c.second};
    // The rows share one fixture, so the log starts afresh, and the entries are set again because
    // the first row empties both caches.
    calls_.clear();
    cache_.Set("a", "1");
    compCache_.Set("b", "2");
    ASSERT_TRUE(RunPurgeCycle(sleeper_, targets(), {}));
    // 12 hours keeps both entries, 10 minutes and 10 seconds old.
    EXPECT_EQ(cache_.Size() == 0, c.clears);
    EXPECT_EQ(compCache_.Size() == 0, c.clears);
    EXPECT_EQ(calls_.size(), c.clears ? 4u : 2u);
    if (c.clears) {
      EXPECT_EQ(calls_[2], "cache 0");
      EXPECT_EQ(calls_[3], "compCache 0");
    }
  }
}

TEST_F(PurgeCycleTest, AgesComeFromTheClock) {
  // At 150 MB the limit is 10 minutes: an entry used just before the cycle
  // is 10 minutes old at the purge and stays; one used a second earlier goes.
  compCache_.Set("older", "x");
  clock_.AdvanceNanos(std::chrono::nanoseconds(1s).count());
  compCache_.Set("fresh", "y");
  // The purge comes after the 10-minute pause: "fresh" is then exactly at the limit and "older" is
  // 1 second over it. The second reading, 500, clears nothing, so only the age rule decides.
  readings_ = {150, 500};
  ASSERT_TRUE(RunPurgeCycle(sleeper_, targets(), {}));
  EXPECT_FALSE(compCache_.LastUse("older").has_value());
  EXPECT_TRUE(compCache_.LastUse("fresh").has_value());
}

TEST_F(PurgeCycleTest, StopDuringASleepEndsTheCycle) {
  struct StoppedSleeper final : Sleeper {
    bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return false; }
  } stopped;
  // Readings of 1 would cause both a purge and a clear if they were reached. Finding both still
  // queued shows that the stop at the first sleep ended the cycle before memory was read.
  readings_ = {1, 1};
  EXPECT_FALSE(RunPurgeCycle(stopped, targets(), {}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(readings_.size(), 2u);
}

}  // namespace
}  // namespace vs::regex::v2::internal
