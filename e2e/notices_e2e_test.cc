// End to end: desktop notices that cannot be shown quickly must not hold the
// scanning up. The sandbox's notification server (e2e/notice_recorder.py) is
// made to hang on every notice.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

// notify-send waits 25 s for an answer by itself, so a service that waits
// for it would need more than 100 s for these four files; scanning must go
// on while every notice hangs.
TEST(NoticesE2e, ScansGoOnWhileTheNotificationServerHangs) {
  VS_E2E_ENTER_SANDBOX();
  WriteFile(std::getenv("VS_E2E_NOTICE_DELAY"), "600\n");  // longer than the test
  const std::string home = "/home/vs-e2e";
  MakeHome(home);
  Daemon daemon(home);
  std::vector<std::string> files;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    files.push_back(home + "/Downloads/" + name);
    WriteFile(files.back(), "nothing to see\n");
  }
  for (const std::string& file : files) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, 0))) << "output so far:\n" << daemon.Output();
  }
  // The server did get a notice, and it has not answered it.
  const std::vector<Notice> notices = ReadNotices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].summary, "Started Scanning File");
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vs::e2e
