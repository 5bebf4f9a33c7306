// End to end: what the real service tells systemd through NOTIFY_SOCKET (a
// datagram socket of the test's own, as the service manager's would be):
// READY=1 once its folders are watched, STATUS= lines with the counts,
// WATCHDOG=1 all through a long scan, and STOPPING=1 on SIGTERM. (Without
// NOTIFY_SOCKET nothing is sent: service_manager_test.)
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "test_support/notify_receiver.h"

namespace vs::e2e {
namespace {

using ServiceE2e = ServiceTest;

// Returns how many of `messages`, from `from` to `to`, are WATCHDOG=1.
int Pets(const std::vector<std::string>& messages, std::size_t from, std::size_t to) {
  int n = 0;
  for (std::size_t i = from; i < to && i < messages.size(); ++i) n += messages[i] == "WATCHDOG=1";
  return n;
}

TEST_F(ServiceE2e, TellsTheServiceManagerReadyStatusWatchdogAndStopping) {
  VS_E2E_ENTER_SANDBOX();
  // Every scan takes 3 s, far longer than the watchdog's 1 s: a long scan
  // must keep the pets coming. The scanner says when it begins.
  ASSERT_EQ(::rename("/usr/bin/clamscan", "/usr/bin/clamscan.real"), 0);  // in the sandbox's overlay
  WriteFile("/usr/bin/clamscan", "#!/bin/sh\ntouch /run/vs-scan-began\nsleep 3\nexec /usr/bin/clamscan.real \"$@\"\n");
  ASSERT_EQ(::chmod("/usr/bin/clamscan", 0755), 0);
  test_support::NotifyReceiver manager("/run/vs-e2e-notify");
  ASSERT_TRUE(manager.ok());
  MakeHome(home_);
  Daemon daemon(home_, std::nullopt, {},
                DaemonSetup{.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=1000000",
                                    "VIRUSSCAN_CLAMD=none"},
                            .wrapper = {},
                            .waitFor = {},
                            .exe = {}});
  ASSERT_TRUE(WaitUntil([&] { return manager.Find("READY=1") >= 0; })) << daemon.Errors();
  const std::vector<std::string> first = manager.Messages();
  EXPECT_EQ(first.at(static_cast<std::size_t>(manager.Find("READY=1"))),
            "READY=1\nSTATUS=watching 6 folders; no files waiting");

  const std::string slow = downloads_ + "/slow.txt";
  WriteFile(slow, "takes a while\n");
  ASSERT_TRUE(WaitUntil([&] { return Exists("/run/vs-scan-began"); })) << daemon.Output() << daemon.Errors();
  const std::size_t began = manager.Messages().size();
  // Three more while it is scanned: they wait, and the status says so.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(documents_ + "/" + name, "wait\n");
  EXPECT_TRUE(WaitUntil([&] {
    return manager.Find("STATUS=watching 6 folders; 3 files waiting; engine: clamscan") >= 0;
  })) << ::testing::PrintToString(manager.Messages());
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(slow, 0))) << daemon.Output() << daemon.Errors();
  const std::vector<std::string> during = manager.Messages();
  EXPECT_GE(Pets(during, began, during.size()), 2) << ::testing::PrintToString(during);

  daemon.Signal(SIGTERM);
  const std::optional<process::ExitStatus> exit = daemon.WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->success()) << exit->text();
  const int stopping = manager.Find("STOPPING=1");
  ASSERT_GE(stopping, 0) << ::testing::PrintToString(manager.Messages());
  EXPECT_EQ(manager.Messages()[static_cast<std::size_t>(stopping)], "STOPPING=1\nSTATUS=stopping");
}

}  // namespace
}  // namespace vs::e2e
