#include "engine/private_clamd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/private_folder.h"
#include "base/text.h"
#include "clamd/alert_probe.h"
#include "engine/signature_database.h"

namespace vs::engine {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Returns whether `dir` is (or can be made) a private folder of ours: the
// engine's socket and configuration live there.
bool privateFolder(const std::string& dir) { return MakePrivateFolder(dir).has_value(); }

// A runtime folder, and whether we made it with mkdtemp (and so remove it).
struct RuntimeFolder {
  std::string path;
  bool temporary = false;
};

Result<RuntimeFolder> runtimeFolder(const std::string& configured) {
  if (!configured.empty()) {
    if (privateFolder(configured)) return RuntimeFolder{.path = configured};
    return Fail(TextError("runtime folder " + configured + " is not a private folder of ours"));
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    const std::string dir = std::string(xdg) + "/virusscan";
    if (privateFolder(dir)) return RuntimeFolder{.path = dir};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/virusscan.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + pattern));
  return RuntimeFolder{.path = pattern, .temporary = true};
}

// Returns whether the child `pid` has ended, without reaping it (so the
// Child's own reap that follows cannot block) and without a descriptor (a
// process out of descriptors must still tell a live engine from a dead one).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // not ours to wait for any more
  }
  return info.si_pid == pid;
}

Failure startCutShort() { return Fail(TextError("private clamd: start cut short, the service is stopping")); }

std::string lastLogLine(const std::string& dir) {
  std::ifstream in(dir + "/clamd.log");
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

Result<std::string> PrivateConfig(const std::string& dir, const std::string& databaseDir) {
  // clamd reads a line per directive and trims white space at its end: a
  // folder name with a line break would add directives of its own (a TCP
  // socket, another socket mode), one that starts or ends in a blank would
  // name another folder.
  for (const std::string* folder : {&dir, &databaseDir}) {
    const bool control = std::any_of(folder->begin(), folder->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control || folder->empty() || folder->front() == ' ' || folder->back() == ' ') {
      return Fail(TextError("the folder \"" + EscapeControls(*folder, "\"") +
                            "\" cannot be named in clamd's configuration"));
    }
  }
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
    : options_(std::move(options)), databaseChanges_(options_.databaseDir), idleThread_([this] { idleLoop(); }) {}

PrivateClamd::~PrivateClamd() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (asking_ >= 0) ::shutdown(asking_, SHUT_RDWR);  // a warm-up's probe ends now
  }
  cv_.notify_all();
  idleThread_.join();
  MutexLock lock(mu_);
  stopLocked();
  if (madeDir_) {
    std::error_code ignored;  // a folder left in /tmp is untidy, not harmful
    std::filesystem::remove_all(dir_, ignored);
  }
}

Result<PrivateLease> PrivateClamd::Acquire() {
  Result<PrivateLease> out = PrivateLease{};
  {
    MutexLock lock(mu_);
    if (interrupted_.load()) return Fail(TextError("private clamd: the service is stopping"));
    if (dead_) return Fail(TextError("private clamd hung " + std::to_string(options_.maxHangRestarts) +
                                     " times within the hour; not started again"));
    // A warm-up on the idle thread is starting the engine: wait for it
    // rather than start a second one (its wait ends early on Interrupt).
    while (starting_ && !interrupted_.load()) cv_.wait(mu_);
    if (interrupted_.load()) return Fail(TextError("private clamd: the service is stopping"));
    reapIfEndedLocked();
    // A resident engine must judge with the database on disk: a change since
    // it loaded (freshclam, a new .ndb) costs one load now, not a file
    // called clean that the new signatures know. The folder is read only
    // when its flag says something happened there (freshclam's own state
    // file changes too, and does not count).
    if (child_ && databaseChanges_.TakeChanged() && DatabaseStamp(options_.databaseDir) != loaded_) stopLocked();
    if (!child_) {
      if (Status started = startLocked(); !started) return Fail(started.error());
    }
    busy_ = true;
    out = PrivateLease{.address = {.path = dir_ + "/clamd.sock"},
                       .start = starts_,  // no start is tried while child_ runs
                       .answers = std::exchange(answers_, std::nullopt)};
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

bool PrivateClamd::Resident() {
  MutexLock lock(mu_);
  reapIfEndedLocked();
  return child_.has_value() || starting_ || warm_;
}

pid_t PrivateClamd::pid() {
  MutexLock lock(mu_);
  return child_ ? child_->pid() : -1;
}

std::size_t PrivateClamd::starts() {
  MutexLock lock(mu_);
  return starts_;
}

bool PrivateClamd::RestartHung() {
  MutexLock lock(mu_);
  const auto now = SteadyClock::now();
  while (!hangRestarts_.empty() && now - hangRestarts_.front() > options_.hangWindow) {
    hangRestarts_.pop_front();
  }
  if (child_) {
    // Silent, it may not heed SIGTERM either.
    (void)child_->Signal(SIGKILL);
    (void)child_->Wait();
    child_.reset();
    markResidentLocked();
  }
  if (hangRestarts_.size() >= options_.maxHangRestarts) {
    dead_ = true;
    return false;
  }
  hangRestarts_.push_back(now);
  return true;
}

void PrivateClamd::Interrupt() {
  {
    MutexLock lock(mu_);
    interrupted_.store(true);
    if (asking_ >= 0) ::shutdown(asking_, SHUT_RDWR);
  }
  cv_.notify_all();
}

void PrivateClamd::reapIfEndedLocked() {
  if (child_ && hasEnded(child_->pid())) {
    child_.reset();  // reaps at once: it has ended
    markResidentLocked();
  }
}

Status PrivateClamd::startLocked() {
  if (dir_.empty()) {
    Result<RuntimeFolder> dir = runtimeFolder(options_.runtimeDir);
    if (!dir) return Fail(dir.error());
    dir_ = dir->path;
    madeDir_ = dir->temporary;
  }
  const std::string conf = dir_ + "/clamd.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    const Result<std::string> text = PrivateConfig(dir_, options_.databaseDir);
    if (!text) return Fail(text.error());
    out << *text;
    if (!out.flush()) return Fail(ErrnoError("write " + conf));
  }
  const clamd::Address address{.path = dir_ + "/clamd.sock"};
  (void)::unlink(address.path.c_str());  // left by an engine that was killed
  // Taken before the load, the flag emptied first: a change while it loads
  // is caught at the next use.
  (void)databaseChanges_.TakeChanged();
  const std::uint64_t stamp = DatabaseStamp(options_.databaseDir);
  answers_.reset();  // a previous engine's: never this one's
  // setpriv --pdeathsig: an engine of ours must not outlive the service
  // when the service is killed (the thread that starts it lives as long).
  Result<process::Child> child = process::Start({"setpriv", "--pdeathsig", "TERM", "--", "nice", "-n",
                                                 "15", options_.clamd, "--config-file=" + conf});
  if (!child) return Fail(child.error());
  ++starts_;
  starting_ = true;
  markResidentLocked();
  // The socket appears only once the database is loaded (15-20 s for a real
  // one), so this one wait asks again, every 100 ms at most; between the
  // questions it sleeps on the condition variable, so an Interrupt ends it
  // at once, and the lock is free for the idle thread and the readers.
  const auto deadline = SteadyClock::now() + options_.startLimit;
  Status result = Ok();
  for (;;) {
    if (interrupted_.load() || stopping_) {
      result = startCutShort();
      break;
    }
    mu_.unlock();
    const bool answered =
        static_cast<bool>(clamd::Ping(address, {.connect = milliseconds(1000), .reply = milliseconds(5000)}));
    mu_.lock();
    if (answered && !interrupted_.load()) break;
    if (hasEnded(child->pid())) {
      const Result<process::ExitStatus> ended = child->Wait();
      const std::string how = ended.has_value() ? ended->text() : ended.error().message();
      std::string text = "private clamd ended (" + how + ") before answering PING";
      if (const std::string log = lastLogLine(dir_); !log.empty()) text += ": " + log;
      starting_ = false;
      markResidentLocked();
      cv_.notify_all();  // an Acquire that waited for this start
      return Fail(TextError(text));
    }
    if (SteadyClock::now() > deadline) {
      result = Fail(TextError("private clamd did not answer PING within " +
                              std::to_string(options_.startLimit.count()) + " ms"));
      break;
    }
    (void)cv_.wait_for(mu_, milliseconds(100), [this]() VS_REQUIRES(mu_) { return cutShortLocked(); });
  }
  // Asked here, on the start's own thread, while a use still waits for the
  // start: the probe costs the engine about half a second, which a warm-up
  // pays before the file has settled rather than after.
  std::optional<StartAnswers> answers;
  if (result) {
    Result<StartAnswers> asked = askLocked(address);
    if (asked) {
      answers = std::move(*asked);
    } else {
      result = Fail(asked.error());
    }
  }
  starting_ = false;
  markResidentLocked();
  cv_.notify_all();  // an Acquire that waited for this start
  if (!result) {
    (void)child->Signal(SIGKILL);
    (void)child->Wait();
    return result;
  }
  child_.emplace(std::move(*child));
  markResidentLocked();
  answers_ = std::move(answers);
  loaded_ = stamp;
  lastUse_ = SteadyClock::now();
  return Ok();
}

Result<StartAnswers> PrivateClamd::askLocked(const clamd::Address& address) {
  const SteadyClock::time_point at = SteadyClock::now();
  Result<clamd::ScanReply> probe = askOneLocked<clamd::ScanReply>(
      address, options_.probeTimeouts, [](clamd::Connection& conn) { return conn.ScanBytes(clamd::AlertProbe()); });
  if (cutShortLocked()) return startCutShort();
  Result<std::string> version = askOneLocked<std::string>(
      address, options_.versionTimeouts, [](clamd::Connection& conn) { return conn.Command("VERSION"); });
  if (cutShortLocked()) return startCutShort();
  return StartAnswers{.at = at, .probe = std::move(probe), .version = std::move(version)};
}

template <class T, class Talk>
Result<T> PrivateClamd::askOneLocked(const clamd::Address& address, const clamd::Timeouts& timeouts, Talk talk) {
  mu_.unlock();
  Result<clamd::Connection> conn = clamd::Connect(address, timeouts);
  mu_.lock();
  if (!conn) return Fail(conn.error());
  // An Interrupt before the socket was registered found nothing to shut down.
  if (cutShortLocked()) return startCutShort();
  asking_ = conn->socketFd();
  mu_.unlock();
  Result<T> out = talk(*conn);
  mu_.lock();
  asking_ = -1;
  return out;
}

void PrivateClamd::stopLocked() {
  if (!child_) return;
  (void)child_->Signal(SIGTERM);
  (void)child_->WaitOrEnd(milliseconds(5000));
  child_.reset();
  markResidentLocked();
}

void PrivateClamd::Warm() {
  if (resident_.load(std::memory_order_relaxed)) return;
  {
    MutexLock lock(mu_);
    if (child_ || starting_ || dead_ || stopping_ || interrupted_.load()) return;
    warm_ = true;
  }
  cv_.notify_all();
}

void PrivateClamd::markResidentLocked() { resident_.store(child_.has_value() || starting_, std::memory_order_relaxed); }

void PrivateClamd::idleLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    // Not while the engine is in use (one that ended meanwhile is started
    // again by the next Acquire): a start's questions never run beside a use.
    if (warm_ && !busy_) {
      warm_ = false;
      // A failed warm-up says nothing here: the next Acquire tries again
      // and reports why.
      if (!child_ && !starting_ && !dead_ && !interrupted_.load() && startLocked()) lastUse_ = SteadyClock::now();
      continue;
    }
    if (!child_ || busy_ || starting_) {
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

}  // namespace vs::engine
