// The scheduler's own thread, and registrations from many threads at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_until.h"
#include "scheduler/scheduler.h"

namespace vs::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(SchedulerThread, RunsEntriesUntilDestroyed) {
  // Leaving the scope must stop and join the thread: one left running would
  // walk the freed lists, which ASan and TSan report.
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    Scheduler s(WallClock());
    s.Start();
    s.Start();  // idempotent: still one thread
    s.New(nanoseconds(0), [runs] { runs->fetch_add(1); });
    EXPECT_TRUE(WaitUntil([&] { return runs->load() >= 3; }));
  }
}

TEST(SchedulerThread, EveryConcurrentRegistrationIsKeptAndRuns) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  ManualClock clock(1'766'300'000'000'000'000);
  Scheduler s(clock);
  s.Start();  // walks the lists while the registrations land
  std::vector<std::atomic<int>> ran(kThreads * kPerThread);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const int id = t * kPerThread + i;
        // Alternate lists so both see simultaneous registrations.
        const nanoseconds interval = id % 2 == 0 ? nanoseconds(milliseconds(1)) : nanoseconds(minutes(2));
        s.New(interval, [&ran, id] { ran[id].fetch_add(1); });
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(s.FastLen() + s.SlowLen(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(s.FastLen(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  // Past the next slow walk: every entry is due.
  clock.AdvanceMillis(Scheduler::kSlowMillis);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : ran) {
      if (r.load() == 0) return false;
    }
    return true;
  }));
}

struct WakeCase {
  const char* name;
  bool fromCallback;  // register from a callback on the scheduler thread, else from this thread
};

TEST(SchedulerThread, RegistrationDuringALongSleepRunsAtOnce) {
  const WakeCase cases[] = {{"from_another_thread", false}, {"from_a_callback", true}};
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so after its first run the 59,999 ms entry
    // keeps the thread asleep for 59,999 ms of real time (the longest pause
    // is an hour): only the registration's wake-up can bring the next tick
    // before the deadline. Leaving the scope must also cut that sleep short.
    ManualClock clock(1'766'300'000'000'000'000);
    Scheduler s(clock, std::chrono::hours(1));
    auto longRuns = std::make_shared<std::atomic<int>>(0);
    auto newRuns = std::make_shared<std::atomic<int>>(0);
    auto registerNew = [&s, newRuns] { s.New(milliseconds(1000), [newRuns] { newRuns->fetch_add(1); }); };
    s.New(milliseconds(59'999), [&c, longRuns, registerNew] {
      if (longRuns->fetch_add(1) == 0 && c.fromCallback) registerNew();
    });
    s.Start();
    ASSERT_TRUE(WaitUntil([&] { return longRuns->load() == 1; }));
    if (!c.fromCallback) registerNew();
    EXPECT_TRUE(WaitUntil([&] { return newRuns->load() == 1; }));
    EXPECT_EQ(longRuns->load(), 1);
  }
}

TEST(SchedulerThread, ClockJumpIsSeenWithoutARegistration) {
  // Nothing wakes the thread here: it must look at the clock again within
  // the longest pause, not sleep the 59,999 ms the entry asked for.
  ManualClock clock(1'766'300'000'000'000'000);
  Scheduler s(clock);
  std::atomic<int> runs{0};
  s.New(milliseconds(59'999), [&runs] { runs.fetch_add(1); });
  s.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  clock.AdvanceMillis(59'999);
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
}

TEST(SchedulerThread, ProcessWideSchedulerRunsAfterStartPackage) {
  StartPackage();
  StartPackage();
  // Heap state held by the entry: the process-wide thread may outlive this
  // test's stack and the process's static objects.
  auto runs = std::make_shared<std::atomic<int>>(0);
  New(milliseconds(1), [runs] { runs->fetch_add(1); });
  EXPECT_TRUE(WaitUntil([&] { return runs->load() >= 2; }));
}

}  // namespace
}  // namespace vs::scheduler
