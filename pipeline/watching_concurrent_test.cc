#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/report.h"
#include "pipeline/watching.h"
#include "test_support/home_fixture.h"
#include "test_support/notify_receiver.h"
#include "test_support/test_util.h"

namespace vs::pipeline {
namespace {

using test_support::EnvGuard;
using test_support::NotifyReceiver;
using test_support::ReadCalls;
using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteFile;
using test_support::WriteRecorder;

TEST(RunWatching, ShutsDownAtOnceWithNoRoot) {
  WatchingOptions options;
  options.engine.nice = options.engine.sudo = "/nonexistent/sudo";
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
  options.engine.nice = options.engine.sudo =
      WriteRecorder(home / "sudo", home / "sudo.log", "cat '" + home / "output" + "'\n");
  options.engine.gate = home / "gate";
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
    return printed == output::ReportText(file, 0);
  }));
  // Notices are shown by a thread of their own, maybe after the report.
  ASSERT_TRUE(WaitUntil([&] { return !ReadCalls(home / "notify.log").empty(); }));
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
  options.engine.nice = options.engine.sudo = WriteRecorder(home / "sudo", home / "sudo.log", "cat '" + home / "output" + "'\n");
  options.engine.gate = home / "gate";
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

// The stage against a service manager's socket of the test's own: READY=1
// once its roots are watched, the counts while a scan is held, the watchdog
// petted all through that scan, and STOPPING=1 at the end.
TEST(RunWatching, TellsTheServiceManagerHowItGoes) {
  TempDir home;
  ASSERT_EQ(::mkdir((home / "Downloads").c_str(), 0755), 0);
  const std::string gate = home / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  WriteFile(home / "output", "\n--- SCAN SUMMARY ---\nInfected files: 0\n");
  NotifyReceiver manager(home / "notify");
  ASSERT_TRUE(manager.ok());
  const EnvGuard socket("NOTIFY_SOCKET", manager.path());
  const EnvGuard watchdog("WATCHDOG_USEC", "100000");  // a pet every 50 ms
  WatchingOptions options;
  options.engine.nice = options.engine.sudo = WriteRecorder(home / "sudo", home / "sudo.log",
                                      "if [ -p '" + gate + "' ]; then cat '" + gate + "' >/dev/null; fi\ncat '" +
                                          home / "output" + "'\n");
  options.worker.print = [](std::string_view) {};
  options.notifySend = "/nonexistent/notify-send";
  std::atomic<fs::FileWatcher*> watcher{nullptr};
  std::atomic<bool> readyWhenStarted{false};
  options.started = [&](fs::FileWatcher& w) {
    readyWhenStarted = manager.Find("READY=1") >= 0;
    watcher = &w;
  };
  std::thread stage([&] { (void)RunWatching({"Downloads"}, home.path(), "/opt/vs", std::move(options)); });
  ASSERT_TRUE(WaitUntil([&] { return watcher.load() != nullptr; }));
  EXPECT_TRUE(readyWhenStarted.load());
  EXPECT_EQ(manager.Messages().at(0), "READY=1\nSTATUS=watching 1 folder; no files waiting");

  WriteFile(home / "Downloads/a", "a\n");
  WriteFile(home / "Downloads/b", "b\n");
  // One is held in its scan at the gate, the other waits behind it.
  EXPECT_TRUE(WaitUntil([&] { return manager.Find("STATUS=watching 1 folder; 1 file waiting") >= 0; }))
      << ::testing::PrintToString(manager.Messages());
  ASSERT_TRUE(WaitUntil([&] { return ReadCalls(home / "sudo.log").size() == 1; }));
  const int held = static_cast<int>(manager.Messages().size());
  const auto petsSince = [&](int from) {
    int n = 0;
    for (int i = from; (i = manager.Find("WATCHDOG=1", i)) >= 0; ++i) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return petsSince(held) >= 3; }));
  const int fd = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::unlink(gate.c_str());
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return ReadCalls(home / "sudo.log").size() == 2; }));

  (void)watcher.load()->CloseWatcher("*");
  stage.join();
  EXPECT_GE(manager.Find("STOPPING=1"), 0);
}

}  // namespace
}  // namespace vs::pipeline
