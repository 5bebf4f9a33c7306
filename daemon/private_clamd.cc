#include "daemon/private_clamd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace vs::daemon {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Returns `dir` when it is (or can be made) a folder of ours that nobody else
// may enter: not a link, owned by us, mode 0700.
bool privateFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0777) == 0700;
}

Result<std::string> runtimeFolder(const std::string& configured) {
  if (!configured.empty()) {
    if (privateFolder(configured)) return configured;
    return Fail(TextError("runtime folder " + configured + " is not a private folder of ours"));
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    const std::string dir = std::string(xdg) + "/virusscan";
    if (privateFolder(dir)) return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/virusscan.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + pattern));
  return pattern;
}

std::string lastLogLine(const std::string& dir) {
  std::ifstream in(dir + "/clamd.log");
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

std::string PrivateConfig(const std::string& dir, const std::string& databaseDir) {
  const auto size = [](std::uint64_t bytes) { return std::to_string(bytes >> 20) + "M"; };
  return "# Written by virusscand for its private engine; rewritten at every start.\n"
         "LocalSocket " + dir + "/clamd.sock\n"
         "LocalSocketMode 600\n"
         "Foreground yes\n"
         "DatabaseDirectory " + databaseDir + "\n"
         "LogFile " + dir + "/clamd.log\n"
         "LogFileMaxSize 1M\n"
         "LogTime yes\n"
         "MaxFileSize " + size(kPrivateLimits.maxFileSize) + "\n"
         "MaxScanSize " + size(kPrivateLimits.maxScanSize) + "\n"
         "StreamMaxLength " + size(kPrivateLimits.streamMaxLength) + "\n"
         "AlertExceedsMax yes\n"
         // A reload beside the loaded set would hold the database twice.
         "ConcurrentDatabaseReload no\n"
         "MaxThreads 2\n";
}

PrivateClamd::PrivateClamd(PrivateClamdOptions options)
    : options_(std::move(options)), idleThread_([this] { idleLoop(); }) {}

PrivateClamd::~PrivateClamd() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  idleThread_.join();
  MutexLock lock(mu_);
  stopLocked();
}

Result<clamd::Address> PrivateClamd::Acquire() {
  Result<clamd::Address> out = clamd::Address{};
  {
    MutexLock lock(mu_);
    reapIfEndedLocked();
    if (!child_) {
      if (Status started = startLocked(); !started) return Fail(started.error());
    }
    busy_ = true;
    out = clamd::Address{.path = dir_ + "/clamd.sock"};
  }
  cv_.notify_all();
  return out;
}

void PrivateClamd::Release() {
  {
    MutexLock lock(mu_);
    busy_ = false;
    lastUse_ = SteadyClock::now();
  }
  cv_.notify_all();
}

bool PrivateClamd::Running() {
  MutexLock lock(mu_);
  reapIfEndedLocked();
  return child_.has_value();
}

pid_t PrivateClamd::pid() {
  MutexLock lock(mu_);
  return child_ ? child_->pid() : -1;
}

void PrivateClamd::reapIfEndedLocked() {
  if (child_ && child_->WaitFor(milliseconds(0))) child_.reset();
}

Status PrivateClamd::startLocked() {
  if (dir_.empty()) {
    Result<std::string> dir = runtimeFolder(options_.runtimeDir);
    if (!dir) return Fail(dir.error());
    dir_ = *dir;
  }
  const std::string conf = dir_ + "/clamd.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    out << PrivateConfig(dir_, options_.databaseDir);
    if (!out.flush()) return Fail(ErrnoError("write " + conf));
  }
  const clamd::Address address{.path = dir_ + "/clamd.sock"};
  (void)::unlink(address.path.c_str());  // left by an engine that was killed
  // setpriv --pdeathsig: an engine of ours must not outlive the service
  // when the service is killed (the thread that starts it lives as long).
  Result<process::Child> child = process::Start({"setpriv", "--pdeathsig", "TERM", "--", "nice", "-n",
                                                 "15", options_.clamd, "--config-file=" + conf});
  if (!child) return Fail(child.error());
  // The socket appears only once the database is loaded (seconds for a real
  // one), so this one wait asks again; between the questions it blocks on
  // the process, which also tells at once when the engine gives up.
  const auto deadline = SteadyClock::now() + options_.startLimit;
  for (;;) {
    if (clamd::Ping(address, {.connect = milliseconds(1000), .reply = milliseconds(5000)})) {
      child_.emplace(std::move(*child));
      lastUse_ = SteadyClock::now();
      return Ok();
    }
    if (std::optional<Result<process::ExitStatus>> ended = child->WaitFor(milliseconds(100))) {
      const std::string how = ended->has_value() ? (*ended)->text() : ended->error().message();
      std::string text = "private clamd ended (" + how + ") before answering PING";
      if (const std::string log = lastLogLine(dir_); !log.empty()) text += ": " + log;
      return Fail(TextError(text));
    }
    if (SteadyClock::now() > deadline) {
      (void)child->Signal(SIGKILL);
      (void)child->Wait();
      return Fail(TextError("private clamd did not answer PING within " +
                            std::to_string(options_.startLimit.count()) + " ms"));
    }
  }
}

void PrivateClamd::stopLocked() {
  if (!child_) return;
  (void)child_->Signal(SIGTERM);
  (void)child_->WaitOrEnd(milliseconds(5000));
  child_.reset();
}

void PrivateClamd::idleLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (!child_ || busy_) {
      cv_.wait(mu_);  // nothing to time: block until the engine is used
      continue;
    }
    const auto due = lastUse_ + options_.idle;
    if (SteadyClock::now() < due) {
      (void)cv_.wait_until(mu_, due);  // woken early by a use, or by the end
      continue;
    }
    stopLocked();
  }
}

}  // namespace vs::daemon
