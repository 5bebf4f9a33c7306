#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/test_util.h"
#include "daemon/watching.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

using testing::ReadCalls;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using testing::WriteRecorder;

TEST(RunWatching, ShutsDownAtOnceWithNoRoot) {
  WatchingOptions options;
  options.worker.sudo = "/nonexistent/sudo";
  options.notifySend = "/nonexistent/notify-send";
  // A home that does not exist gets no state folder made in it.
  EXPECT_EQ(RunWatching({}, "/nonexistent/home/u", "/opt/vs", std::move(options)), 0);
  EXPECT_NE(::access("/nonexistent", F_OK), 0);
}

// The stage on a real folder tree with the real watcher: a file written into
// Downloads is scanned once it settles, a missing folder stays a listed root,
// and closing every root ends the stage with status 0. Stand-ins for sudo
// and notify-send log what they receive, which the test must see.
TEST(RunWatching, ScansWhatChangesAndEndsWhenNoRootIsLeft) {
  TempDir home;
  ASSERT_EQ(::mkdir((home / "Downloads").c_str(), 0755), 0);
  WriteFile(home / "output", "\n--- SCAN SUMMARY ---\nInfected files: 0\n");
  WatchingOptions options;
  options.worker.sudo =
      WriteRecorder(home / "sudo", home / "sudo.log", "cat '" + home / "output" + "'\n");
  options.worker.gate = home / "gate";
  options.worker.sleep = [](std::chrono::milliseconds) {};
  std::mutex mu;
  std::string printed;  // guarded by mu
  options.worker.print = [&](std::string_view s) {
    std::lock_guard lock(mu);
    printed += s;
  };
  options.notifySend = WriteRecorder(home / "notify-send", home / "notify.log");
  std::atomic<fs::FileWatcher*> watcher{nullptr};
  options.started = [&](fs::FileWatcher& w) { watcher = &w; };

  std::atomic<int> status{-1};
  std::thread stage([&] {
    status = RunWatching({"Downloads", "Missing"}, home.path(), "/opt/vs", std::move(options));
  });
  ASSERT_TRUE(WaitUntil([&] { return watcher.load() != nullptr; }));
  EXPECT_EQ(watcher.load()->Roots(),
            (std::vector<std::string>{home / "Downloads", home / "Missing"}));

  const std::string file = home / "Downloads/report.pdf";
  WriteFile(file, "%PDF-1.4 nothing here\n");
  ASSERT_TRUE(WaitUntil([&] { return !ReadCalls(home / "sudo.log").empty(); }));
  EXPECT_EQ(ReadCalls(home / "sudo.log").at(0).back(), file);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return printed == ReportText(file, 0);
  }));
  EXPECT_EQ(ReadCalls(home / "notify.log").at(0).at(4), "Started Scanning File");

  EXPECT_EQ(status.load(), -1);  // still running while roots are listed
  (void)watcher.load()->CloseWatcher("*");
  stage.join();
  EXPECT_EQ(status.load(), 0);
}

// An empty quiet mark (what a crash leaves of a rename that was not synced)
// must not read as a first start, which scans nothing old: every file in
// the folders is caught up.
TEST(RunWatching, AMarkThatCannotBeReadCatchesUpEverything) {
  TempDir home;
  ASSERT_EQ(::mkdir((home / "Documents").c_str(), 0755), 0);
  const std::string old = home / "Documents/from-last-week.odt";
  WriteFile(old, "written while the service was down\n");
  ASSERT_EQ(::mkdir((home / "state").c_str(), 0700), 0);
  WriteFile(home / "state/quiet-since", "");
  WriteFile(home / "output", "\n--- SCAN SUMMARY ---\nInfected files: 0\n");
  WatchingOptions options;
  options.stateDir = home / "state";
  options.worker.sudo = WriteRecorder(home / "sudo", home / "sudo.log", "cat '" + home / "output" + "'\n");
  options.worker.gate = home / "gate";
  options.worker.sleep = [](std::chrono::milliseconds) {};
  options.worker.print = [](std::string_view) {};
  options.notifySend = WriteRecorder(home / "notify-send", home / "notify.log");
  std::atomic<fs::FileWatcher*> watcher{nullptr};
  options.started = [&](fs::FileWatcher& w) { watcher = &w; };
  std::thread stage([&] { (void)RunWatching({"Documents"}, home.path(), "/opt/vs", std::move(options)); });
  ASSERT_TRUE(WaitUntil([&] { return watcher.load() != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] {
    const auto calls = ReadCalls(home / "sudo.log");
    return !calls.empty() && calls.back().back() == old;
  }));
  (void)watcher.load()->CloseWatcher("*");
  stage.join();
}

}  // namespace
}  // namespace vs::daemon
