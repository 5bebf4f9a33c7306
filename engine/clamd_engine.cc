#include "engine/clamd_engine.h"

#include <sys/socket.h>

#include <algorithm>

namespace vs::engine {

std::chrono::milliseconds ScanReplyTimeout(std::uint64_t bytes, const clamd::Limits& limits,
                                           std::chrono::milliseconds ceiling) {
  using std::chrono::milliseconds;
  // A small file takes milliseconds once the database is loaded; the base
  // leaves room for a loaded machine and an engine at nice 15, and each MiB
  // (unpacked archives are larger than the file) adds a second.
  constexpr milliseconds kBase{5000};
  constexpr milliseconds kPerMiB{1000};
  constexpr milliseconds kMargin{10000};
  milliseconds wait = kBase + kPerMiB * static_cast<std::int64_t>(bytes >> 20);
  if (limits.maxScanTime.count() > 0) wait = std::min(wait, limits.maxScanTime + kMargin);
  return std::min(wait, ceiling);
}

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

template <class T, class Talk>
Result<T> ClamdEngine::speak(const clamd::Timeouts& timeouts, Talk talk) {
  const auto cancelled = [&] { return Fail(TextError("clamd " + options_.address.text() + ": the service is stopping")); };
  if (cancelled_.load()) return cancelled();
  Result<clamd::Connection> conn = clamd::Connect(options_.address, timeouts);
  if (!conn) return Fail(conn.error());
  {
    MutexLock lock(socketMu_);
    socket_ = conn->socketFd();
    if (cancelled_.load()) ::shutdown(socket_, SHUT_RDWR);
  }
  Result<T> out = talk(*conn);
  {
    MutexLock lock(socketMu_);
    socket_ = -1;
  }
  if (cancelled_.load()) return cancelled();
  return out;
}

Result<std::string> ClamdEngine::Command(std::string_view command, const clamd::Timeouts& timeouts) {
  return speak<std::string>(timeouts, [&](clamd::Connection& conn) { return conn.Command(command); });
}

Result<clamd::ScanReply> ClamdEngine::ScanBytes(std::string_view bytes, const clamd::Timeouts& timeouts) {
  return speak<clamd::ScanReply>(timeouts, [&](clamd::Connection& conn) { return conn.ScanBytes(bytes); });
}

LookResult ClamdEngine::stopped() const {
  LookResult out{.look = Look::kStopped};
  out.outcome.failure = "no verdict";
  out.outcome.detail = "the service is stopping";
  return out;
}

Outcome ClamdEngine::Scan(const FileToScan& file) {
  LookResult look = Ask(file);
  switch (look.look) {
    case Look::kVerdict:
    case Look::kStopped:
      return look.outcome;
    case Look::kNotForUs:
    case Look::kUntrusted:
    case Look::kUnreachable:
      return command_->Scan(file);
    case Look::kFault:
      break;
  }
  Outcome failed;
  failed.failure = "no verdict";
  failed.detail = look.why;
  return failed;
}

LookResult ClamdEngine::Ask(const FileToScan& file) {
  unreachable_ = false;
  if (cancelled_.load()) return stopped();
  const bool stream = !options_.address.local();
  // A file past the limits comes back OK from clamd without a full scan.
  const auto size = static_cast<std::uint64_t>(file.opened.st_size);
  if (size > options_.limits.WholeFileLimit(stream)) return {.look = Look::kNotForUs};

  Result<clamd::Connection> conn = clamd::Connect(options_.address, options_.timeouts);
  if (cancelled_.load()) return stopped();
  if (!conn) {
    unreachable_ = true;
    return {.look = Look::kUnreachable, .why = conn.error().message()};
  }
  conn->SetReplyTimeout(ScanReplyTimeout(size, options_.limits, options_.timeouts.reply));
  {
    MutexLock lock(socketMu_);
    socket_ = conn->socketFd();
    // A Cancel that came after the check above but before this must still win.
    if (cancelled_.load()) ::shutdown(socket_, SHUT_RDWR);
  }
  const Result<clamd::ScanReply> reply =
      stream ? conn->ScanStream(file.fd, options_.limits.streamMaxLength)
             : conn->ScanDescriptor(file.fd);
  {
    MutexLock lock(socketMu_);
    socket_ = -1;
  }
  if (cancelled_.load()) return stopped();
  if (!reply) {
    // A file that could not be read, or grew past the stream limit, fails
    // with any engine; everything else is this engine's failure.
    if (clamd::IsFileError(reply.error())) return {.look = Look::kNotForUs, .why = reply.error().message()};
    return {.look = Look::kFault, .why = reply.error().message(), .timedOut = clamd::IsTimeout(reply.error())};
  }
  if (!reply->found) {
    if (!Trusted()) return {.look = Look::kUntrusted};
    LookResult clean{.look = Look::kVerdict};
    clean.outcome.verdict = Verdict::kClean;
    return clean;
  }
  if (clamd::IsLimitFinding(reply->signature)) return {.look = Look::kNotForUs};
  return {.look = Look::kVerdict, .outcome = confirm(file, reply->signature)};
}

Outcome ClamdEngine::confirm(const FileToScan& file, const std::string& signature) {
  // The gate moves the very file the engine judged, without scanning it again.
  Outcome run = command_->Quarantine(file);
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

}  // namespace vs::engine
