/*
 * Runs the toolkit from several threads at once: racing first uses of the package, one handle
 * shared by all threads, and a separate pair of caches that is purged while it is read and
 * written. Workers only add to an atomic counter, and the main thread checks it after joining
 * them. The purge test brings its own manual clock and scheduler, so it can age entries without
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "regex/internal/caches.h"
#include "regex/regex.h"
#include "scheduler/scheduler.h"

namespace vs::regex {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// The package is built once per process, so the race to start it happens only if no earlier test
// has called Comp.
TEST(RegexConcurrent, ThreadsShareHandlesAndCompile) {
  // No call before the threads start: the first uses race to start the toolkit.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = "v." + std::to_string((t + i) % 5);
        const RegexpPtr param = Comp("^x(?#c)%1$", {value});
        const RegexpPtr shared = Comp(R"((?i)infected\s+files:?\s*([0-9]+))");
        bool ok = param->Match("x" + value) && !param->Match("x" + value + "!");
        std::string count;
        (void)shared->RepFunc("Infected files: 12\nInfected files: 7", [&](GroupData& data) {
          // Returning absent ends the visit at the first match, so the count stays 12 and the 7 is
          // not reached.
          count = data(1).value_or("");
          return MaybeBytes();
        }, {true});
        ok = ok && count == "12";
        ok = ok && shared->RepStrComp("infected files 3", "<$1>") == "<3>";
        ok = ok && shared->RepStr("a infected files 4 b", "") == "a  b";
        ok = ok && Escape(value) == "v\\." + value.substr(2);
        if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RegexConcurrent, OneHandleUsedByManyThreadsAtOnce) {
  const RegexpPtr re = Comp("(a)(b)?");
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // In the second match, the lone "a", group 2 took no part: expansion ends at $2 and the
        // remaining "$1]" is copied as text.
        const bool ok = re->RepStrComp("xabya", "[$2$1]") == "x[ba]y[$1]" &&
                        re->RepFunc("aab", [](GroupData& d) { return d(1); }) == "aa";
        if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RegexConcurrent, LookUpsAndStoresWhileThePurgeRuns) {
  const auto sharedClock = std::make_shared<ManualClock>(1'700'000'000'000'000'000);
  ManualClock& clock = *sharedClock;
  scheduler::Scheduler sched(clock);
  internal::PatternCaches caches(sharedClock, sched);
  const RegexpPtr handle = Comp("a");
  std::atomic<bool> stop = false;
  std::thread purger([&] {
    while (!stop.load()) {
      // At a minute per turn, an entry left alone passes the 10-minute handle limit after about
      // ten turns and the 30-minute pattern limit after about thirty.
      clock.AdvanceNanos(std::chrono::nanoseconds(std::chrono::minutes(1)).count());
      caches.PurgeCheck(std::uint64_t{100} << 20);  // 100 MB: purges every time
    }
  });
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = std::to_string((t + i) % 7);
        if (!caches.ParamPattern(R"((\\|)(%\{)" + key + R"(\}|%)" + key + ")")->ok()) failures++;
        caches.SetHandle(key, handle);
        const RegexpPtr got = caches.GetHandle(key);  // null once purged
        // Every thread stores the same handle, so a lookup may give that one or null, nothing
        // else.
        if (got != nullptr && got != handle) failures++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Stopped only after the workers are joined, so that purging overlaps all their rounds.
  stop.store(true);
  purger.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vs::regex
