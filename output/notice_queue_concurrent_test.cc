#include "output/notice_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/notice.h"
#include "test_support/test_util.h"

namespace vs::output {
namespace {

using test_support::ReadCalls;
using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteRecorder;

// A stand-in for notify-send: records each notice and, while the gate is
// shut, holds the queue's thread inside the notice it is showing.
class Shower {
 public:
  NoticeQueue::Show Show() {
    return [this](const std::vector<std::string>& argv) {
      std::unique_lock lock(mu_);
      shown_.push_back(argv.at(0));
      ++started_;
      open_.wait(lock, [&] { return !shut_; });
    };
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      shut_ = false;
    }
    open_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  bool shut_ = true;                // guarded by mu_
  int started_ = 0;                 // guarded by mu_
  std::vector<std::string> shown_;  // guarded by mu_
};

const auto kYes = [] { return true; };

TEST(NoticeQueue, SendersNeverWaitAndNoticesKeepTheirOrder) {
  Shower shower;
  NoticeQueue queue(shower.Show());
  for (const char* n : {"1", "2", "3"}) EXPECT_TRUE(queue.Push({n}, true, kYes));
  // All three were queued while the first is still being shown.
  ASSERT_TRUE(WaitUntil([&] { return shower.Started() == 1; }));
  shower.Open();
  queue.Flush();
  EXPECT_EQ(shower.Shown(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(queue.Push({"no"}, true, [] { return false; }));  // the rate limit said no
  queue.Flush();
  EXPECT_EQ(shower.Shown().size(), 3u);
}

// Full (the server hangs): a droppable notice is refused without being
// admitted, so it does not count for the rate limit; a warning waits for
// room and is shown in its turn.
TEST(NoticeQueue, WhenFullDroppableNoticesAreRefusedAndWarningsWait) {
  Shower shower;
  NoticeQueue queue(shower.Show(), 2);
  EXPECT_TRUE(queue.Push({"shown-first"}, true, kYes));
  ASSERT_TRUE(WaitUntil([&] { return shower.Started() == 1; }));
  EXPECT_TRUE(queue.Push({"a"}, true, kYes));
  EXPECT_TRUE(queue.Push({"b"}, true, kYes));
  std::atomic<bool> asked{false};
  EXPECT_FALSE(queue.Push({"dropped"}, true, [&] { return asked = true; }));
  EXPECT_FALSE(asked.load());
  std::atomic<bool> queued{false};
  std::thread warning([&] {
    EXPECT_TRUE(queue.Push({"warning"}, false, kYes));
    queued = true;
  });
  shower.Open();
  warning.join();
  queue.Flush();
  EXPECT_TRUE(queued.load());
  EXPECT_EQ(shower.Shown(), (std::vector<std::string>{"shown-first", "a", "b", "warning"}));
}

// At the end of a run the notices still queued are shown, in order.
TEST(NoticeQueue, DestructionShowsWhatIsQueued) {
  Shower shower;
  shower.Open();
  {
    NoticeQueue queue(shower.Show());
    for (const char* n : {"1", "2", "3"}) EXPECT_TRUE(queue.Push({n}, false, kYes));
  }
  EXPECT_EQ(shower.Shown(), (std::vector<std::string>{"1", "2", "3"}));
}

// Through the real notices: Send returns while notify-send still runs.
TEST(DesktopNoticesQueue, SendReturnsBeforeNotifySendHasEnded) {
  TempDir dir;
  const std::string gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string cmd = WriteRecorder(dir / "notify-send", dir / "calls", "cat '" + gate + "' >/dev/null\n");
  ManualClock clock;
  clock.SetMillis(1'700'000'000'000);
  DesktopNotices notices({.rootDir = "/opt/vs", .command = cmd}, clock);
  EXPECT_TRUE(notices.Send(Notice::kStart, "/h/Downloads/a.zip"));
  EXPECT_TRUE(notices.Send(Notice::kQuarantined, "/h/Downloads/a.zip"));
  ASSERT_TRUE(WaitUntil([&] { return ReadCalls(dir / "calls").size() == 1; }));
  const int fd = ::open(gate.c_str(), O_WRONLY);  // lets the first notify-send end
  ASSERT_GE(fd, 0);
  ::unlink(gate.c_str());  // the second finds no gate
  ::close(fd);
  notices.Flush();
  const auto calls = ReadCalls(dir / "calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at(4), "Started Scanning File");
  EXPECT_EQ(calls[1].at(4), "Warning: File Has Been Moved To Quarantine");
}

}  // namespace
}  // namespace vs::output
