// End to end: one running copy of the service per user.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

// Runs a second copy of the service for `home` until it ends on its own
// (within the deadline); returns how it ended and what it printed.
struct SecondCopy {
  std::string status;  // "exit status N", or why there is none
  process::Output out;
};
SecondCopy RunSecondCopy(const std::string& home) {
  SecondCopy copy;
  auto second = process::Start({"/usr/bin/env", "HOME=" + home, DaemonPath()},
                               {.pipeStdout = true, .pipeStderr = true});
  if (!second) {
    copy.status = second.error().message();
    return copy;
  }
  bool timedOut = false;
  const auto status = second->WaitOrEnd(kDeadline, &timedOut);
  copy.out = process::ReadOutputs(second->stdoutFd(), second->stderrFd());
  copy.status = timedOut ? "kept running" : status ? status->text() : status.error().message();
  return copy;
}

TEST(InstanceE2e, ASecondCopyForTheSameUserSaysSoAndExits) {
  VS_E2E_ENTER_SANDBOX();
  const std::string home = "/home/vs-e2e";
  MakeHome(home);
  Daemon first(home);

  const SecondCopy second = RunSecondCopy(home);
  EXPECT_EQ(second.status, "exit status 3");  // the unit does not restart on it
  EXPECT_THAT(second.out.err, ::testing::MatchesRegex(
                           "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} another virusscand of this "
                           "user is already running \\([^ ]*/virusscand\\.lock is held by process " +
                           std::to_string(first.pid()) + "\\); this one exits\n"));
  EXPECT_EQ(second.out.out, "");

  // The first copy goes on scanning, and another user's copy may run beside it.
  const std::string otherHome = "/home/vs-e2e-nobody";
  MakeHome(otherHome, kNobody);
  Daemon other(otherHome, kNobody);
  EXPECT_TRUE(other.Running());
  const std::string file = home + "/Documents/notes.txt";
  WriteFile(file, "plain text\n");
  EXPECT_TRUE(first.WaitForOutput(ReportText(file, 0))) << "output so far:\n" << first.Output();
  EXPECT_TRUE(first.Running());
}

// Without XDG_RUNTIME_DIR, another user who made /tmp/virusscan-UID first
// must not turn the guard off: the lock lives below the user's home.
TEST(InstanceE2e, AFolderAnotherUserMadeInTmpDoesNotDisableTheGuard) {
  VS_E2E_ENTER_SANDBOX();
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string taken = "/tmp/virusscan-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
  ASSERT_EQ(::chown(taken.c_str(), kNobody, kNobody), 0);
  const std::string home = "/home/vs-e2e";
  MakeHome(home);
  Daemon first(home);
  const SecondCopy second = RunSecondCopy(home);
  EXPECT_EQ(second.status, "exit status 3") << second.out.err;
  EXPECT_NE(second.out.err.find(home + "/.local/state/virusscan/virusscand.lock is held by process " +
                         std::to_string(first.pid())),
            std::string::npos)
      << second.out.err;
}

}  // namespace
}  // namespace vs::e2e
