/*
 * Drives the caches with a clock and a scheduler that move only when told, so expiry and purging
 * are checked at exact ages without waiting. The fixture tests use PatternCaches directly; the
 * last two go through Comp and compare handle pointers to show which texts share one cached
 * pattern. Look-ups renew an entry, so the order of reads and clock steps matters.
 */
#include "regex/internal/caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "regex/regex.h"

namespace vs::regex::internal {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

// Caches on a clock the test moves, with a scheduler that only ticks when told.
class PatternCachesTest : public ::testing::Test {
 protected:
  void advance(nanoseconds d) { clock_.AdvanceNanos(d.count()); }

  // Declared first because the scheduler and the caches below are built from this clock.
  std::shared_ptr<ManualClock> sharedClock_ = std::make_shared<ManualClock>(kStart);
  ManualClock& clock_ = *sharedClock_;
  scheduler::Scheduler sched_{clock_};
  PatternCaches caches_{sharedClock_, sched_};
};

TEST_F(PatternCachesTest, ParamPatternIsCompiledOnceUntilItExpires) {
  const auto first = caches_.ParamPattern(R"((\\|)(%\{1\}|%1))");
  EXPECT_TRUE(first->ok());
  advance(kCacheLife);  // exactly the life: still fresh, and renewed
  EXPECT_EQ(caches_.ParamPattern(R"((\\|)(%\{1\}|%1))"), first);
  // The wait counts from the look-up above, which renewed the entry. Since first still holds the
  // old pattern, a new compile cannot reuse its address.
  advance(kCacheLife + nanoseconds(1));
  EXPECT_NE(caches_.ParamPattern(R"((\\|)(%\{1\}|%1))"), first);
}

TEST_F(PatternCachesTest, HandlesAreKeptByFinalText) {
  EXPECT_EQ(caches_.GetHandle("xy"), nullptr);
  const RegexpPtr handle = Comp("xy");
  caches_.SetHandle("xy", handle);
  EXPECT_EQ(caches_.GetHandle("xy"), handle);
  advance(kCacheLife + nanoseconds(1));
  EXPECT_EQ(caches_.GetHandle("xy"), nullptr);
}

TEST_F(PatternCachesTest, PurgeDropsOnlyOldEntriesWhenMemoryIsLow) {
  const struct {
    const char* name;
    std::uint64_t freeBytes;
    bool purges;
  } cases[] = {
      {"reads_199.99", 209'709'957, true},
      {"reads_200.00", 209'709'958, false},
      {"reads_0.01", 5'243, true},
      {"reads_0", 5'242, false},
      {"failed_query", 0, false},
  };
  const RegexpPtr handle = Comp("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternCaches caches(sharedClock_, sched_);
    // The number in a key is the entry's age in minutes at the purge: p31 ages 1 + 19 + 1 + 10 =
    // 31, h11 ages 1 + 10 = 11. The ages thus sit at and just past the limits, 30 minutes for
    // parameters and 10 for handles.
    caches.Params().Set("p31", nullptr);
    advance(minutes(1));
    caches.Params().Set("p30", nullptr);
    advance(minutes(19));
    caches.Params().Set("p11", nullptr);
    caches.SetHandle("h11", handle);
    advance(minutes(1));
    caches.SetHandle("h10", handle);
    advance(minutes(10));
    caches.PurgeCheck(c.freeBytes);
    EXPECT_EQ(caches.Params().Get("p31").second, !c.purges);
    EXPECT_EQ(caches.GetHandle("h11") != nullptr, !c.purges);
    // Exactly the limit old, or younger: kept.
    EXPECT_TRUE(caches.Params().Get("p30").second);
    // As old as h11, yet kept, because parameters have the longer limit.
    EXPECT_TRUE(caches.Params().Get("p11").second);
    EXPECT_NE(caches.GetHandle("h10"), nullptr);
  }
}

TEST_F(PatternCachesTest, PlentyOfMemoryLeavesEntriesToTheirLife) {
  caches_.SetHandle("h", Comp("a"));
  advance(kCacheLife);
  caches_.PurgeCheck(std::uint64_t{8} << 30);
  EXPECT_NE(caches_.GetHandle("h"), nullptr);  // renewed by this look-up
  advance(kCacheLife + nanoseconds(1));
  caches_.PurgeCheck(std::uint64_t{8} << 30);
  EXPECT_EQ(caches_.GetHandle("h"), nullptr);
}

TEST_F(PatternCachesTest, PurgeCheckRunsEveryTenSeconds) {
  std::atomic<int> reads = 0;
  caches_.SetHandle("h", Comp("a"));
  caches_.RegisterPurge(sched_, [&reads] {
    reads.fetch_add(1);
    return std::uint64_t{100} << 20;  // 100 MB: purges
  });
  sched_.Tick();  // the first walk runs it
  EXPECT_EQ(reads.load(), 1);
  // One millisecond short of the interval, so the next tick must not read the memory again.
  advance(kPurgeInterval - std::chrono::milliseconds(1));
  sched_.Tick();
  EXPECT_EQ(reads.load(), 1);
  advance(minutes(11));
  EXPECT_EQ(caches_.Handles().MapLen(), 1u);  // stored, now 11 minutes old
  sched_.Tick();
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(caches_.Handles().MapLen(), 0u);
}

// The comment group vanishes and %9, given no value, becomes empty, so the first three texts all
// end as "shared".
TEST(CompCache, TextsWithTheSameFinalTextShareOneHandle) {
  const RegexpPtr first = Comp("share(?#a comment)d");
  EXPECT_EQ(Comp("shared"), first);
  EXPECT_EQ(Comp("share%9d"), first);
  EXPECT_NE(Comp("shared!"), first);
}

// %1 and %{1} are two spellings of one reference; only a different value gives a different handle.
TEST(CompCache, ParameterFillingGivesOneHandlePerValue) {
  EXPECT_EQ(Comp("^%1$", {"a.b"}), Comp("^%{1}$", {"a.b"}));
  EXPECT_NE(Comp("^%1$", {"a.b"}), Comp("^%1$", {"a.c"}));
}

}  // namespace
}  // namespace vs::regex::internal
