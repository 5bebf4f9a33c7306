#include "pipeline/service_status.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/home_fixture.h"
#include "test_support/notify_receiver.h"
#include "test_support/test_util.h"

namespace vs::pipeline {
namespace {

using namespace std::chrono_literals;
using test_support::EnvGuard;
using test_support::NotifyReceiver;
using vs::TempDir;
using vs::WaitUntil;

TEST(StatusLine, SaysWhatIsWatchedWaitingAndJudging) {
  struct Case {
    const char* name;
    StatusFacts facts;
    const char* want;
  };
  const Case cases[] = {
      {"busy_at_the_limit", {6, 3, 412, true, "private clamd"},
       "watching 6 folders (3 not watched: limit); 412 files waiting; engine: private clamd"},
      {"idle_before_any_scan", {6, 0, 0, false, ""}, "watching 6 folders; no files waiting"},
      {"one_of_each", {1, 1, 1, true, "clamscan"}, "watching 1 folder (1 not watched: limit); 1 file waiting; engine: clamscan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.facts), c.want);
  }
}

// The status thread against a real NOTIFY_SOCKET of the test's own, with
// facts the test sets.
class ServiceStatusTest : public ::testing::Test {
 protected:
  ServiceStatusOptions Options() {
    return {.facts =
                [this] {
                  std::lock_guard lock(mu_);
                  ++samples_;
                  return facts_;
                },
            .progressing =
                [this] {
                  asked_.fetch_add(1);
                  return progressing_.load();
                },
            .sampled = {},
            .notify = NotifyServiceManager,
            .petEvery = std::nullopt,
            .minGap = 1ms};
  }
  void Set(std::size_t waiting, const std::string& engine) {
    std::lock_guard lock(mu_);
    facts_.waiting = waiting;
    facts_.engine = engine;
  }
  int Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (int i = 0; (i = manager_.Find(line, i)) >= 0; ++i) ++n;
    return n;
  }

  TempDir dir_;
  NotifyReceiver manager_{dir_ / "notify"};
  EnvGuard socket_{"NOTIFY_SOCKET", manager_.path()};
  settle::ChangeSignal changed_;
  std::mutex mu_;
  StatusFacts facts_{.folders = 2};  // guarded by mu_
  int samples_ = 0;                  // guarded by mu_
  std::atomic<bool> progressing_{true};
  std::atomic<int> asked_{0};
};

TEST_F(ServiceStatusTest, ReadyWithTheLineThenChangesThenStopping) {
  ASSERT_TRUE(manager_.ok());
  {
    ServiceStatus status(changed_, Options());
    EXPECT_EQ(manager_.Messages().at(0), "READY=1\nSTATUS=watching 2 folders; no files waiting");
    Set(412, "private clamd");
    changed_.Raise();
    ASSERT_TRUE(WaitUntil([&] {
      return manager_.Find("STATUS=watching 2 folders; 412 files waiting; engine: private clamd") > 0;
    }));
    status.Stopping();
    status.Stopping();  // said once
    const int stopping = manager_.Find("STOPPING=1");
    ASSERT_GT(stopping, 0);
    EXPECT_EQ(manager_.Messages()[static_cast<std::size_t>(stopping)], "STOPPING=1\nSTATUS=stopping");
    // The counts go on changing while the last scan ends; the manager keeps
    // showing "stopping".
    Set(3, "private clamd");
    const int seen = Samples();
    changed_.Raise();
    ASSERT_TRUE(WaitUntil([&] { return Samples() > seen; }));
  }
  EXPECT_EQ(Count("STOPPING=1"), 1);
  EXPECT_EQ(manager_.Find("STATUS=watching 2 folders; 3 files waiting; engine: private clamd"), -1);
}

// Changes within the gap wait for it, however often the thread wakes (here
// for the watchdog): a burst of file events costs no status line each.
TEST_F(ServiceStatusTest, ChangesWithinTheGapWaitForIt) {
  ServiceStatusOptions options = Options();
  options.minGap = 1h;
  options.petEvery = 5ms;
  ServiceStatus status(changed_, std::move(options));
  for (std::size_t waiting = 1; waiting <= 5; ++waiting) {
    Set(waiting, "clamscan");
    changed_.Raise();
  }
  const int pets = Count("WATCHDOG=1");
  ASSERT_TRUE(WaitUntil([&] { return Count("WATCHDOG=1") >= pets + 5; }));
  EXPECT_EQ(manager_.Find("STATUS=watching 2 folders; 5 files waiting; engine: clamscan"), -1);
  EXPECT_EQ(Samples(), 1);  // the READY line's
}

// The watchdog is petted while the loops make progress, and not once they
// stop making it: systemd then restarts the service.
TEST_F(ServiceStatusTest, PetsTheWatchdogOnlyWhileTheLoopsMakeProgress) {
  ServiceStatusOptions options = Options();
  options.petEvery = 5ms;
  ServiceStatus status(changed_, std::move(options));
  ASSERT_TRUE(WaitUntil([&] { return Count("WATCHDOG=1") >= 3; }));
  progressing_ = false;
  // A pet decided before the switch may still be on its way: count from the
  // second look after it.
  const int asked = asked_.load();
  ASSERT_TRUE(WaitUntil([&] { return asked_.load() >= asked + 2; }));
  const int pets = Count("WATCHDOG=1");
  ASSERT_TRUE(WaitUntil([&] { return asked_.load() >= asked + 6; }));
  EXPECT_EQ(Count("WATCHDOG=1"), pets);
  progressing_ = true;
  EXPECT_TRUE(WaitUntil([&] { return Count("WATCHDOG=1") > pets; }));
}

}  // namespace
}  // namespace vs::pipeline
