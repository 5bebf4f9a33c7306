#include "engine/engine_choice.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "clamd/limits.h"
#include "engine/signature_database.h"
#include "output/dated_line.h"

namespace vs::engine {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isSocket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::int64_t modifiedNanos(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

EngineChoiceOptions EngineChoiceFromEnvironment() {
  EngineChoiceOptions options;
  options.setting = env("VIRUSSCAN_CLAMD");
  options.configFile = env("VIRUSSCAN_CLAMD_CONF");
  const std::string idle = env("VIRUSSCAN_CLAMD_IDLE");
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), seconds);
  if (!idle.empty() && ec == std::errc() && end == idle.data() + idle.size()) {
    options.privateEngine.idle = std::chrono::seconds(seconds);
  }
  return options;
}

// The system engine: its client, where its settings come from, and its
// health and database state. Confined to the scan worker's thread.
struct ChoosingEngine::System {
  std::unique_ptr<ClamdEngine> engine;
  std::string label;        // the setting, or Debian's socket
  std::string configPath;   // where its limits were read
  std::string databaseDir;  // its DatabaseDirectory
  std::int64_t configTime = 0;  // the configuration's mtime (ns) when read; 0: unreadable
  EngineHealth health;
  std::uint64_t stamp = 0;  // DatabaseStamp it is taken to have loaded
  std::optional<std::chrono::steady_clock::time_point> reloadSent;  // a RELOAD it answered
  bool stale = false;       // the database on disk is newer than its own
  bool toldStale = false;
};

ChoosingEngine::ChoosingEngine(EngineChoiceOptions options, std::shared_ptr<ScanEngine> command,
                               WaitingCount waiting)
    : options_(std::move(options)),
      command_(std::move(command)),
      waiting_(std::move(waiting)),
      debianSocketHealth_(options_.health) {
  if (options_.setting == "none") return;
  if (options_.setting.empty()) {
    private_ = std::make_unique<PrivateClamd>(options_.privateEngine);
    return;
  }
  Result<clamd::Address> address = clamd::ParseAddress(options_.setting);
  if (!address) {
    warn("VIRUSSCAN_CLAMD: " + address.error().message() + "; scanning with clamscan");
    return;
  }
  system_ = makeSystem(*address, options_.setting);
  // Its OK does not count: files it answers so go to an engine that alerts,
  // the private one when a backlog pays for it, as without a named engine.
  if (!system_->engine->Trusted()) private_ = std::make_unique<PrivateClamd>(options_.privateEngine);
  if (Status pinged = clamd::Ping(*address, options_.pingTimeouts); !pinged) {
    (void)system_->health.Failed(std::chrono::steady_clock::now(), pinged.error().message());
    warn(pinged.error().message() + "; scanning with clamscan until it answers");
  }
}

ChoosingEngine::~ChoosingEngine() = default;

std::unique_ptr<ChoosingEngine::System> ChoosingEngine::makeSystem(const clamd::Address& address,
                                                                   const std::string& label) {
  auto system = std::make_unique<System>();
  system->label = label;
  system->health = EngineHealth(options_.health);
  system->configPath = options_.configFile.empty() ? kDebianClamdConfig : options_.configFile;
  system->configTime = modifiedNanos(system->configPath);
  clamd::EngineConfig config{.limits = clamd::kCautiousLimits};
  std::string unreadable;
  if (Result<clamd::EngineConfig> read = clamd::ReadEngineConfig(system->configPath)) {
    config = *read;
  } else {
    unreadable = read.error().message();
    config.limits = clamd::kCautiousLimits;  // and so no alert: its OK never counts alone
  }
  system->databaseDir = config.databaseDir;
  system->engine = std::make_unique<ClamdEngine>(
      ClamdEngineOptions{.address = address, .limits = config.limits, .timeouts = options_.timeouts},
      command_);
  if (!config.limits.alertExceedsMax) {
    // Without the alert, clamd answers OK for an archive it stopped inside
    // (a member past MaxFileSize, more than MaxScanSize unpacked): asked
    // anyway, for its findings, but its OK goes to an engine that alerts.
    const std::string why = unreadable.empty()
                                ? system->configPath + " does not set \"AlertExceedsMax yes\""
                                : "its configuration cannot be read (" + unreadable + ")";
    const std::string text =
        "clamd " + label + " may call a file clean that it did not scan whole: " + why +
        ". Until it does, its \"OK\" is not taken as clean and clamscan (or the service's own clamd) "
        "judges those files again. Add the line \"AlertExceedsMax yes\" to " + system->configPath +
        " and restart clamd: sudo systemctl restart clamav-daemon";
    warn(text);
    if (options_.notify) options_.notify(output::Notice::kEngineSetting, text);
  }
  return system;
}

void ChoosingEngine::warn(std::string_view text) const {
  if (options_.warn) {
    options_.warn(text);
    return;
  }
  output::PrintDatedLine(text);
}

bool ChoosingEngine::wantPrivate() const {
  if (!waiting_) return false;
  const std::size_t waiting = waiting_(options_.backlog);
  return waiting >= options_.backlog || (waiting >= 1 && lastCommandScan_ >= options_.slowScan);
}

void ChoosingEngine::Cancel() {
  stopped_.store(true);
  command_->Cancel();
  if (private_) private_->Interrupt();
  MutexLock lock(currentMu_);
  if (current_) current_->Cancel();
  if (pingSocket_ >= 0) ::shutdown(pingSocket_, SHUT_RDWR);
}

Status ChoosingEngine::ping(const clamd::Address& address) {
  Result<clamd::Connection> conn = clamd::Connect(address, options_.pingTimeouts);
  if (!conn) return Fail(conn.error());
  {
    MutexLock lock(currentMu_);
    pingSocket_ = conn->socketFd();
    if (stopping()) ::shutdown(pingSocket_, SHUT_RDWR);
  }
  const Result<std::string> reply = conn->Command("PING");
  {
    MutexLock lock(currentMu_);
    pingSocket_ = -1;
  }
  if (!reply) return Fail(reply.error());
  if (*reply != "PONG") return Fail(TextError("clamd " + address.text() + ": PING answered \"" + *reply + "\""));
  return Ok();
}

std::string ChoosingEngine::Name() const { return judge_.load(); }

LookResult ChoosingEngine::ask(ClamdEngine& engine, const std::string& file) {
  {
    MutexLock lock(currentMu_);
    current_ = &engine;
    // A Cancel that came before this line found no engine to cancel.
    if (stopping()) engine.Cancel();
  }
  LookResult out = engine.Ask(file);
  if (out.look == Look::kVerdict) judge_ = &engine == privateClient_.get() ? "private clamd" : "system clamd";
  MutexLock lock(currentMu_);
  current_ = nullptr;
  return out;
}

void ChoosingEngine::checkDatabase(System& system) {
  const std::uint64_t stamp = DatabaseStamp(system.databaseDir);
  const auto now = std::chrono::steady_clock::now();
  if (system.stamp == 0) system.stamp = stamp;  // taken to be what it loaded when first seen
  if (stamp != system.stamp) {
    system.stamp = stamp;
    system.stale = true;
    system.reloadSent.reset();
    system.toldStale = false;
  }
  if (!system.stale) return;
  system.engine->SetStale(true);
  if (system.reloadSent) {
    if (now - *system.reloadSent < options_.reloadGrace) return;
    system.stale = false;
    system.reloadSent.reset();
    system.engine->SetStale(false);
    warn("clamd " + system.label + " has had time to reload its signature database; its \"OK\" counts again");
    return;
  }
  // Ask it to reload now rather than at its next self-check (up to an hour).
  Result<clamd::Connection> conn = clamd::Connect(system.engine->address(), options_.pingTimeouts);
  const Result<std::string> reply = conn ? conn->Command("RELOAD") : Result<std::string>(Fail(conn.error()));
  if (reply && *reply == "RELOADING") system.reloadSent = now;
  if (system.toldStale) return;
  system.toldStale = true;
  warn("the signature database in " + system.databaseDir + " changed after clamd " + system.label +
       " loaded it; its \"OK\" is not taken as clean until it has reloaded" +
       (system.reloadSent ? std::string(" (asked to reload)")
                          : "; it was asked to reload and did not (" +
                                (reply ? "it answered \"" + *reply + "\"" : reply.error().message()) +
                                "): sudo systemctl reload clamav-daemon"));
}

Outcome ChoosingEngine::stoppedOutcome() {
  Outcome stopped;
  stopped.failure = "no verdict";
  stopped.detail = "the service is stopping";
  return stopped;
}

std::optional<Outcome> ChoosingEngine::trySystem(const std::string& file) {
  const auto now = std::chrono::steady_clock::now();
  if (!system_ && options_.setting.empty() && isSocket(options_.debianSocket) &&
      debianSocketHealth_.Usable(now)) {
    const clamd::Address debian{.path = options_.debianSocket};
    // A socket that does not answer PING at once (a clamd still loading, or
    // hung) is passed over for a while, not pinged before every file.
    if (Status pinged = ping(debian); !pinged) {
      if (stopping()) return stoppedOutcome();
      (void)debianSocketHealth_.Failed(now, pinged.error().message());
      return std::nullopt;
    }
    (void)debianSocketHealth_.Worked();
    system_ = makeSystem(debian, options_.debianSocket);
  }
  if (!system_ || !system_->health.Usable(now)) return std::nullopt;
  // The user may follow the advice (AlertExceedsMax yes, a restart of
  // clamd): a configuration changed since it was read is read again.
  if (modifiedNanos(system_->configPath) != system_->configTime) {
    std::unique_ptr<System> fresh = makeSystem(system_->engine->address(), system_->label);
    fresh->health = system_->health;
    system_ = std::move(fresh);
  }
  System& system = *system_;
  checkDatabase(system);
  if (stopping()) return stoppedOutcome();
  const LookResult look = ask(*system.engine, file);
  switch (look.look) {
    case Look::kVerdict:
      if (system.health.Worked()) warn("clamd " + system.label + " answers again");
      return look.outcome;
    case Look::kStopped:
      return look.outcome;
    case Look::kUntrusted:
    case Look::kNotForUs:
      if (system.health.Worked()) warn("clamd " + system.label + " answers again");
      return std::nullopt;
    case Look::kUnreachable:
    case Look::kFault:
      break;
  }
  const bool first = system.health.Failed(now, look.why);
  if (first) {
    warn(look.why + "; other engines judge until clamd " + system.label + " is tried again in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(system.health.probeWait()).count()) +
         " s");
  }
  return std::nullopt;
}

std::optional<Outcome> ChoosingEngine::tryPrivate(const std::string& file) {
  if (!private_ || !(private_->Running() || wantPrivate())) return std::nullopt;
  Result<clamd::Address> address = private_->Acquire();
  if (!address) {
    if (private_->interrupted() || stopping()) return stoppedOutcome();
    // Missing, no database, a broken configuration: it will not get better
    // by trying again for every file.
    warn(address.error().message() + "; scanning with clamscan");
    private_.reset();
    privateClient_.reset();
    return std::nullopt;
  }
  if (!privateClient_) {
    privateClient_ = std::make_unique<ClamdEngine>(
        ClamdEngineOptions{.address = *address, .limits = kPrivateLimits, .timeouts = options_.timeouts},
        command_);
  }
  const LookResult look = ask(*privateClient_, file);
  private_->Release();
  switch (look.look) {
    case Look::kVerdict:
    case Look::kStopped:
      return look.outcome;
    case Look::kFault:
      // Our own engine, alive and silent or talking nonsense: end it; the
      // next file that wants it starts a fresh one.
      if (private_->RestartHung()) {
        warn(look.why + "; the private clamd is ended and started again when next needed");
      } else {
        warn(look.why + "; the private clamd failed too often within the hour: scanning with clamscan");
        private_.reset();
        privateClient_.reset();
      }
      return std::nullopt;
    case Look::kUnreachable:  // it ended since: the next use starts it again
    case Look::kUntrusted:
    case Look::kNotForUs:
      return std::nullopt;
  }
  return std::nullopt;
}

Outcome ChoosingEngine::Scan(const std::string& file) {
  if (stopping()) return stoppedOutcome();
  if (std::optional<Outcome> out = trySystem(file)) return *out;
  if (stopping()) return stoppedOutcome();
  if (std::optional<Outcome> out = tryPrivate(file)) return *out;
  if (stopping()) return stoppedOutcome();
  judge_ = "clamscan";  // a resident engine's verdict sets it in ask
  const auto start = std::chrono::steady_clock::now();
  Outcome out = command_->Scan(file);
  lastCommandScan_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

}  // namespace vs::engine
