#include "engine/engine_choice.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "clamd/limits.h"
#include "engine/signature_database.h"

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

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A flag for the file `path`: its folder, watched for that one name.
ChangeFlag fileFlag(const std::string& path) {
  const std::filesystem::path p(path);
  return ChangeFlag(p.parent_path().string(), p.filename().string());
}

// One stat, links followed as a connection follows them.
std::pair<dev_t, ino_t> socketIdentity(const clamd::Address& address) {
  struct stat st{};
  if (!address.local() || ::stat(address.path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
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

// The system engine: its client, where its settings come from, its health
// and what it has shown. Confined to the scan worker's thread.
struct ChoosingEngine::System {
  std::unique_ptr<ClamdEngine> engine;
  std::string label;       // the setting, or Debian's socket
  std::string configPath;  // the clamd.conf taken to be its own; empty: none
  std::optional<ChangeFlag> configChanges;
  std::string databaseDir;  // its database folder here; empty: not known
  std::optional<ChangeFlag> databaseChanges;
  // The local socket's identity (device and inode; 0 for TCP or when it
  // cannot be seen): clamd unlinks and binds it anew at every start, so a
  // new one may be another clamd.
  std::pair<dev_t, ino_t> socketId{0, 0};
  EngineHealth health;
  std::unique_ptr<EngineProof> proof;
};

// The private engine's client and what it has shown. Confined as above.
struct ChoosingEngine::Private {
  std::unique_ptr<ClamdEngine> engine;
  std::unique_ptr<EngineProof> proof;
  std::size_t start = 0;  // the engine's start that the proof is of
};

ChoosingEngine::ChoosingEngine(EngineChoiceOptions options, std::shared_ptr<ScanEngine> command,
                               WaitingCount waiting)
    : options_(std::move(options)),
      command_(std::move(command)),
      waiting_(std::move(waiting)),
      debianSocketHealth_(options_.health),
      commandDatabase_(options_.privateEngine.databaseDir) {
  // The private engine's start asks what its proof would.
  options_.privateEngine.probeTimeouts = options_.probeTimeouts;
  options_.privateEngine.versionTimeouts = options_.pingTimeouts;
  if (options_.setting == "none") return;
  if (options_.setting.empty()) {
    privateAllowed_ = true;
    private_ = std::make_unique<PrivateClamd>(options_.privateEngine);
    exposePrivate();
    return;
  }
  Result<clamd::Address> address = clamd::ParseAddress(options_.setting);
  if (!address) {
    options_.messages.Warn("VIRUSSCAN_CLAMD: " + address.error().message() + "; scanning with clamscan");
    return;
  }
  // A private engine is made only when the named engine answers but its OK
  // does not count.
  privateAllowed_ = true;
  system_ = makeSystem(*address, options_.setting);
  if (Status pinged = clamd::Ping(*address, options_.pingTimeouts); !pinged) {
    (void)system_->health.Failed(std::chrono::steady_clock::now(), pinged.error().message());
    options_.messages.Warn(pinged.error().message() + "; scanning with clamscan until it answers");
  }
}

ChoosingEngine::~ChoosingEngine() = default;

std::unique_ptr<ChoosingEngine::System> ChoosingEngine::makeSystem(const clamd::Address& address,
                                                                   const std::string& label) {
  auto system = std::make_unique<System>();
  system->label = label;
  system->health = EngineHealth(options_.health);
  // A remote engine's configuration is on the machine it runs on: only a
  // file named for it is read here.
  system->configPath = !options_.configFile.empty() ? options_.configFile
                       : address.local()           ? kDebianClamdConfig
                                                   : "";
  if (!system->configPath.empty()) {
    system->configChanges.emplace(fileFlag(system->configPath));
    (void)system->configChanges->TakeChanged();  // read just below
  }
  system->socketId = socketIdentity(address);  // the first use proves it anyway
  system->engine = std::make_unique<ClamdEngine>(
      ClamdEngineOptions{.address = address, .limits = clamd::kCautiousLimits, .timeouts = options_.timeouts},
      command_);
  system->proof = std::make_unique<EngineProof>(options_.proof, lineTo(*system->engine), options_.messages,
                                                EngineDescription{.label = "clamd " + label});
  describe(*system);
  return system;
}

void ChoosingEngine::describe(System& system) {
  const bool remote = !system.engine->address().local();
  EngineDescription d{.label = (remote ? "the remote clamd " : "clamd ") + system.label, .remote = remote};
  // Without a file: clamd's own defaults for a remote engine (whose answers
  // tell the rest), Debian's smaller limits for one on this machine.
  clamd::Limits limits = remote ? clamd::Limits{} : clamd::kCautiousLimits;
  std::string databaseDir = remote ? "" : clamd::kDefaultDatabaseDir;
  if (!system.configPath.empty()) {
    d.configPath = system.configPath;
    if (Result<clamd::EngineConfig> read = clamd::ReadEngineConfig(system.configPath)) {
      limits = read->limits;
      d.configAlerts = read->limits.alertExceedsMax;
      // A remote engine's folder counts only where this machine has it.
      if (!remote || isFolder(read->databaseDir)) databaseDir = read->databaseDir;
    } else {
      d.configError = read.error().message();
    }
  }
  system.engine->SetLimits(limits);
  if (databaseDir != system.databaseDir || !system.databaseChanges) {
    system.databaseDir = databaseDir;
    system.databaseChanges.reset();
    if (!databaseDir.empty()) {
      system.databaseChanges.emplace(databaseDir);
      (void)system.databaseChanges->TakeChanged();  // the proof reads the folder after Describe
    }
  }
  d.databaseDir = databaseDir;
  system.proof->Describe(std::move(d));
}

bool ChoosingEngine::wantPrivate() const {
  if (!waiting_) return false;
  const std::size_t waiting = waiting_(options_.backlog);
  return waiting >= options_.backlog || (waiting >= 1 && lastCommandScan_ >= options_.slowScan);
}

void ChoosingEngine::Warm() {
  // A system engine that judges needs no private one; nor does a stopping service.
  if (systemJudges_.load() || stopping()) return;
  MutexLock lock(currentMu_);
  if (warmable_ != nullptr) warmable_->Warm();
}

void ChoosingEngine::exposePrivate() {
  MutexLock lock(currentMu_);
  warmable_ = private_.get();
  // A Cancel that came before this line found no private engine to stop.
  if (stopping() && warmable_ != nullptr) warmable_->Interrupt();
}

void ChoosingEngine::dropPrivate() {
  {
    MutexLock lock(currentMu_);
    warmable_ = nullptr;  // before the engine goes: Warm never reaches a destroyed one
  }
  private_.reset();
  privateClient_.reset();
  privateAllowed_ = false;
}

void ChoosingEngine::Cancel() {
  stopped_.store(true);
  command_->Cancel();
  MutexLock lock(currentMu_);
  if (current_) current_->Cancel();
  if (pingSocket_ >= 0) ::shutdown(pingSocket_, SHUT_RDWR);
  // Its start, and the probe that a warm-up's start asks on the idle thread;
  // last, since its lock may be held while an idle engine is stopped.
  if (warmable_ != nullptr) warmable_->Interrupt();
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

void ChoosingEngine::hold(ClamdEngine& engine) {
  MutexLock lock(currentMu_);
  current_ = &engine;
  // A Cancel that came before this line found no engine to cancel.
  if (stopping()) engine.Cancel();
}

void ChoosingEngine::release() {
  MutexLock lock(currentMu_);
  current_ = nullptr;
}

LookResult ChoosingEngine::ask(ClamdEngine& engine, const FileToScan& file) {
  LookResult out = engine.Ask(file);
  if (out.look == Look::kVerdict) {
    judge_ = privateClient_ && &engine == privateClient_->engine.get() ? "private clamd" : "system clamd";
  }
  return out;
}

EngineLine ChoosingEngine::lineTo(ClamdEngine& engine) const {
  const clamd::Timeouts pingTimeouts = options_.pingTimeouts;
  const clamd::Timeouts probeTimeouts = options_.probeTimeouts;
  return {.command = [&engine, pingTimeouts](std::string_view c) { return engine.Command(c, pingTimeouts); },
          .scan = [&engine, probeTimeouts](std::string_view b) { return engine.ScanBytes(b, probeTimeouts); }};
}

LookResult ChoosingEngine::proveAndAsk(ClamdEngine& engine, EngineProof& proof, const FileToScan& file) {
  hold(engine);
  const Status proven = proof.Prepare(std::chrono::steady_clock::now());
  engine.SetTrusted(proven && proof.Trusted());
  // An engine that did not answer its proof failed as if it had not
  // answered the scan.
  LookResult look = proven ? ask(engine, file) : LookResult{.look = Look::kFault, .why = proven.error().message()};
  release();
  return look;
}

Outcome ChoosingEngine::stoppedOutcome() {
  Outcome stopped;
  stopped.failure = "no verdict";
  stopped.detail = "the service is stopping";
  return stopped;
}

std::optional<Outcome> ChoosingEngine::trySystem(const FileToScan& file) {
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
  System& system = *system_;
  // The user may follow the advice: a changed configuration is read again
  // (for the advice and the folder; the probe decides).
  if (system.configChanges && system.configChanges->TakeChanged()) describe(system);
  if (system.databaseChanges && system.databaseChanges->TakeChanged()) system.proof->FolderChanged();
  // A connection after a failure, or to a socket made anew (a restart), may
  // reach another clamd: prove it again.
  const std::pair<dev_t, ino_t> socketId = socketIdentity(system.engine->address());
  if (!system.health.healthy() || socketId != system.socketId) system.proof->Renew();
  system.socketId = socketId;
  const LookResult look = proveAndAsk(*system.engine, *system.proof, file);
  if (stopping()) return stoppedOutcome();
  switch (look.look) {
    case Look::kVerdict:
      if (system.health.Worked()) options_.messages.Warn("clamd " + system.label + " answers again");
      systemJudges_.store(true);
      return look.outcome;
    case Look::kStopped:
      return look.outcome;
    case Look::kUntrusted:
      // Its OK goes to an engine that has shown it alerts: the private one
      // when a backlog pays for it, as without a named engine.
      if (!private_ && privateAllowed_) {
        private_ = std::make_unique<PrivateClamd>(options_.privateEngine);
        exposePrivate();
      }
      systemJudges_.store(false);
      [[fallthrough]];
    case Look::kNotForUs:
      if (system.health.Worked()) options_.messages.Warn("clamd " + system.label + " answers again");
      return std::nullopt;
    case Look::kUnreachable:
    case Look::kFault:
      break;
  }
  if (system.health.Failed(now, look.why)) {
    options_.messages.Warn(look.why + "; other engines judge until clamd " + system.label + " is tried again in " +
                           seconds(system.health.probeWait()));
  }
  return std::nullopt;
}

std::optional<Outcome> ChoosingEngine::tryPrivate(const FileToScan& file) {
  // A private engine that runs, or starts because a download is arriving
  // (Warm), judges even a single file: Acquire waits for that start.
  if (!private_ || !(private_->Resident() || wantPrivate())) return std::nullopt;
  Result<PrivateLease> lease = private_->Acquire();
  if (!lease) {
    if (private_->interrupted() || stopping()) return stoppedOutcome();
    // Missing, no database, a broken configuration: it will not get better
    // by trying again for every file.
    options_.messages.Warn(lease.error().message() + "; scanning with clamscan");
    dropPrivate();
    return std::nullopt;
  }
  if (!privateClient_) {
    privateClient_ = std::make_unique<Private>();
    privateClient_->engine = std::make_unique<ClamdEngine>(
        ClamdEngineOptions{.address = lease->address, .limits = kPrivateLimits, .timeouts = options_.timeouts},
        command_);
    ProofOptions proof = options_.proof;
    proof.reloads = false;  // a changed folder starts it afresh instead
    privateClient_->proof = std::make_unique<EngineProof>(
        proof, lineTo(*privateClient_->engine), options_.messages,
        EngineDescription{.label = "the private clamd",
                          .databaseDir = options_.privateEngine.databaseDir,
                          .remedy = "Its configuration says \"AlertExceedsMax yes\": this clamd does not heed it, "
                                    "so clamscan judges those files"});
  }
  Private& client = *privateClient_;
  if (lease->start != client.start) {
    // A fresh engine shows what it does anew: the start asked it already, on
    // its own thread, and the proof judges those answers now rather than
    // asking again (or asks, when there are none).
    client.start = lease->start;
    client.proof->Renew(std::move(lease->answers));
  }
  const LookResult look = proveAndAsk(*client.engine, *client.proof, file);
  private_->Release();
  if (stopping()) return stoppedOutcome();
  switch (look.look) {
    case Look::kVerdict:
    case Look::kStopped:
      return look.outcome;
    case Look::kFault:
      // Our own engine, alive and silent or talking nonsense: end it; the
      // next file that wants it starts a fresh one.
      if (private_->RestartHung()) {
        options_.messages.Warn(look.why + "; the private clamd is ended and started again when next needed");
      } else {
        options_.messages.Warn(look.why +
                               "; the private clamd failed too often within the hour: scanning with clamscan");
        dropPrivate();
      }
      return std::nullopt;
    case Look::kUnreachable:  // it ended since: the next use starts it again
    case Look::kUntrusted:
    case Look::kNotForUs:
      return std::nullopt;
  }
  return std::nullopt;
}

bool ChoosingEngine::noDatabase() {
  if (commandDatabase_.TakeChanged() || !commandHasDatabase_) {
    commandHasDatabase_ = NewestDatabaseTime(options_.privateEngine.databaseDir).has_value();
  }
  return !*commandHasDatabase_;
}

Outcome ChoosingEngine::Scan(const FileToScan& file) {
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
  // Without signatures every scan fails, whatever the file: one cause for
  // all of them, which the owed list keeps as one mark, not a line a file.
  if (out.verdict == Verdict::kFailed && !stopping() && noDatabase()) out.engineWide = true;
  return out;
}

}  // namespace vs::engine
