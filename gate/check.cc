#include "gate/check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

extern char** environ;

namespace vs::gate {
namespace {

volatile sig_atomic_t scannerPid = 0;

void passOn(int sig) {
  const pid_t pid = scannerPid;
  if (pid > 0) (void)::kill(pid, sig);
}

// Writes the content of `fd` to `out`, at most kFeedLimit bytes. Stops
// early, without an error, when the scanner closes its end.
void feed(int fd, int out) {
  char buf[1 << 16];
  std::uint64_t offset = 0;
  while (offset < kFeedLimit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, kFeedLimit - offset);
    const ssize_t got =
        RetryOnEintr([&] { return ::pread(fd, buf, want, static_cast<off_t>(offset)); });
    if (got <= 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = RetryOnEintr([&] { return ::write(out, buf + done, got - done); });
      if (n <= 0) return;  // EPIPE: the scanner has ended
      done += n;
    }
    offset += static_cast<std::uint64_t>(got);
  }
}

}  // namespace

std::vector<std::string> CheckCommand(const std::string& quarantineDir) {
  return {"nice", "-n", "15", "clamscan", "-r", "--alert-exceeds-max=yes",
          "--exclude-dir=" + quarantineDir, "--follow-dir-symlinks=0", "--follow-file-symlinks=0", "-"};
}

Result<ScannerEnd> RunScanner(const std::vector<std::string>& argv, int fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe"));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  struct sigaction forward {};
  forward.sa_handler = passOn;
  ::sigemptyset(&forward.sa_mask);
  (void)::sigaction(SIGTERM, &forward, nullptr);
  (void)::sigaction(SIGINT, &forward, nullptr);
  // A scanner that ends before reading everything must not kill the gate.
  (void)::signal(SIGPIPE, SIG_IGN);

  // A stop that arrives between the start and the moment the pid is known
  // waits, blocked, and is passed on right after. The scanner starts with
  // the default handling of every signal the gate changed, none blocked.
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  sigset_t defaults = stops;
  ::sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  ::sigemptyset(&none);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc == 0) scannerPid = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) return Fail(ErrnoError(rc, "start " + argv[0]));
  readEnd.Reset();
  feed(fd, writeEnd.get());
  writeEnd.Reset();  // the end of the content

  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) {
    return Fail(ErrnoError("waitpid"));
  }
  scannerPid = 0;
  if (WIFSIGNALED(status)) return ScannerEnd{.signaled = true, .value = WTERMSIG(status)};
  return ScannerEnd{.signaled = false, .value = WEXITSTATUS(status)};
}

}  // namespace vs::gate
