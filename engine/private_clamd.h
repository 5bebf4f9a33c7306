// The service's own clamd, started on demand as the desktop user (foreground,
// nice 15) with a configuration written into a private runtime folder, and
// stopped again after an idle time, so that no engine stays resident while
// nothing happens; it also ends when the service dies. Its limits are at
// least those of clamscan, and it reports a file past them as a limit
// finding instead of "OK". It judges with the database on disk: a change
// there since it loaded (the folder's change flag tells, without reading it
// before every scan) restarts it before its next verdict. Each start also
// asks the fresh engine what its first use has to prove (the alert probe and
// VERSION), so that a warmed engine is proven when the file comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "clamd/clamd.h"
#include "clamd/limits.h"
#include "engine/change_flag.h"
#include "engine/engine_proof.h"
#include "process/process.h"

namespace vs::engine {

// The limits written into the private engine's configuration: clamscan's
// own defaults (100 MB a file, 400 MB a scan), streams as large as files.
inline constexpr clamd::Limits kPrivateLimits = {.maxFileSize = 100ull << 20,
                                                 .maxScanSize = 400ull << 20,
                                                 .streamMaxLength = 100ull << 20,
                                                 .alertExceedsMax = true};

struct PrivateClamdOptions {
  std::string clamd = vs::clamd::kClamdProgram;  // Debian's clamav-daemon's
  std::string databaseDir = "/var/lib/clamav";  // where clamscan finds its signatures
  std::string runtimeDir = {};   // empty: $XDG_RUNTIME_DIR/virusscan, else a mkdtemp folder
  std::chrono::milliseconds idle{std::chrono::minutes(3)};      // then it is stopped
  std::chrono::milliseconds startLimit{std::chrono::minutes(3)};  // to answer PING
  // A hung engine (alive, silent) is ended and started again at most this
  // many times within the window; past that it stays ended.
  std::size_t maxHangRestarts = 3;
  std::chrono::milliseconds hangWindow{std::chrono::hours(1)};
  // For the questions a start asks once the engine answers PING.
  clamd::Timeouts probeTimeouts = kProbeTimeouts;
  clamd::Timeouts versionTimeouts = kCommandTimeouts;
};

// A use of the engine, from Acquire to Release.
struct PrivateLease {
  clamd::Address address;  // the engine's socket
  std::size_t start = 0;   // which start made the engine that answers there (1 for the first)
  // What that start asked the engine right after it came up; handed to the
  // first use after the start only, empty for the later ones.
  std::optional<StartAnswers> answers = {};
};

// Returns the clamd.conf text of the private engine in `dir`; fails for a
// folder name that the configuration's lines cannot hold as it is.
Result<std::string> PrivateConfig(const std::string& dir, const std::string& databaseDir);

// Thread safety: safe. Acquire and Release come from the scan worker; a
// thread of its own starts the engine for a warm-up and stops it once it has
// been idle long enough. A start, on whichever of the two threads, counts as
// done only after its questions (the alert probe and VERSION) were answered:
// until then a use waits for it.
class PrivateClamd {
 public:
  explicit PrivateClamd(PrivateClamdOptions options);
  ~PrivateClamd();  // stops the engine
  PrivateClamd(const PrivateClamd&) = delete;
  PrivateClamd& operator=(const PrivateClamd&) = delete;

  // Returns the engine's socket and start, starting the engine first (and
  // waiting for its PING and its answers to the probe and VERSION) when it
  // does not run, or when the database on disk changed since it loaded;
  // holds off the idle stop until Release. The start's waits hold no lock
  // and end early on Interrupt. Fails, saying why, when it cannot be started
  // or was interrupted (then `interrupted()` is true); the answers' own
  // failures are the lease's, for the proof to judge.
  Result<PrivateLease> Acquire() VS_EXCLUDES(mu_);
  // Ends the use that Acquire began; the idle time starts now.
  void Release() VS_EXCLUDES(mu_);

  // Returns whether the engine runs, its start done, questions included (it
  // may have ended since on its own).
  bool Running() VS_EXCLUDES(mu_);
  // Returns whether it runs, is starting, or a warm-up has asked for it.
  bool Resident() VS_EXCLUDES(mu_);
  // Returns the engine's process id, or -1.
  pid_t pid() VS_EXCLUDES(mu_);
  // Returns how many engines were started so far.
  std::size_t starts() VS_EXCLUDES(mu_);

  // Ends an engine that hangs (alive, silent) at once, so that the next
  // Acquire starts a fresh one. Returns false, leaving it ended for good,
  // when it was restarted maxHangRestarts times within hangWindow already.
  bool RestartHung() VS_EXCLUDES(mu_);

  // Starts the engine on the idle thread, without waiting, when it neither
  // runs nor is starting: a scan is coming. The probe and VERSION are asked
  // there too, so the first use finds them answered. It stops again by the
  // idle rule when nothing used it. An Acquire meanwhile waits for that start
  // instead of making a second engine. Cheap while the engine runs (one
  // atomic load).
  void Warm() VS_EXCLUDES(mu_);

  // Makes a start in progress (its questions included), and every later
  // Acquire, fail at once: the service stops. Safe from any thread.
  void Interrupt() VS_EXCLUDES(mu_);
  bool interrupted() const { return interrupted_.load(); }

 private:
  // Drops the lock while it waits for the PING and the answers, with
  // starting_ set.
  Status startLocked() VS_REQUIRES(mu_);
  // Returns what the fresh engine at `address` answers to the probe and
  // VERSION; fails only when cut short (Interrupt, the end).
  Result<StartAnswers> askLocked(const clamd::Address& address) VS_REQUIRES(mu_);
  // Runs `talk` on a connection of its own to `address`, without the lock,
  // the socket in asking_ for Interrupt and the end.
  template <class T, class Talk>
  Result<T> askOneLocked(const clamd::Address& address, const clamd::Timeouts& timeouts, Talk talk)
      VS_REQUIRES(mu_);
  bool cutShortLocked() const VS_REQUIRES(mu_) { return interrupted_.load() || stopping_; }
  void stopLocked() VS_REQUIRES(mu_);
  void markResidentLocked() VS_REQUIRES(mu_);
  void reapIfEndedLocked() VS_REQUIRES(mu_);
  void idleLoop() VS_EXCLUDES(mu_);

  const PrivateClamdOptions options_;
  Mutex mu_;
  std::condition_variable_any cv_;  // waits on mu_; signalled on every change below
  std::string dir_ VS_GUARDED_BY(mu_);  // the runtime folder, made on the first start
  bool madeDir_ VS_GUARDED_BY(mu_) = false;  // dir_ is a mkdtemp folder of ours: removed at the end
  std::optional<process::Child> child_ VS_GUARDED_BY(mu_);
  std::uint64_t loaded_ VS_GUARDED_BY(mu_) = 0;  // DatabaseStamp when child_ started
  ChangeFlag databaseChanges_ VS_GUARDED_BY(mu_);  // the database folder since that stamp
  bool starting_ VS_GUARDED_BY(mu_) = false;     // a start waits for PING, without the lock
  std::size_t starts_ VS_GUARDED_BY(mu_) = 0;
  // What child_'s start asked it, until the first Acquire after it takes them.
  std::optional<StartAnswers> answers_ VS_GUARDED_BY(mu_);
  // The socket of a start's question in progress, -1 otherwise; set and
  // cleared under mu_, so a shutdown never reaches a reused descriptor.
  int asking_ VS_GUARDED_BY(mu_) = -1;
  bool dead_ VS_GUARDED_BY(mu_) = false;  // hung too often: never started again
  std::deque<std::chrono::steady_clock::time_point> hangRestarts_ VS_GUARDED_BY(mu_);
  // Sticky; written under mu_ (so a waiting start sees it with the wake-up),
  // read without it as a seq_cst atomic.
  std::atomic<bool> interrupted_{false};
  bool busy_ VS_GUARDED_BY(mu_) = false;  // between Acquire and Release
  std::chrono::steady_clock::time_point lastUse_ VS_GUARDED_BY(mu_);
  bool stopping_ VS_GUARDED_BY(mu_) = false;  // the destructor runs
  bool warm_ VS_GUARDED_BY(mu_) = false;      // Warm asked the idle thread for a start
  // Whether an engine runs or starts: Warm's test without the lock. Written
  // under mu_ whenever child_ or starting_ change; relaxed, since a stale
  // reading costs at most one needless lock or one missed warm-up.
  std::atomic<bool> resident_{false};
  std::thread idleThread_;               // declared last: starts after the state it uses
};

}  // namespace vs::engine
