// The real executable, run with a PATH that holds neither sudo, find nor
// clamscan, so that nothing it does reaches the system: a start without HOME,
// and a scan that fails to start, are all these tests need.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/program_paths.h"
#include "test_support/test_util.h"

namespace vs::daemon {
namespace {

using ::testing::MatchesRegex;
using test_support::ReadCalls;
using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteFile;
using test_support::WriteRecorder;
using Lines = std::vector<std::string>;

constexpr char kStampRegex[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Returns the path of the built executable beside this test binary.
std::string DaemonPath() {
  const Result<std::string> self = gate_client::ExecutablePath();
  return self ? (std::filesystem::path(*self).parent_path() / "virusscand").string() : "";
}

#define SKIP_UNLESS_BUILT(exe)                                                \
  if ((exe).empty() || ::access((exe).c_str(), X_OK) != 0) {                 \
    GTEST_SKIP() << (exe) << " is not built; build the target virusscand first"; \
  }

// Starts `exe` with `env` as its whole environment, standard input on the
// null device and standard output and error on `out` and `err`. A spawn of
// the test's own: process::Start sends stderr to /dev/null and passes the
// test's environment on. Returns the pid, or -1.
pid_t Spawn(const std::string& exe, const Lines& env, int out, int err, const Lines& args = {}) {
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out, 1);
  ::posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  return failed == 0 ? pid : -1;
}

// Runs `exe` with `args` to its end and returns its wait status and standard
// error; standard output goes to the file `out` (the null device when empty).
// Gives up (kills it) after a generous deadline, so a daemon that wrongly
// starts watching cannot hang the test.
struct Ran {
  int status = -1;
  std::string err;
};
Ran RunToEnd(const std::string& exe, const Lines& env, const Lines& args = {}, const std::string& out = "") {
  Ran ran;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
  const int devNull = out.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = Spawn(exe, env, devNull, fds[1], args);
  ::close(devNull);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    ran.err.append(buf, n);
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) ran.status = status;
  return ran;
}

TEST(Virusscand, ExitsWithOneWithoutHome) {
  const std::string exe = DaemonPath();
  SKIP_UNLESS_BUILT(exe);
  TempDir empty;
  // PATH names an empty folder, so even a daemon that wrongly went on could
  // not reach sudo or find. A runtime folder of its own keeps its lock apart
  // from other tests' copies.
  const std::string path = "PATH=" + empty.str();
  const std::string runtime = "XDG_RUNTIME_DIR=" + empty.str();
  struct Case {
    const char* name;
    Lines env;
  };
  const Case cases[] = {
      {"unset", {path, runtime}},
      {"empty", {path, runtime, "HOME="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = RunToEnd(exe, c.env);
    ASSERT_TRUE(WIFEXITED(ran.status)) << "status " << ran.status << ", stderr: " << ran.err;
    EXPECT_EQ(WEXITSTATUS(ran.status), 1);
    EXPECT_THAT(ran.err, MatchesRegex(std::string(kStampRegex) + "\\$HOME is not defined\n"));
  }
}

// Asked for its usage or version, it prints it and exits 0 before anything
// else: no lock in the runtime folder, no state folder in the home, however
// many folder names stand beside the option.
TEST(Virusscand, HelpAndVersionPrintAndStartNothing) {
  const std::string exe = DaemonPath();
  SKIP_UNLESS_BUILT(exe);
  TempDir dir, runtime, empty;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home + "/Downloads");
  const Lines env = {"HOME=" + home, "PATH=" + empty.str(), "XDG_RUNTIME_DIR=" + runtime.str()};
  const std::string usage = "usage: virusscand [FOLDER ...]\n       virusscand --help | --version\n";
  struct Case {
    const char* name;
    Lines args;
    bool help;  // else the version
  };
  const Case cases[] = {
      {"help", {"--help"}, true},
      {"short_help", {"-h"}, true},
      {"version", {"--version"}, false},
      {"after_a_folder", {"Projects", "--version"}, false},
      {"help_wins", {"--version", "--help"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out.txt";
    const Ran ran = RunToEnd(exe, env, c.args, out);
    ASSERT_TRUE(WIFEXITED(ran.status)) << "status " << ran.status << ", stderr: " << ran.err;
    EXPECT_EQ(WEXITSTATUS(ran.status), 0);
    EXPECT_EQ(ran.err, "");
    const std::string printed = test_support::ReadFile(out);
    if (c.help) {
      EXPECT_THAT(printed, ::testing::StartsWith(usage));
      EXPECT_THAT(printed, ::testing::EndsWith("See virusscand(8).\n"));
    } else {
      EXPECT_THAT(printed, MatchesRegex("virusscand [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(runtime.str()));
  EXPECT_FALSE(std::filesystem::exists(home + "/.local"));
}

TEST(Virusscand, KeepsRunningWhenItsOutputIsClosed) {
  const std::string exe = DaemonPath();
  SKIP_UNLESS_BUILT(exe);
  TempDir dir;
  const std::string home = dir / "home";
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(bin);
  // A recording notify-send: the failure notice follows the failure line on
  // standard output, so seeing it proves the service outlived that write.
  const std::string log = dir / "notices.log";
  WriteRecorder(bin + "/notify-send", log);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody will ever read what it prints
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(exe, {"HOME=" + home, "PATH=" + bin, "XDG_RUNTIME_DIR=" + dir.str()}, fds[1], devNull);
  ::close(devNull);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);

  const auto failureNoticed = [&] {
    for (const Lines& call : ReadCalls(log)) {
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
