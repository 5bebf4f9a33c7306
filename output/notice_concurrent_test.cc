#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/notice.h"

namespace vs::output {
namespace {

// Of many callers inside one 3000 ms window exactly one gets through: the
// check and the update of lastNotify are one atomic step.
TEST(NotifierRace, ExactlyOneOfManyRateLimitedCallersIsShown) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    ManualClock clock;
    clock.SetMillis(1'700'000'000'000 + round);
    DesktopNotices notifier({.rootDir = "/nowhere", .command = "/nonexistent/notify-send"}, clock);
    std::atomic<int> shown{0};
    std::latch start(kThreads);
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        if (i % 2 == 1) clock.AdvanceMillis(1);  // the window moves while they race
        if (notifier.Send(Notice::kSafe, "/h/Downloads/x")) shown.fetch_add(1);
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(shown.load(), 1);
  }
}

// Warnings pass even while rate-limited callers race with them, and each
// leaves lastNotify at a time no earlier than the first let-through notice.
TEST(NotifierRace, WarningsAlwaysPass) {
  ManualClock clock;
  clock.SetMillis(1'700'000'000'000);
  DesktopNotices notifier({.rootDir = "/nowhere", .command = "/nonexistent/notify-send"}, clock);
  std::atomic<int> warnings{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      const Notice n = i % 2 ? Notice::kQuarantined : Notice::kStart;
      if (notifier.Send(n, "/h/Downloads/x") && n == Notice::kQuarantined) warnings.fetch_add(1);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(warnings.load(), 4);
  EXPECT_EQ(notifier.lastNotify(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace vs::output
