#include "process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdoutFd_(other.stdoutFd_) {
  other.pid_ = -1;
  other.stdoutFd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    stdoutFd_ = other.stdoutFd_;
    other.pid_ = -1;
    other.stdoutFd_ = -1;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  if (pid_ > 0) (void)Wait();  // reap, so no zombie is left
}

int Child::TakeStdout() {
  const int fd = stdoutFd_;
  stdoutFd_ = -1;
  return fd;
}

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail(ErrnoError(ECHILD, "wait"));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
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

}  // namespace

Result<Child> Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Fail(ErrnoError(EINVAL, "start: no program"));
  int pipeFds[2] = {-1, -1};
  if (options.pipeStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Fail(ErrnoError("pipe for " + argv[0]));
  }
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (options.pipeStdout) {
    ::posix_spawn_file_actions_adddup2(fa.get(), pipeFds[1], 1);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A child starts with default signal handling and no blocked signals,
  // whatever the caller's threads have set: a service that ignores SIGPIPE
  // must not hand that on to the programs it runs.
  SpawnAttributes attr;
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), environ);
  if (options.pipeStdout) ::close(pipeFds[1]);
  if (err != 0) {
    if (options.pipeStdout) ::close(pipeFds[0]);
    return Fail(ErrnoError(err, "start " + argv[0]));
  }
  return Child(pid, options.pipeStdout ? pipeFds[0] : -1);
}

Result<ExitStatus> Run(const std::vector<std::string>& argv) {
  Result<Child> child = Start(argv);
  if (!child) return Fail(child.error());
  return child->Wait();
}

std::string FailureText(const Result<ExitStatus>& run) {
  if (!run) return run.error().message();
  return run->success() ? std::string() : run->text();
}

}  // namespace vs::process
