#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

extern char** environ;

namespace vs::process {

std::string ExitStatus::text() const {
  std::string out;
  if (signaled) {
    // sigdescr_np, unlike strsignal, never writes a shared buffer.
    const char* descr = ::sigdescr_np(signal);
    std::string name = descr ? descr : "signal " + std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    out = "signal: " + name;
  } else {
    out = "exit status " + std::to_string(code);
  }
  if (coreDumped) out += " (core dumped)";
  return out;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  // The pipes first: a child blocked writing to a full one then sees them
  // closed instead of keeping the wait below from ever ending.
  stdout_.Reset();
  stderr_.Reset();
  if (pid_ > 0) (void)Wait();  // reap, so no zombie is left
}

Status Child::Signal(int sig) const {
  if (pid_ <= 0) return Fail(ErrnoError(ESRCH, "signal"));
  if (::kill(pid_, sig) != 0) return Fail(ErrnoError("signal process " + std::to_string(pid_)));
  return Ok();
}

std::optional<Result<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Result<ExitStatus>(Fail(ErrnoError(ECHILD, "wait")));
  // A process descriptor becomes readable when the child ends, so the wait
  // blocks in poll() with the deadline instead of looping on WNOHANG.
  const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidFd.valid()) return Result<ExitStatus>(Fail(ErrnoError("pidfd_open")));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{pidFd.get(), POLLIN, 0};
  // The time left is worked out again for each try, so a signal never
  // stretches the wait.
  const int n = RetryOnEintr([&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  });
  if (n <= 0) return std::nullopt;
  return Wait();
}

Result<ExitStatus> Child::WaitOrEnd(std::chrono::milliseconds grace, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (auto st = WaitFor(grace)) return std::move(*st);
  if (timedOut) *timedOut = true;
  (void)Signal(SIGTERM);
  if (auto st = WaitFor(grace)) return std::move(*st);
  (void)Signal(SIGKILL);
  return Wait();
}

int Child::TakeStdout() { return stdout_.Release(); }

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail(ErrnoError(ECHILD, "wait"));
  int status = 0;
  const pid_t got = RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
  const pid_t pid = pid_;
  pid_ = -1;
  if (got < 0) return Fail(ErrnoError("wait for process " + std::to_string(pid)));
  ExitStatus st;
  if (WIFSIGNALED(status)) {
    st.signaled = true;
    st.signal = WTERMSIG(status);
    st.coreDumped = WCOREDUMP(status);
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

namespace {

// Owns a posix_spawn_file_actions_t for the length of one Start.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Owns a posix_spawnattr_t that resets every signal to its default action
// and clears the signal mask in the child.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The two ends of one close-on-exec pipe; the parent keeps only the read end.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  // Fails with errno set.
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
  }
};

}  // namespace

Result<Child> Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Fail(ErrnoError(EINVAL, "start: no program"));
  Pipe out;
  Pipe err;
  if ((options.pipeStdout && !out.Open()) || (options.pipeStderr && !err.Open())) {
    return Fail(ErrnoError("pipe for " + argv[0]));
  }
  FileActions fa;
  if (options.stdinFd >= 0) {
    // dup2 clears close-on-exec on the copy, even when both are the same number.
    ::posix_spawn_file_actions_adddup2(fa.get(), options.stdinFd, 0);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipeStdout) {
    ::posix_spawn_file_actions_adddup2(fa.get(), out.writeEnd.get(), 1);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipeStderr) {
    ::posix_spawn_file_actions_adddup2(fa.get(), err.writeEnd.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A child starts with default signal handling and no blocked signals,
  // whatever the caller's threads have set: a service that ignores SIGPIPE
  // must not hand that on to the programs it runs.
  SpawnAttributes attr;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return Fail(ErrnoError(rc, "start " + argv[0]));
  return Child(pid, std::move(out.readEnd), std::move(err.readEnd));
}

Result<ExitStatus> Run(const std::vector<std::string>& argv) {
  Result<Child> child = Start(argv);
  if (!child) return Fail(child.error());
  return child->Wait();
}

Result<ExitStatus> RunBounded(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit) {
  Result<Child> child = Start(argv);
  if (!child) return Fail(child.error());
  bool timedOut = false;
  Result<ExitStatus> st = child->WaitOrEnd(limit, &timedOut);
  if (timedOut) {
    return Fail(ErrnoError(ETIMEDOUT, argv[0] + " did not end within " +
                                          std::to_string(limit.count()) + " ms"));
  }
  return st;
}

Output ReadOutputs(int outFd, int errFd, std::size_t errLimit,
                   const std::function<void(std::string_view)>& onOut,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  Output result;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        break;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    // poll() skips negative descriptors, so an ended pipe drops out.
    const int ready = RetryOnEintr([&] { return ::poll(fds, 2, timeout); });
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = RetryOnEintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      const std::string_view piece(buf, static_cast<std::size_t>(n));
      if (i == 0) {
        if (onOut) {
          onOut(piece);
        } else {
          result.out.append(piece);
        }
      } else {
        const std::size_t room = errLimit - std::min(errLimit, result.err.size());
        result.err.append(piece.substr(0, room));
        if (piece.size() > room) result.errTruncated = true;
      }
    }
  }
  return result;
}

Captured RunCapturing(const std::vector<std::string>& argv, const CaptureOptions& options) {
  using namespace std::chrono_literals;
  Captured run;
  Result<Child> child = Start(argv, {.pipeStdout = true, .pipeStderr = true, .stdinFd = options.stdinFd});
  if (!child) {
    run.status = Fail(child.error());
    return run;
  }
  if (options.onChild) options.onChild(&*child);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.limit.count() > 0) deadline = std::chrono::steady_clock::now() + options.limit;
  Output output = ReadOutputs(child->stdoutFd(), child->stderrFd(), options.errLimit, {}, deadline);
  if (output.timedOut) {
    run.timedOut = true;
    (void)child->Signal(SIGKILL);
    // What it wrote before the kill; a grandchild that keeps the pipes
    // open is not waited for long.
    Output rest = ReadOutputs(child->stdoutFd(), child->stderrFd(), options.errLimit, {},
                              std::chrono::steady_clock::now() + 2s);
    output.out += rest.out;
    output.err += rest.err.substr(0, options.errLimit - std::min(options.errLimit, output.err.size()));
  }
  if (options.onChild) options.onChild(nullptr);  // before the reap
  run.out = std::move(output.out);
  run.err = std::move(output.err);
  run.status = child->Wait();
  return run;
}

std::string FailureText(const Result<ExitStatus>& run) {
  if (!run) return run.error().message();
  return run->success() ? std::string() : run->text();
}

}  // namespace vs::process
