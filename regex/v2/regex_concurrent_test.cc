// The purge loop on its own thread, and Comp from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "regex/v2/common/cache.h"
#include "regex/v2/internal/purge.h"
#include "regex/v2/regex.h"

namespace vs::regex::v2 {
namespace {

using namespace std::chrono_literals;

// Blocks each sleep until the test releases it, then moves a manual clock on
// by the span asked for. A stop request ends a sleep at once.
class GatedSleeper final : public internal::Sleeper {
 public:
  explicit GatedSleeper(ManualClock& clock) : clock_(clock) {}

  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    MutexLock lock(mu_);
    asked_.push_back(d);
    cv_.notify_all();
    const bool released = cv_.wait(mu_, stop, [&]() VS_REQUIRES(mu_) { return releases_ > 0; });
    if (!released) return false;
    --releases_;
    clock_.AdvanceNanos(d.count());
    return true;
  }

  // Waits until the loop has asked for `n` sleeps in all; returns them.
  std::vector<std::chrono::nanoseconds> WaitForSleeps(std::size_t n) {
    MutexLock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(mu_, 30s, [&]() VS_REQUIRES(mu_) { return asked_.size() >= n; }));
    return asked_;
  }

  void Release() {
    MutexLock lock(mu_);
    ++releases_;
    cv_.notify_all();
  }

 private:
  ManualClock& clock_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> asked_ VS_GUARDED_BY(mu_);
  int releases_ VS_GUARDED_BY(mu_) = 0;
};

TEST(PurgeLoop, RunsCyclesOnItsThreadUntilDestroyed) {
  ManualClock clock(1'000'000'000'000'000'000);
  GatedSleeper sleeper(clock);
  common::CacheMap<std::string> cache(clock);
  std::atomic<double> freeMb{150};
  cache.Set("k", "v");
  {
    internal::PurgeLoop loop(sleeper, internal::PurgeTargets{
                                          .freeMemory = [&] { return freeMb.load(); },
                                          .delOld = {[&](auto t) { cache.DelOld(t); }},
                                      });
    EXPECT_EQ(sleeper.WaitForSleeps(1), (std::vector<std::chrono::nanoseconds>{10min}));
    EXPECT_EQ(cache.Size(), 1u);  // nothing happens before the first sleep ends

    sleeper.Release();  // 10 minutes: "k" is exactly 10 minutes old and stays
    sleeper.WaitForSleeps(2);
    EXPECT_EQ(cache.Size(), 1u);

    freeMb.store(5);
    sleeper.Release();  // 10 seconds, then a reading of 5 MB clears everything
    EXPECT_EQ(sleeper.WaitForSleeps(3), (std::vector<std::chrono::nanoseconds>{10min, 10s, 10min}));
    EXPECT_EQ(cache.Size(), 0u);
  }  // destroying the loop stops it in its third sleep
}

TEST(CompConcurrent, ManyThreadsOneHandlePerFinalText) {
  StartPackage();
  std::vector<std::thread> threads;
  std::vector<std::vector<RegexpPtr>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        got[t].push_back(Comp("concurrent[" + std::to_string(i % 5) + "ba]%1", {"v"}));
        EXPECT_EQ(got[t].back()->RepStr("concurrentav", "<$0>"), "<concurrentav>");
        EXPECT_EQ(Escape("a.b"), "a\\.b");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // After the race settles, every later Comp of a text gives the cached handle.
  for (int i = 0; i < 5; ++i) {
    const std::string text = "concurrent[" + std::to_string(i) + "ba]%1";
    EXPECT_EQ(Comp(text, {"v"}), Comp(text, {"v"}));
  }
}

}  // namespace
}  // namespace vs::regex::v2
