// The real executable, run without sudo or clamscan on PATH, so that nothing
// it does reaches the system: every scan fails to start, which is all these
// tests need.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/startup.h"
#include "daemon/test_util.h"

namespace vs::daemon {
namespace {

using testing::ReadCalls;
using testing::ScratchDir;
using testing::WaitUntil;
using testing::WriteFile;
using testing::WriteRecorder;

std::string DaemonPath() {
  const Result<std::string> self = ExecutablePath();
  return self ? (std::filesystem::path(*self).parent_path() / "virusscand").string() : "";
}

// Starts `exe` with only `env` as its environment and its standard output
// on a pipe whose reading end is already closed.
pid_t StartWithClosedStdout(const std::string& exe, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);  // nobody will ever read what it prints
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return err == 0 ? pid : -1;
}

TEST(Virusscand, KeepsRunningWhenItsOutputIsClosed) {
  const std::string exe = DaemonPath();
  if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) {
    GTEST_SKIP() << exe << " is not built; build the target virusscand first";
  }
  ScratchDir dir;
  const std::string home = dir / "home";
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(bin);
  // A recording notify-send: the failure notice follows the failure line on
  // standard output, so seeing it proves the service outlived that write.
  const std::string log = dir / "notices.log";
  WriteRecorder(bin + "/notify-send", log);

  const pid_t pid = StartWithClosedStdout(exe, {"HOME=" + home, "PATH=" + bin});
  ASSERT_GT(pid, 0);
  const auto failureNoticed = [&] {
    for (const std::vector<std::string>& call : ReadCalls(log)) {
      if (call.size() == 6 && call[4] == "Error: Failed To Scan File") return true;
    }
    return false;
  };
  // The watch may not exist yet when the file is first written: rewrite it
  // until the scan has been tried.
  const bool noticed = WaitUntil([&] {
    WriteFile(home + "/Downloads/a.txt", "data");
    return WaitUntil(failureNoticed, std::chrono::milliseconds(1500));
  }, std::chrono::seconds(30));

  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  ::kill(pid, SIGKILL);
  if (ended == 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(noticed) << "no failure notice; calls: " << ReadCalls(log).size();
  EXPECT_EQ(ended, 0) << "the service ended"
                      << (WIFSIGNALED(status) ? std::string(" by signal ") + ::strsignal(WTERMSIG(status))
                                              : std::string());
}

}  // namespace
}  // namespace vs::daemon
