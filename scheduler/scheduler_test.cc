#include "scheduler/scheduler.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vs::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// A plausible wall-clock start, far from 0 so that `last` = 0 and
// `lastMin` = 0 make every entry and the slow list due on the first tick.
constexpr std::int64_t kT = 1'766'300'000'000;  // ms

// Ticks a fresh scheduler at each of `tickOffsets` (ms after kT) and returns
// the offsets at which the one entry registered with `interval` ran.
std::vector<std::int64_t> runOffsets(nanoseconds interval, const std::vector<std::int64_t>& tickOffsets) {
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler s(clock);
  std::vector<std::int64_t> runs;
  s.New(interval, [&] { runs.push_back(clock.NowMillis() - kT); });
  for (std::int64_t offset : tickOffsets) {
    clock.SetMillis(kT + offset);
    s.Tick();
  }
  return runs;
}

struct ListCase {
  const char* name;
  nanoseconds interval;
  bool fast;
};

TEST(Scheduler, ChoosesListByInterval) {
  const ListCase cases[] = {
      {"zero", nanoseconds(0), true},
      {"negative", milliseconds(-5), true},
      {"just_under_a_minute_ms", milliseconds(59'999), true},
      {"just_under_a_minute_ns", nanoseconds(59'999'999'999), true},  // t = 59,999
      {"one_minute", milliseconds(60'000), false},
      {"ten_minutes", minutes(10), false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Scheduler s(clock);
    s.New(c.interval, [] {});
    EXPECT_EQ(s.FastLen(), c.fast ? 1u : 0u);
    EXPECT_EQ(s.SlowLen(), c.fast ? 0u : 1u);
  }
}

struct RunCase {
  const char* name;
  nanoseconds interval;
  std::vector<std::int64_t> ticks;  // ms after kT
  std::vector<std::int64_t> runs;   // ms after kT
};

TEST(Scheduler, RunsEntryWhenItsIntervalHasPassedSinceItsLastTick) {
  const RunCase cases[] = {
      {"under_1ms_runs_every_tick", nanoseconds(999'999), {0, 0, 0, 1}, {0, 0, 0, 1}},
      {"zero_runs_every_tick", nanoseconds(0), {0, 0, 5}, {0, 0, 5}},
      {"1.5ms_truncates_to_1ms", nanoseconds(1'500'000), {0, 0, 1, 1, 2, 4}, {0, 1, 2, 4}},
      // Each period counts from the tick that ran it: no catching up after the
      // late run at 2,005.
      {"1000ms", milliseconds(1000), {0, 10, 990, 1000, 1010, 1999, 2005, 3000, 3004, 3005},
       {0, 1000, 2005, 3005}},
      {"59999ms_is_walked_every_tick", milliseconds(59'999), {0, 30'000, 59'998, 59'999, 60'000},
       {0, 59'999}},
      // Slow entries wait for the slow walk: 60,000 after the first tick.
      {"60000ms_waits_for_slow_walk", milliseconds(60'000), {0, 59'999, 60'000, 60'010, 119'999, 120'000},
       {0, 60'000, 120'000}},
      {"clock_set_back_waits", milliseconds(10), {0, -1000, 5, 10}, {0, 10}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOffsets(c.interval, c.ticks), c.runs);
  }
}

TEST(Scheduler, SlowListIsWalkedOnFirstTickThenOnOneMinuteGrid) {
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler s(clock);
  std::vector<std::int64_t> early, late;
  s.New(minutes(1), [&] { early.push_back(clock.NowMillis() - kT); });
  s.Tick();
  clock.SetMillis(kT + 30'000);
  // Registered between slow walks: runs at the next one, not on this tick.
  s.New(minutes(1), [&] { late.push_back(clock.NowMillis() - kT); });
  for (std::int64_t offset : {30'000, 45'000, 59'999, 60'000, 90'000, 120'000}) {
    clock.SetMillis(kT + offset);
    s.Tick();
  }
  EXPECT_EQ(early, (std::vector<std::int64_t>{0, 60'000, 120'000}));
  EXPECT_EQ(late, (std::vector<std::int64_t>{60'000, 120'000}));
}

TEST(Scheduler, TenMinuteEntryRunsAtFirstSlowWalkTenMinutesAfterItsLastRun) {
  // Ticks every 7 s put the slow walks at multiples of 63 s (the first tick
  // at least 60 s after the previous walk), so ten minutes stretch to 630 s.
  std::vector<std::int64_t> ticks;
  for (std::int64_t t = 0; t <= 1'300'000; t += 7'000) ticks.push_back(t);
  EXPECT_EQ(runOffsets(minutes(10), ticks), (std::vector<std::int64_t>{0, 630'000, 1'260'000}));
}

TEST(Scheduler, KeepsEveryEntryAndRunsThemAllOnFirstTick) {
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler s(clock);
  int fastA = 0, fastB = 0, slow = 0;
  s.New(milliseconds(1000), [&] { ++fastA; });
  s.New(milliseconds(1000), [&] { ++fastB; });
  s.New(minutes(10), [&] { ++slow; });
  s.New(milliseconds(1000), nullptr);  // takes a slot, never called
  EXPECT_EQ(s.FastLen(), 3u);
  EXPECT_EQ(s.SlowLen(), 1u);
  s.Tick();
  EXPECT_EQ(fastA, 1);
  EXPECT_EQ(fastB, 1);
  EXPECT_EQ(slow, 1);
}

TEST(Scheduler, BlockingCallbackDelaysOthersAndItsNextRunCountsFromItsTick) {
  // The blocker stands for a callback that takes 3 s: the clock moves on
  // while it runs, and the next tick can only begin after it returns.
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler s(clock);
  std::vector<std::int64_t> blocker, other;
  s.New(milliseconds(5000), [&] {
    blocker.push_back(clock.NowMillis() - kT);
    if (blocker.size() == 1) clock.AdvanceMillis(3000);
  });
  s.New(milliseconds(10), [&] { other.push_back(clock.NowMillis() - kT); });
  s.Tick();
  ASSERT_EQ(blocker.size(), 1u);
  // The next tick comes when the blocker returns, 3 s later.
  s.Tick();
  EXPECT_EQ(other.back(), 3000);
  for (std::int64_t offset : {4'999, 5'000}) {
    clock.SetMillis(kT + offset);
    s.Tick();
  }
  // 5 s after the tick it started in, not 5 s after it returned.
  EXPECT_EQ(blocker, (std::vector<std::int64_t>{0, 5000}));
}

TEST(Scheduler, CallbackMayRegisterAnotherEntry) {
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler s(clock);
  int inner = 0;
  bool registered = false;
  s.New(nanoseconds(0), [&] {
    if (!registered) {
      registered = true;
      s.New(nanoseconds(0), [&] { ++inner; });
    }
  });
  s.Tick();  // may or may not reach the new entry
  const int afterFirst = inner;
  s.Tick();  // reaches it
  EXPECT_EQ(s.FastLen(), 2u);
  EXPECT_EQ(inner, afterFirst + 1);
}

struct SleepCase {
  const char* name;
  std::vector<nanoseconds> intervals;  // one entry each
  std::vector<std::int64_t> ticks;     // ms after kT
  std::int64_t at;                     // ms after kT, after the ticks
  milliseconds want;
};

TEST(Scheduler, SleepsUntilTheEarliestMomentAnEntryCanBeDue) {
  const milliseconds kMin = Scheduler::kMinPause;
  const milliseconds kMax = Scheduler::kMaxPause;
  const SleepCase cases[] = {
      {"no_entries", {}, {0}, 0, kMax},
      {"no_entries_before_first_tick", {}, {}, 0, kMax},
      {"fast_entry_due_in_400ms", {milliseconds(1000)}, {0}, 600, milliseconds(400)},
      {"earliest_of_two_fast_entries", {milliseconds(1000), milliseconds(300)}, {0}, 100, milliseconds(200)},
      {"due_within_the_least_pause", {milliseconds(1000)}, {0}, 997, kMin},
      {"due_now", {milliseconds(1000)}, {0}, 1000, kMin},
      {"overdue", {milliseconds(1000)}, {0}, 5000, kMin},
      {"never_run_yet", {milliseconds(1000)}, {}, 0, kMin},
      {"due_beyond_the_longest_pause", {milliseconds(59'999)}, {0}, 0, kMax},
      {"under_1ms_is_due_every_tick", {nanoseconds(500'000)}, {0}, 0, kMin},
      {"negative_interval_is_due_every_tick", {milliseconds(-5)}, {0}, 0, kMin},
      // The entry is not due for 6 s of clock time; the sleep is cut short to
      // look at the clock again.
      {"clock_set_back", {milliseconds(1000)}, {0}, -5000, kMax},
      // Ran at 1,000; the tick at 1,500 left it alone.
      {"counts_from_the_last_run", {milliseconds(1000)}, {0, 1000, 1500}, 1500, milliseconds(500)},
      {"slow_walk_in_500ms", {minutes(10)}, {0}, 59'500, milliseconds(500)},
      {"slow_walk_far_off", {minutes(10)}, {0}, 30'000, kMax},
      {"slow_walk_due", {minutes(10)}, {0}, 60'000, kMin},
      {"slow_list_not_walked_yet", {minutes(10)}, {}, 0, kMin},
      // The 10-minute entry is not due at the walk, yet the walk is the next
      // moment slow entries are looked at.
      {"slow_walk_before_the_slow_entry_is_due", {minutes(10)}, {0, 60'000}, 119'600, milliseconds(400)},
      {"fast_entry_before_slow_walk", {minutes(10), milliseconds(1000)}, {0, 58'800}, 59'100, milliseconds(700)},
      {"slow_walk_before_fast_entry", {minutes(10), milliseconds(1000)}, {0, 59'500}, 59'800, milliseconds(200)},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Scheduler s(clock);
    for (nanoseconds interval : c.intervals) s.New(interval, [] {});
    for (std::int64_t offset : c.ticks) {
      clock.SetMillis(kT + offset);
      s.Tick();
    }
    EXPECT_EQ(s.SleepFor(kT + c.at), c.want);
  }
}

TEST(Scheduler, LongestPauseIsChosenByTheOwnerButNeverBelowTheLeastPause) {
  ManualClock clock;
  clock.SetMillis(kT);
  Scheduler patient(clock, std::chrono::hours(1));
  patient.New(milliseconds(59'999), [] {});
  patient.Tick();
  EXPECT_EQ(patient.SleepFor(kT), milliseconds(59'999));
  Scheduler hasty(clock, milliseconds(1));
  EXPECT_EQ(hasty.SleepFor(kT), Scheduler::kMinPause);
}

}  // namespace
}  // namespace vs::scheduler
