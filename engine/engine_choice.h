// Which engine judges each file. A system engine when there is one: the
// socket or HOST:PORT named by VIRUSSCAN_CLAMD, else Debian's clamav-daemon
// socket while it answers PING. Then (unless the system engine's OK counts) a
// private clamd when files are waiting
// (it pays for its start-up, one load of the database, as long as one
// clamscan run, and judges the backlog in milliseconds a file, until it has
// been idle for a few minutes); the scan command in the end.
//
// An engine judges only as far as it has earned, by its own answers
// (engine_proof.h): its "OK" counts as clean only once it has answered the
// alert probe with a limit finding and, where its database folder can be read
// here, its VERSION names that folder's daily number; a configuration file
// only words the advice. The private engine is asked both as part of each of
// its starts (private_clamd.h), the proof judging the answers at its first
// use after that start. An engine that fails through its own fault is passed
// over (the next one judges that file) until a later probe.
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
#include "engine/change_flag.h"
#include "engine/clamd_engine.h"
#include "engine/engine.h"
#include "engine/engine_health.h"
#include "engine/engine_messages.h"
#include "engine/engine_proof.h"
#include "engine/private_clamd.h"

namespace vs::engine {

inline constexpr char kDebianClamdSocket[] = "/var/run/clamav/clamd.ctl";
inline constexpr char kDebianClamdConfig[] = "/etc/clamav/clamd.conf";

struct EngineChoiceOptions {
  // VIRUSSCAN_CLAMD: "" to choose, "none" for the scan command alone, or the
  // system engine's socket path or HOST:PORT.
  std::string setting = {};
  // VIRUSSCAN_CLAMD_CONF: the system engine's clamd.conf, for its limits,
  // its database folder and the advice; empty: kDebianClamdConfig for a
  // local socket, none for HOST:PORT (a remote engine's file is on its own
  // machine).
  std::string configFile = {};
  std::string debianSocket = kDebianClamdSocket;
  PrivateClamdOptions privateEngine = {};  // VIRUSSCAN_CLAMD_IDLE (seconds) sets its idle time
  // A private engine starts when at least this many files wait besides the
  // one in hand, or when one waits and the last command scan took slowScan.
  std::size_t backlog = 2;
  std::chrono::milliseconds slowScan{5000};
  clamd::Timeouts timeouts = {};  // reply: the ceiling of a scan's wait
  // For PING, VERSION and RELOAD (the private engine's start's VERSION
  // included): an engine that does not answer these at once is not one to
  // wait for.
  clamd::Timeouts pingTimeouts = kCommandTimeouts;
  // For the alert probe, the private engine's start's included.
  clamd::Timeouts probeTimeouts = kProbeTimeouts;
  EngineHealthOptions health = {};
  ProofOptions proof = {};
  EngineMessages messages = {};  // the engines' lines and notice; empty: none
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
  // the scan command. A failure of the command while the signature folder
  // holds no database is marked engine-wide. Returns a failure at once
  // after Cancel.
  Outcome Scan(const FileToScan& file) override;

  // Stops every step: the scan command, the resident engine judging or
  // being proven right now, a private engine's start (a warm-up's on the idle
  // thread too, its probe included), and every later Scan (sticky).
  void Cancel() override;

  // Starts the private engine without waiting when it may judge and no
  // system engine does: a download is arriving. Safe from any thread.
  void Warm() override;
  // Returns "clamscan", "system clamd" or "private clamd": what judged the
  // latest file; empty before the first.
  std::string Name() const override;

  // The private engine, for tests and benchmarks; null with "none", with a
  // bad setting, and with a named system engine until one is wanted (its OK
  // did not count and files wait).
  PrivateClamd* privateEngine() { return private_.get(); }

 private:
  struct System;  // the system engine, its health and what it has shown
  struct Private;  // the private engine's client and what it has shown

  bool stopping() const { return stopped_.load(); }
  static Outcome stoppedOutcome();
  std::unique_ptr<System> makeSystem(const clamd::Address& address, const std::string& label);
  void describe(System& system);
  bool wantPrivate() const;
  std::optional<Outcome> trySystem(const FileToScan& file);
  std::optional<Outcome> tryPrivate(const FileToScan& file);
  // Marks `engine` as the one in use, for Cancel, until release.
  void hold(ClamdEngine& engine) VS_EXCLUDES(currentMu_);
  void release() VS_EXCLUDES(currentMu_);
  LookResult ask(ClamdEngine& engine, const FileToScan& file);
  // How a proof speaks to `engine`.
  EngineLine lineTo(ClamdEngine& engine) const;
  // Proves `engine` as far as due, then asks it about `file` unless it did
  // not answer (kFault); Cancel reaches both.
  LookResult proveAndAsk(ClamdEngine& engine, EngineProof& proof, const FileToScan& file);
  // PING that a Cancel cuts short (it shuts the socket down).
  Status ping(const clamd::Address& address) VS_EXCLUDES(currentMu_);
  bool noDatabase();
  // Publishes private_ to Warm and Cancel; drops the private engine for good.
  void exposePrivate() VS_EXCLUDES(currentMu_);
  void dropPrivate() VS_EXCLUDES(currentMu_);

  EngineChoiceOptions options_;
  const std::shared_ptr<ScanEngine> command_;
  const WaitingCount waiting_;
  bool privateAllowed_ = false;             // a private engine may be made when wanted
  std::unique_ptr<System> system_;          // named, or made when Debian's socket first answers
  EngineHealth debianSocketHealth_;         // Debian's socket before it has an engine
  std::unique_ptr<PrivateClamd> private_;   // null once it could not be started
  std::unique_ptr<Private> privateClient_;  // made at the private engine's first use
  ChangeFlag commandDatabase_;              // the folder of the command's signatures
  std::optional<bool> commandHasDatabase_;  // what that folder held when last looked at
  std::chrono::milliseconds lastCommandScan_{0};
  // Sticky: set by Cancel from any thread, read before every step (seq_cst).
  std::atomic<bool> stopped_{false};
  // The resident engine in the middle of a Scan, for Cancel; null between
  // scans. Every engine it may point to lives as long as this object.
  // Taken before the private engine's own lock (Warm and Cancel call it
  // with this one held), never after.
  Mutex currentMu_;
  ClamdEngine* current_ VS_GUARDED_BY(currentMu_) = nullptr;
  int pingSocket_ VS_GUARDED_BY(currentMu_) = -1;  // a PING in progress, for Cancel
  // private_ as Warm and Cancel may reach it from another thread: set by the
  // worker's thread when it makes the engine, cleared before it destroys it.
  PrivateClamd* warmable_ VS_GUARDED_BY(currentMu_) = nullptr;
  // Whether the latest file went to a system engine whose verdict counted:
  // then a download needs no private engine. Written by the worker's thread,
  // read by Warm's (seq_cst; a stale reading costs one needless warm-up).
  std::atomic<bool> systemJudges_{false};
  // What judged the latest file: a static text, written by Scan, read by
  // the status thread; nothing else hangs off it.
  std::atomic<const char*> judge_{""};
};

}  // namespace vs::engine
