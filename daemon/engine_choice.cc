#include "daemon/engine_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "clamd/limits.h"
#include "daemon/dated_line.h"

namespace vs::daemon {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isSocket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The callback returns false at file number atMost, so a long book is not walked to its end just
// to learn that the backlog is reached.
std::size_t CountWaiting(ChangeBook& book, std::size_t atMost) {
  std::size_t n = 0;
  book.hasFiles().ForEach([&](const std::string&, const std::uint64_t&) { return ++n < atMost; });
  return n;
}

EngineChoiceOptions EngineChoiceFromEnvironment() {
  EngineChoiceOptions options;
  options.setting = env("VIRUSSCAN_CLAMD");
  options.configFile = env("VIRUSSCAN_CLAMD_CONF");
  const std::string idle = env("VIRUSSCAN_CLAMD_IDLE");
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), seconds);
  // The whole text must be a number: "90" sets 90 seconds, while "90s", "-1" or an empty value
  // keeps the default.
  if (!idle.empty() && ec == std::errc() && end == idle.data() + idle.size()) {
    options.privateEngine.idle = std::chrono::seconds(seconds);
  }
  return options;
}

ChoosingEngine::ChoosingEngine(EngineChoiceOptions options, std::shared_ptr<ScanEngine> command,
                               WaitingCount waiting)
    : options_(std::move(options)), command_(std::move(command)), waiting_(std::move(waiting)) {
  // No daemon client is built, and since the setting is not empty, Scan does not look for the
  // system's socket either.
  if (options_.setting == "none") return;
  if (!options_.setting.empty()) {
    Result<clamd::Address> address = clamd::ParseAddress(options_.setting);
    if (!address) {
      warn("VIRUSSCAN_CLAMD: " + address.error().message() + "; scanning with clamscan");
      return;
    }
    // Kept even if the ping below fails, so that later scans try it again.
    named_ = std::make_unique<ClamdEngine>(
        ClamdEngineOptions{.address = *address, .limits = systemLimits(), .timeouts = options_.timeouts},
        command_);
    if (Status pinged = clamd::Ping(*address, options_.timeouts); !pinged) {
      namedReachable_ = false;
      warn(pinged.error().message() + "; scanning with clamscan until it answers");
    }
    return;
  }
  private_ = std::make_unique<PrivateClamd>(options_.privateEngine);
}

void ChoosingEngine::warn(std::string_view text) const {
  if (options_.warn) {
    options_.warn(text);
    return;
  }
  PrintDatedLine(text);
}

clamd::Limits ChoosingEngine::systemLimits() const {
  const std::string path = options_.configFile.empty() ? kDebianClamdConfig : options_.configFile;
  Result<clamd::Limits> limits = clamd::ReadLimits(path);
  if (limits) return *limits;
  // Only a file the user named is worth a warning; the default one may simply not exist.
  if (!options_.configFile.empty()) {
    warn("VIRUSSCAN_CLAMD_CONF: " + limits.error().message() + "; assuming clamd's smallest usual limits");
  }
  return clamd::kCautiousLimits;
}

// With a backlog of 5, five waiting files are enough; a single one counts only if the last
// clamscan run was slow.
bool ChoosingEngine::wantPrivate() const {
  if (!waiting_) return false;
  const std::size_t waiting = waiting_(options_.backlog);
  return waiting >= options_.backlog || (waiting >= 1 && lastCommandScan_ >= options_.slowScan);
}

// The command is cancelled in any case, since it may be standing in for a daemon.
void ChoosingEngine::Cancel() {
  command_->Cancel();
  MutexLock lock(currentMu_);
  if (current_) current_->Cancel();
}

std::string ChoosingEngine::Name() const { return judge_.load(); }

// Lists the engine as current while it scans, so that Cancel can reach it from another thread.
Outcome ChoosingEngine::scanWith(ClamdEngine& engine, const std::string& file) {
  judge_ = &engine == privateClient_.get() ? "private clamd" : "system clamd";
  {
    MutexLock lock(currentMu_);
    current_ = &engine;
  }
  Outcome out = engine.Scan(file);
  if (engine.lastUnreachable()) judge_ = "clamscan";  // it stood in
  MutexLock lock(currentMu_);
  current_ = nullptr;
  return out;
}

Outcome ChoosingEngine::Scan(const std::string& file) {
  if (named_) {
    Outcome out = scanWith(*named_, file);
    // Equal values mean the state has flipped: unreachable now but reachable before, or the
    // reverse. So a long outage warns once, not for every file.
    if (named_->lastUnreachable() == namedReachable_) {
      namedReachable_ = !named_->lastUnreachable();
      warn(namedReachable_ ? "clamd " + options_.setting + " answers again"
                           : "clamd " + options_.setting + " cannot be reached; scanning with clamscan");
    }
    return out;
  }
  // A socket file can outlive its daemon, so it must also answer a ping.
  if (options_.setting.empty() && isSocket(options_.debianSocket) &&
      clamd::Ping({.path = options_.debianSocket}, options_.timeouts)) {
    if (!debian_) {
      debian_ = std::make_unique<ClamdEngine>(
          ClamdEngineOptions{.address = {.path = options_.debianSocket},
                             .limits = systemLimits(),
                             .timeouts = options_.timeouts},
          command_);
    }
    return scanWith(*debian_, file);
  }
  // Once running, the private daemon takes single files too, without a new count.
  if (private_ && (private_->Running() || wantPrivate())) {
    Result<clamd::Address> address = private_->Acquire();
    if (address) {
      if (!privateClient_) {
        privateClient_ = std::make_unique<ClamdEngine>(
            ClamdEngineOptions{.address = *address, .limits = kPrivateLimits, .timeouts = options_.timeouts},
            command_);
      }
      Outcome out = scanWith(*privateClient_, file);
      private_->Release();
      return out;
    }
    // Missing, no database, a broken configuration: it will not get better
    // by trying again for every file.
    warn(address.error().message() + "; scanning with clamscan");
    // Scan skips this branch from now on, and the current file goes on to clamscan.
    private_.reset();
  }
  judge_ = "clamscan";  // a resident engine's judge is set in scanWith
  const auto start = std::chrono::steady_clock::now();
  Outcome out = command_->Scan(file);
  lastCommandScan_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

}  // namespace vs::daemon
