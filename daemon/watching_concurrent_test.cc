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
  options.worker.quarantineDir = home / "q";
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
  // Notices are shown by a thread of their own, maybe after the report.
  ASSERT_TRUE(WaitUntil([&] { return !ReadCalls(home / "notify.log").empty(); }));
  EXPECT_EQ(ReadCalls(home / "notify.log").at(0).at(4), "Started Scanning File");

  EXPECT_EQ(status.load(), -1);  // still running while roots are listed
  (void)watcher.load()->CloseWatcher("*");
  stage.join();
  EXPECT_EQ(status.load(), 0);
}

}  // namespace
}  // namespace vs::daemon
