#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/report.h"
#include "scan/scan_worker.h"
#include "scan/test_engine.h"
#include "test_support/test_util.h"

namespace vs::scan {
namespace {

using test_support::ReadCalls;
using vs::TempDir;
using test_support::WriteFile;
using test_support::WriteRecorder;

constexpr std::int64_t kT0 = 1'700'000'000'000;

// The worker on its own thread, fed through the real queue. A sudo stand-in
// logs which paths were really scanned (the test must see that) and ends
// clean; the pause is recorded instead of slept.
class WorkerRunTest : public ::testing::Test {
 protected:
  WorkerRunTest() {
    clock_.SetMillis(kT0);
    WriteFile(dir_ / "output", "\n--- SCAN SUMMARY ---\nInfected files: 0\n");
    sudo_ = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log", "cat '" + dir_ / "output" + "'\n");
    worker_ = std::make_unique<ScanWorker>(
        book_, queue_, notices_, P("Downloads"),
        ScanWorkerOptions{.engine = CommandEngineFor(sudo_, "/gate"),
                          .print = [this](std::string_view s) { printed_ += s; },
                          .sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); }});
    thread_ = std::thread([this] { worker_->Run(); });
  }
  ~WorkerRunTest() override {
    queue_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Sends the stop text and waits for the worker to end; afterwards the
  // worker's records may be read.
  void Finish() {
    EXPECT_TRUE(queue_.Put(""));
    thread_.join();
  }
  // Returns the path of `rel` in the scratch home. The worker refuses what is
  // not a regular file, so every path but "gone" is made one.
  std::string P(const std::string& rel) const { return dir_ / ("h/" + rel); }
  void Make(const std::vector<std::string>& rels) {
    for (const char* sub : {"h", "h/Downloads", "h/Documents"}) ::mkdir((dir_ / sub).c_str(), 0755);
    for (const std::string& rel : rels) WriteFile(P(rel), "content\n");
  }
  std::vector<std::string> Scanned() {
    std::vector<std::string> out;
    for (const auto& call : ReadCalls(dir_ / "sudo.log")) out.push_back(call.back());
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
  settle::ChangeBook book_{clock_};
  settle::Handoff queue_;
  output::DesktopNotices notices_{{.rootDir = "/opt/vs", .command = "/nonexistent/notify-send"}, clock_};
  std::string sudo_;
  std::string printed_;                         // written by the worker thread
  std::vector<std::chrono::milliseconds> pauses_;  // written by the worker thread
  std::unique_ptr<ScanWorker> worker_;
  std::thread thread_;
};

TEST_F(WorkerRunTest, SkipsPathsThatAreGoneOrChangedAndPausesAfterEachScan) {
  Make({"Downloads/old", "Downloads/young", "Downloads/fifo"});
  ::unlink(P("Downloads/fifo").c_str());
  ASSERT_EQ(::mkfifo(P("Downloads/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(P("Downloads/old").c_str(), P("Downloads/link").c_str()), 0);
  const char* const unscannable[] = {"Downloads/deleted", "Downloads/fifo", "Downloads/link"};
  for (const char* rel : unscannable) (void)book_.Record(P(rel));
  (void)book_.Record(P("Downloads/old"));
  clock_.AdvanceMillis(1);
  (void)book_.Record(P("Downloads/young"));
  clock_.AdvanceMillis(999);  // old: 1000 ms, young: 999 ms
  ASSERT_TRUE(queue_.Put(P("Downloads/gone")));   // never recorded
  // Settled, but nothing root's scanner may read: skipped like a gone path.
  for (const char* rel : unscannable) ASSERT_TRUE(queue_.Put(P(rel)));
  ASSERT_TRUE(queue_.Put(P("Downloads/young")));  // changed since: skipped
  ASSERT_TRUE(queue_.Put(P("Downloads/old")));
  ASSERT_TRUE(queue_.Put(P("Downloads/old")));    // taken already: skipped
  Finish();
  EXPECT_EQ(Scanned(), std::vector<std::string>{P("Downloads/old")});
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)});
  EXPECT_TRUE(book_.hasFiles().Has(P("Downloads/young")));  // stays until it changes again
  EXPECT_FALSE(book_.hasFiles().Has(P("Downloads/old")));
  EXPECT_EQ(printed_, output::ReportText(P("Downloads/old"), 0));
}

TEST_F(WorkerRunTest, FailedScansArePausedAfterToo) {
  Make({"Documents/a", "Documents/b"});
  sudo_ = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log", "exit 1\n");  // sudo refuses
  (void)book_.Record(P("Documents/a"));
  (void)book_.Record(P("Documents/b"));
  clock_.AdvanceMillis(5000);
  ASSERT_TRUE(queue_.Put(P("Documents/a")));
  ASSERT_TRUE(queue_.Put(P("Documents/b")));
  Finish();
  EXPECT_EQ(Scanned(), (std::vector<std::string>{P("Documents/a"), P("Documents/b")}));
  EXPECT_EQ(pauses_.size(), 2u);
  EXPECT_EQ(printed_, "exit status 1 for " + P("Documents/a") + "\nexit status 1 for " +
                          P("Documents/b") + "\n");
}

TEST_F(WorkerRunTest, StopsAtTheEmptyTextOrWhenTheQueueStops) {
  Finish();
  EXPECT_TRUE(Scanned().empty());
  EXPECT_TRUE(pauses_.empty());

  settle::Handoff other;
  ScanWorker idle(book_, other, notices_, "", {.engine = CommandEngineFor(sudo_, "/gate"), .sleep = {}});
  std::thread t([&] { idle.Run(); });
  other.Stop();
  t.join();
}

}  // namespace
}  // namespace vs::scan
