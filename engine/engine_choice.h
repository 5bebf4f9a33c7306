// Which engine judges each file. A system engine when there is one: the
// socket or HOST:PORT named by VIRUSSCAN_CLAMD, else Debian's clamav-daemon
// socket while it answers PING. Then (unless a named engine's OK counts) a
// private clamd when files are waiting
// (it pays for its start-up, one load of the database, as long as one
// clamscan run, and judges the backlog in milliseconds a file, until it has
// been idle for a few minutes); the scan command in the end.
//
// An engine judges only as far as it has earned: a system engine's "OK"
// counts as clean only when its configuration alerts on exceeded limits and
// its database is the one on disk; an engine that fails through its own
// fault is passed over (the next one judges that file) until a later probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clamd/clamd.h"
#include "clamd/limits.h"
#include "engine/clamd_engine.h"
#include "engine/engine.h"
#include "engine/engine_health.h"
#include "engine/private_clamd.h"
#include "output/notice.h"

namespace vs::engine {

inline constexpr char kDebianClamdSocket[] = "/var/run/clamav/clamd.ctl";
inline constexpr char kDebianClamdConfig[] = "/etc/clamav/clamd.conf";

struct EngineChoiceOptions {
  // VIRUSSCAN_CLAMD: "" to choose, "none" for the scan command alone, or the
  // system engine's socket path or HOST:PORT.
  std::string setting = {};
  // VIRUSSCAN_CLAMD_CONF: the system engine's clamd.conf, for its limits,
  // its alert setting and its database folder; empty: kDebianClamdConfig.
  // Unreadable: kCautiousLimits, and an engine that does not alert.
  std::string configFile = {};
  std::string debianSocket = kDebianClamdSocket;
  PrivateClamdOptions privateEngine = {};  // VIRUSSCAN_CLAMD_IDLE (seconds) sets its idle time
  // A private engine starts when at least this many files wait besides the
  // one in hand, or when one waits and the last command scan took slowScan.
  std::size_t backlog = 2;
  std::chrono::milliseconds slowScan{5000};
  clamd::Timeouts timeouts = {};  // reply: the ceiling of a scan's wait
  // For PING and RELOAD: an engine that does not answer these at once is
  // not one to wait for.
  clamd::Timeouts pingTimeouts = {.connect = std::chrono::milliseconds(2000),
                                  .send = std::chrono::milliseconds(2000),
                                  .reply = std::chrono::milliseconds(2000)};
  EngineHealthOptions health = {};
  // After a RELOAD sent to a system engine for a changed database, its OK
  // counts again only this much later: clamd reloads beside the loaded set
  // (ConcurrentDatabaseReload) without telling when it is done, and a real
  // database takes 15-20 s to load.
  std::chrono::milliseconds reloadGrace{std::chrono::seconds(60)};
  std::function<void(std::string_view)> warn = {};  // empty: a dated line on stderr
  // Shows a notice (the one about an engine's setting); empty: none.
  std::function<void(output::Notice, const std::string&)> notify = {};
};

// Returns the options with setting, configFile and the idle time taken from
// the environment.
EngineChoiceOptions EngineChoiceFromEnvironment();

// Counts the files waiting to be scanned, stopping at `atMost`.
using WaitingCount = std::function<std::size_t(std::size_t atMost)>;

// Thread safety: Scan is confined to the scan worker's thread (the private
// engine's idle stop runs on a thread of its own); Cancel may be called from
// any thread.
class ChoosingEngine final : public ScanEngine {
 public:
  ChoosingEngine(EngineChoiceOptions options, std::shared_ptr<ScanEngine> command,
                 WaitingCount waiting);
  ~ChoosingEngine() override;
  ChoosingEngine(const ChoosingEngine&) = delete;
  ChoosingEngine& operator=(const ChoosingEngine&) = delete;

  // Asks the engines in turn until one gives a verdict it has earned: the
  // system engine, the private engine (when it runs or a backlog wants it),
  // the scan command. Returns a failure at once after Cancel.
  Outcome Scan(const std::string& file) override;

  // Stops every step: the scan command, the resident engine judging right
  // now, a private engine's start, and every later Scan (sticky).
  void Cancel() override;

  // Returns "clamscan", "system clamd" or "private clamd": what judged the
  // latest file; empty before the first.
  std::string Name() const override;

  // The private engine, for tests and benchmarks; null with "none", and
  // with a named system engine whose OK counts.
  PrivateClamd* privateEngine() { return private_.get(); }

 private:
  struct System;  // the system engine, its health and what it was told

  bool stopping() const { return stopped_.load(); }
  static Outcome stoppedOutcome();
  std::unique_ptr<System> makeSystem(const clamd::Address& address, const std::string& label);
  bool wantPrivate() const;
  std::optional<Outcome> trySystem(const std::string& file);
  std::optional<Outcome> tryPrivate(const std::string& file);
  LookResult ask(ClamdEngine& engine, const std::string& file) VS_EXCLUDES(currentMu_);
  // PING that a Cancel cuts short (it shuts the socket down).
  Status ping(const clamd::Address& address) VS_EXCLUDES(currentMu_);
  void checkDatabase(System& system);
  void warn(std::string_view text) const;

  EngineChoiceOptions options_;
  const std::shared_ptr<ScanEngine> command_;
  const WaitingCount waiting_;
  std::unique_ptr<System> system_;          // named, or made when Debian's socket first answers
  EngineHealth debianSocketHealth_;         // Debian's socket before it has an engine
  std::unique_ptr<PrivateClamd> private_;   // null once it could not be started
  std::unique_ptr<ClamdEngine> privateClient_;
  std::chrono::milliseconds lastCommandScan_{0};
  // Sticky: set by Cancel from any thread, read before every step (seq_cst).
  std::atomic<bool> stopped_{false};
  // The resident engine in the middle of a Scan, for Cancel; null between
  // scans. Every engine it may point to lives as long as this object.
  Mutex currentMu_;
  ClamdEngine* current_ VS_GUARDED_BY(currentMu_) = nullptr;
  int pingSocket_ VS_GUARDED_BY(currentMu_) = -1;  // a PING in progress, for Cancel
  // What judged the latest file: a static text, written by Scan, read by
  // the status thread; nothing else hangs off it.
  std::atomic<const char*> judge_{""};
};

}  // namespace vs::engine
