#include "settle/tracker.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::settle {
namespace {

using vs::WaitUntil;

constexpr std::int64_t kT0 = 1'700'000'000'000;

// The tracker with a manual clock, the real maps and the real queue. A taker
// thread plays the scan worker's side of the queue.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() { clock_.SetMillis(kT0); }
  ~TrackerTest() override { StopTaker(); }

  // Starts a thread that takes one item from the queue.
  void StartTaker() {
    taker_ = std::thread([this] { taken_ = scanFile_.Take(); });
  }
  // Stops the queue and returns what the taker got (nullopt: nothing).
  std::optional<std::string> StopTaker() {
    scanFile_.Stop();
    if (taker_.joinable()) taker_.join();
    return taken_;
  }
  // Runs one pass with a taker ready; returns what was handed over, if any.
  std::optional<std::string> PassHandsOver() {
    Handoff fresh;
    std::optional<std::string> got;
    Tracker tracker(book_, fresh);
    std::thread taker([&] { got = fresh.Take(); });
    (void)tracker.SettlePass(running_);
    fresh.Stop();
    taker.join();
    return got;
  }

  ManualClock clock_;
  ChangeBook book_{clock_};
  Handoff scanFile_;
  Tracker tracker_{book_, scanFile_};
  std::atomic<bool> running_{true};
  std::optional<std::string> taken_;
  std::thread taker_;
};

struct QuietCase {
  const char* name;
  std::int64_t quietMs;  // clock movement after the last change; negative = set back
  bool wantHandOff;
};

constexpr QuietCase kQuietCases[] = {
    {"no_time", 0, false},
    {"exactly_1000", 1000, false},
    {"1001", 1001, true},
    {"an_hour", 3'600'000, true},
    {"clock_set_back", -5, true},  // the unsigned difference wraps
};

TEST_F(TrackerTest, HandsOverAfterMoreThan1000MsOfQuiet) {
  for (const QuietCase& c : kQuietCases) {
    SCOPED_TRACE(c.name);
    clock_.SetMillis(kT0);
    tracker_.OnFileChange("/d/a");
    clock_.AdvanceMillis(c.quietMs);
    EXPECT_EQ(PassHandsOver(), c.wantHandOff ? std::optional<std::string>("/d/a") : std::nullopt);
    EXPECT_EQ(book_.newFiles().Has("/d/a"), !c.wantHandOff);
    EXPECT_TRUE(book_.hasFiles().Has("/d/a"));  // the worker's to remove
    tracker_.OnRemove("/d/a");
  }
}

TEST_F(TrackerTest, EveryChangeStartsTheQuietAnew) {
  tracker_.OnFileChange("/d/a");
  clock_.AdvanceMillis(900);
  tracker_.OnFileChange("/d/a");
  clock_.AdvanceMillis(1000);  // 1900 since the first change, 1000 since the last
  EXPECT_EQ(PassHandsOver(), std::nullopt);
  clock_.AdvanceMillis(1);
  EXPECT_EQ(PassHandsOver(), "/d/a");
}

TEST_F(TrackerTest, ARemovedFileIsNeverHandedOver) {
  tracker_.OnFileChange("/d/a");
  EXPECT_TRUE(tracker_.OnRemove("/d/a"));
  EXPECT_TRUE(tracker_.OnRemove("/d/never-seen"));
  clock_.AdvanceMillis(5000);
  EXPECT_EQ(PassHandsOver(), std::nullopt);
  EXPECT_FALSE(book_.hasFiles().Has("/d/a"));
}

TEST_F(TrackerTest, RenamedDownloadSettlesUnderItsFinalName) {
  tracker_.OnFileChange("/d/x.zip.part");
  clock_.AdvanceMillis(600);
  tracker_.OnRemove("/d/x.zip.part");  // moved away: no longer there
  tracker_.OnFileChange("/d/x.zip");
  clock_.AdvanceMillis(1001);
  EXPECT_EQ(PassHandsOver(), "/d/x.zip");
  EXPECT_FALSE(book_.hasFiles().Has("/d/x.zip.part"));
}

// A change that lands while the hand-off waits for the worker must not be
// dropped with the entry the pass saw: it stays pending and settles again.
TEST_F(TrackerTest, ChangeDuringHandOffStaysPending) {
  tracker_.OnFileChange("/d/a");
  clock_.AdvanceMillis(1001);
  std::thread pass([&] { (void)tracker_.SettlePass(running_); });
  ASSERT_TRUE(WaitUntil([&] { return scanFile_.HasWaitingPut(); }));
  clock_.AdvanceMillis(500);
  tracker_.OnFileChange("/d/a");  // written again while the worker was busy
  EXPECT_EQ(scanFile_.Take(), "/d/a");
  pass.join();

  const std::uint64_t again = static_cast<std::uint64_t>(kT0 + 1501);
  EXPECT_EQ(book_.newFiles().Get("/d/a"), std::make_pair(again, true));
  EXPECT_FALSE(book_.TakeForScan("/d/a"));  // the worker skips the stale hand-off
  clock_.AdvanceMillis(1001);
  EXPECT_EQ(PassHandsOver(), "/d/a");
  EXPECT_TRUE(book_.TakeForScan("/d/a"));  // and scans it after the later change
}

TEST_F(TrackerTest, PassReportsWhenTheEarliestPendingPathIsDue) {
  EXPECT_EQ(tracker_.SettlePass(running_), std::nullopt);
  tracker_.OnFileChange("/d/a");
  clock_.AdvanceMillis(200);
  tracker_.OnFileChange("/d/b");
  clock_.AdvanceMillis(300);
  EXPECT_EQ(tracker_.SettlePass(running_), std::uint64_t(kT0 + 1001));
}

// With nothing pending the loop runs exactly one pass per wake and otherwise
// blocks; a spinning loop would run passes without end.
TEST_F(TrackerTest, IdleLoopRunsOnePassPerWake) {
  std::thread loop([&] { tracker_.RunSettleLoop(running_); });
  ASSERT_TRUE(WaitUntil([&] { return tracker_.passCount() == 1; }));
  tracker_.Wake();
  ASSERT_TRUE(WaitUntil([&] { return tracker_.passCount() == 2; }));
  running_ = false;
  tracker_.Wake();
  loop.join();
  EXPECT_EQ(tracker_.passCount(), 2u);
}

TEST_F(TrackerTest, LoopHandsOverOnceThePathIsDue) {
  std::thread loop([&] { tracker_.RunSettleLoop(running_); });
  StartTaker();
  tracker_.OnFileChange("/d/a");  // wakes the loop; "/d/a" is not yet due
  ASSERT_TRUE(WaitUntil([&] { return tracker_.passCount() >= 1; }));
  EXPECT_TRUE(book_.newFiles().Has("/d/a"));
  clock_.AdvanceMillis(1001);
  tracker_.Wake();  // the loop sleeps by real time; the moved clock needs a nudge
  ASSERT_TRUE(WaitUntil([&] { return !book_.newFiles().Has("/d/a"); }));
  EXPECT_EQ(StopTaker(), "/d/a");
  running_ = false;
  tracker_.Wake();
  loop.join();
}

// Hands over every settled path, one pass each, with a taker ready; returns
// them in the order they went.
std::vector<std::string> HandOverAll(Tracker& tracker, Handoff& scanFile, const std::atomic<bool>& running) {
  std::vector<std::string> order;
  std::thread taker([&] {
    while (std::optional<std::string> path = scanFile.Take()) order.push_back(*path);
  });
  while (tracker.SettlePass(running).has_value()) {
  }
  scanFile.Stop();
  taker.join();
  return order;
}

// Downloads and extension files go before the rest, each class in the order
// its files settled, whatever order the map walks them in.
TEST_F(TrackerTest, DownloadsGoFirstThenEachClassInSettleOrder) {
  Handoff scanFile;
  Tracker tracker(book_, scanFile, SettleOrder({"/h/Downloads", "/h/.config/x/Extensions"}));
  const std::vector<std::string> changed = {"/h/Documents/tree/1", "/h/Documents/tree/2",
                                            "/h/Downloads/late.zip", "/h/Pictures/3.jpg",
                                            "/h/.config/x/Extensions/e.js", "/h/Downloads/later.zip"};
  for (const std::string& path : changed) {
    tracker.OnFileChange(path);
    clock_.AdvanceMillis(10);
  }
  clock_.AdvanceMillis(1001);
  EXPECT_EQ(HandOverAll(tracker, scanFile, running_),
            (std::vector<std::string>{"/h/Downloads/late.zip", "/h/.config/x/Extensions/e.js",
                                      "/h/Downloads/later.zip", "/h/Documents/tree/1",
                                      "/h/Documents/tree/2", "/h/Pictures/3.jpg"}));
  EXPECT_FALSE(book_.newFiles().Has("/h/Documents/tree/2"));
}

// The loop chooses when the worker takes, not when the previous hand-off
// ended: a download that settles while the worker is busy with a backlog
// file goes next, ahead of the older backlog.
TEST_F(TrackerTest, ADownloadThatSettlesDuringAScanGoesNext) {
  Handoff scanFile;
  Tracker tracker(book_, scanFile, SettleOrder({"/h/Downloads"}));
  for (const char* path : {"/h/Documents/a", "/h/Documents/b", "/h/Documents/c"}) tracker.OnFileChange(path);
  clock_.AdvanceMillis(1001);
  std::thread loop([&] { tracker.RunSettleLoop(running_); });
  const std::optional<std::string> first = scanFile.Take();  // the worker's first file
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with("/h/Documents/"));
  tracker.OnFileChange("/h/Downloads/x.zip");  // saved while that file is scanned
  clock_.AdvanceMillis(1001);
  tracker.Wake();
  EXPECT_EQ(scanFile.Take(), "/h/Downloads/x.zip");
  running_ = false;
  tracker.Wake();
  loop.join();
  EXPECT_EQ(book_.newFiles().Size(), 2u);  // the rest of the backlog still waits
}

// While the loop runs, a worker that comes for a file while files have
// settled takes them by the settle order on its own thread: the loop, which
// waits for a taker, never runs a pass for them (nor is woken).
TEST_F(TrackerTest, AWorkerTakesSettledFilesWithoutTheLoop) {
  Handoff scanFile;
  Tracker tracker(book_, scanFile, SettleOrder({"/h/Downloads"}));
  std::thread loop([&] { tracker.RunSettleLoop(running_); });
  ASSERT_TRUE(WaitUntil([&] { return tracker.passCount() == 1; }));  // the pass over nothing
  for (const char* path : {"/h/Documents/a", "/h/Downloads/d.zip", "/h/Documents/b"}) {
    tracker.OnFileChange(path);
    clock_.AdvanceMillis(10);
  }
  clock_.AdvanceMillis(1001);
  EXPECT_EQ(scanFile.Take(), "/h/Downloads/d.zip");
  EXPECT_EQ(scanFile.Take(), "/h/Documents/a");
  EXPECT_EQ(scanFile.Take(), "/h/Documents/b");
  EXPECT_EQ(tracker.passCount(), 1u);
  EXPECT_EQ(book_.newFiles().Size(), 0u);  // each settled as it was taken
  running_ = false;
  tracker.Wake();
  loop.join();
}

// With the wall clock, a path is handed over by the loop's own timer once it
// has been quiet for more than a second, without any further wake.
TEST(TrackerWallClock, LoopHandsOverWithoutAnotherWake) {
  ChangeBook book;
  Handoff scanFile;
  Tracker tracker(book, scanFile);
  std::atomic<bool> running{true};
  std::thread loop([&] { tracker.RunSettleLoop(running); });
  tracker.OnFileChange("/d/a");
  EXPECT_EQ(scanFile.Take(), "/d/a");
  const auto [stamp, present] = book.hasFiles().Get("/d/a");
  ASSERT_TRUE(present);
  EXPECT_GT(StampNow(WallClock()) - stamp, kSettleMs);
  running = false;
  tracker.Wake();
  scanFile.Stop();
  loop.join();
}

}  // namespace
}  // namespace vs::settle
