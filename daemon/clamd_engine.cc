#include "daemon/clamd_engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vs::daemon {

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ClamdEngine::ClamdEngine(ClamdEngineOptions options, std::shared_ptr<ScanEngine> command)
    : options_(std::move(options)), command_(std::move(command)) {}

void ClamdEngine::Cancel() {
  cancelled_.store(true);
  {
    MutexLock lock(socketMu_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
  command_->Cancel();
}

Outcome ClamdEngine::Scan(const std::string& file) {
  unreachable_ = false;
  if (cancelled_.load()) {
    Outcome stopped;
    stopped.failure = "no verdict";
    stopped.detail = "the service is stopping";
    return stopped;
  }
  // O_NOFOLLOW: a link is the command's business, which has always followed
  // it. O_NONBLOCK: opening a FIFO must not hang the worker.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return command_->Scan(file);  // a link, unreadable, or gone
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return command_->Scan(file);
  const bool stream = !options_.address.local();
  // A file past the limits comes back OK from clamd without a full scan.
  if (static_cast<std::uint64_t>(st.st_size) > options_.limits.WholeFileLimit(stream)) {
    return command_->Scan(file);
  }

  Result<clamd::Connection> conn = clamd::Connect(options_.address, options_.timeouts);
  if (!conn) {
    unreachable_ = true;
    return command_->Scan(file);
  }
  {
    MutexLock lock(socketMu_);
    socket_ = conn->socketFd();
    // A Cancel that came after the check above but before this must still win.
    if (cancelled_.load()) ::shutdown(socket_, SHUT_RDWR);
  }
  const Result<clamd::ScanReply> reply =
      stream ? conn->ScanStream(fd.get(), options_.limits.streamMaxLength)
             : conn->ScanDescriptor(fd.get());
  {
    MutexLock lock(socketMu_);
    socket_ = -1;
  }
  if (!reply) {
    Outcome failed;
    failed.failure = "no verdict";
    failed.detail = reply.error().message();  // names the engine and the reason
    return failed;
  }
  if (!reply->found) {
    Outcome clean;
    clean.verdict = Verdict::kClean;
    return clean;
  }
  if (clamd::IsLimitFinding(reply->signature)) return command_->Scan(file);
  return confirm(file, fd.get(), reply->signature);
}

Outcome ClamdEngine::confirm(const std::string& file, int judgedFd, const std::string& signature) {
  // The gate moves the very file the engine judged, without scanning it again.
  Outcome run = command_->Quarantine(file, judgedFd);
  if (run.verdict == Verdict::kInfected) {
    run.infected = std::max<std::int64_t>(run.infected, 1);
    if (run.signature.empty()) run.signature = signature;
    return run;
  }
  // The command saw nothing or failed: the engine's finding stands, unmoved.
  Outcome out;
  out.verdict = Verdict::kInfected;
  out.infected = 1;
  out.signature = signature;
  return out;
}

}  // namespace vs::daemon
