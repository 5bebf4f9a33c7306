// Many threads on one cache at once, with the sweeper running on the
// scheduler's own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "timed_cache/timed_cache.h"

namespace vs::timed_cache {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kT0 = 1'766'300'000'000'000'000;  // ns

// Runs `body` on `n` threads released together; joins them.
template <class F>
void RunTogether(int n, F body) {
  // Holds the threads back until the last one exists; otherwise an early thread could finish its
  // work before a later one starts, and nothing would overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    // Copies t because the loop goes on changing it; body and go may be captured by reference,
    // since the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
}

class TimedCacheConcurrent : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> sharedClock_ = std::make_shared<ManualClock>(kT0);
  ManualClock& clock_ = *sharedClock_;
  scheduler::Scheduler sched_{clock_};  // after the clock it reads; holds the caches' sweepers
};

TEST_F(TimedCacheConcurrent, MixedOperationsWhileSweeping) {
  // Entries expire after 20 ms of clock time; sweeping begins after 1 ms.
  auto cache = New<int, int>(milliseconds(20), milliseconds(1), sharedClock_, sched_);
  sched_.Start();
  constexpr int kKeys = 64;
  constexpr int kWorkers = 6;
  // Counts the workers still running; the two helper threads loop until it reaches zero, so they
  // keep racing for the whole run.
  std::atomic<int> workersLeft{kWorkers};
  std::atomic<int> wrongValues{0};
  RunTogether(kWorkers + 2, [&](int t) {
    if (t == kWorkers) {  // moves time on, so entries expire and the sweeper sweeps
      while (workersLeft.load() > 0) {
        clock_.AdvanceMillis(1);
        std::this_thread::yield();
      }
      return;
    }
    if (t == kWorkers + 1) {  // sweeps by hand too, racing the sweeper
      while (workersLeft.load() > 0) {
        cache->ClearExpired();
        // Also removes entries that are still fresh, since 10 ms is less than the 20 ms life. A
        // worker may therefore miss a key it has just set, and only found values are checked.
        cache->ClearEarly(milliseconds(10));
      }
      return;
    }
    // A seed of its own gives each worker a different but repeatable sequence; the arithmetic is
    // unsigned, so overflow simply wraps.
    std::uint32_t rnd = 12345u + static_cast<std::uint32_t>(t);
    for (int i = 0; i < 20'000; ++i) {
      rnd = rnd * 1'103'515'245u + 12'345u;
      // Drops the low bits, which repeat with a short period in a generator of this kind.
      const int key = static_cast<int>((rnd >> 8) % kKeys);
      switch ((rnd >> 20) % 5) {
        case 0:
        case 1:
          // The value carries its key: key 7 at i = 1234 stores 7234, and 7234 / 1000 gives 7
          // again. The remainder stays below 1000, so it never spills into the key part.
          cache->Set(key, key * 1000 + i % 1000);
          break;
        case 2: {
          const auto [value, found] = cache->Get(key);
          if (found && value / 1000 != key) wrongValues.fetch_add(1);
          break;
        }
        case 3:
          cache->Touch(key);
          break;
        default:
          cache->Del(key);
      }
    }
    workersLeft.fetch_sub(1);
  });
  EXPECT_EQ(wrongValues.load(), 0);
  cache->ForEach([&](const int& k, const int& v) { EXPECT_EQ(v / 1000, k); });
}

TEST_F(TimedCacheConcurrent, RenewalNeverBringsBackDeletedEntry) {
  // The clock stands still in this test, so nothing expires and only Del can take entries out.
  auto cache = New<int, int>(hours(2), std::nullopt, sharedClock_, sched_);
  constexpr int kKeys = 2000;
  for (int k = 0; k < kKeys; ++k) cache->Set(k, k);
  std::atomic<bool> deleted{false};
  RunTogether(5, [&](int t) {
    if (t == 0) {
      for (int k = 0; k < kKeys; ++k) cache->Del(k);
      deleted.store(true);
      return;
    }
    while (!deleted.load()) {
      for (int k = 0; k < kKeys; k += 7) {
        if (t % 2 == 0) {
          cache->Touch(k);
        } else {
          (void)cache->Get(k);
        }
      }
    }
  });
  // MapLen counts expired entries too, so an entry put back by a late Touch or Get would show here
  // whatever its age.
  EXPECT_EQ(cache->MapLen(), 0u);
}

TEST_F(TimedCacheConcurrent, RenewalNeverReplacesNewerValue) {
  auto cache = New<std::string, int>(hours(2), std::nullopt, sharedClock_, sched_);
  constexpr int kLast = 20'000;
  cache->Set("k", 0);
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  RunTogether(4, [&](int t) {
    if (t == 0) {
      // A single writer stores rising values, so a reader that sees a smaller value than before
      // has met an old one written back by a renewal.
      for (int v = 1; v <= kLast; ++v) cache->Set("k", v);
      done.store(true);
      return;
    }
    // Local to each reader, as readers may progress at different speeds.
    int seen = 0;
    while (!done.load()) {
      cache->Touch("k");
      const auto [value, found] = cache->Get("k");
      if (found && value < seen) backwards.fetch_add(1);
      if (found) seen = value;
    }
  });
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(cache->Get("k"), std::make_pair(kLast, true));
}

struct SweepCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*sweep)(Cache<int, int>& cache);
};

constexpr SweepCase kSweeps[] = {
    {"clear_expired", [](Cache<int, int>& cache) { cache.ClearExpired(); }},
    {"clear_early", [](Cache<int, int>& cache) { cache.ClearEarly(hours(1)); }},
};

TEST_F(TimedCacheConcurrent, SweepNeverDeletesValueSetMeanwhile) {
  auto cache = New<int, int>(hours(2), std::nullopt, sharedClock_, sched_);
  constexpr int kKeys = 4000;
  for (const SweepCase& c : kSweeps) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      // Goes back to the start so that the -1 entries are stamped at kT0 and are three hours old
      // after the jump, past both the 2 h life and the 1 h limit of ClearEarly.
      clock_.SetNanos(kT0);
      for (int k = 0; k < kKeys; ++k) cache->Set(k, -1);
      clock_.SetNanos(kT0 + nanoseconds(hours(3)).count());  // every entry expired
      std::atomic<bool> swept{false};
      RunTogether(2, [&](int t) {
        if (t == 0) {
          c.sweep(*cache);
          swept.store(true);
          return;
        }
        // Store fresh values while the sweep is under way, so that some land
        // between the sweep's look at an entry and its deletion.
        while (cache->MapLen() == static_cast<std::size_t>(kKeys) && !swept.load()) std::this_thread::yield();
        // These entries are stamped with the advanced clock, so their age is zero and the sweep
        // must spare them, even if it had already judged the old entry under the same key.
        for (int k = kKeys - 1; k >= 0; --k) cache->Set(k, k);
      });
      // A sweep that deleted by key without judging again would leave fewer entries than kKeys.
      // Len adds that the survivors are the fresh values, not leftover -1 entries.
      EXPECT_EQ(cache->MapLen(), static_cast<std::size_t>(kKeys));
      EXPECT_EQ(cache->Len(), static_cast<std::size_t>(kKeys));
    }
  }
}

}  // namespace
}  // namespace vs::timed_cache
