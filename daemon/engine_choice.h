// Which engine judges each file. A system engine when there is one: the
// socket or HOST:PORT named by VIRUSSCAN_CLAMD, else Debian's clamav-daemon
// socket while it answers PING. Otherwise the scan command, unless files are
// waiting: then a private clamd pays for its start-up (one load of the
// database, as long as one clamscan run) and judges the backlog in
// milliseconds a file, until it has been idle for a few minutes.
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
#include "daemon/change_book.h"
#include "daemon/clamd_engine.h"
#include "daemon/engine.h"
#include "daemon/private_clamd.h"

namespace vs::daemon {

inline constexpr char kDebianClamdSocket[] = "/var/run/clamav/clamd.ctl";
inline constexpr char kDebianClamdConfig[] = "/etc/clamav/clamd.conf";

struct EngineChoiceOptions {
  // VIRUSSCAN_CLAMD: "" to choose, "none" for the scan command alone, or the
  // system engine's socket path or HOST:PORT.
  std::string setting = {};
  // VIRUSSCAN_CLAMD_CONF: the system engine's clamd.conf, for its limits;
  // empty: kDebianClamdConfig. Unreadable: kCautiousLimits.
  std::string configFile = {};
  std::string debianSocket = kDebianClamdSocket;
  PrivateClamdOptions privateEngine = {};  // VIRUSSCAN_CLAMD_IDLE (seconds) sets its idle time
  // A private engine starts when at least this many files wait besides the
  // one in hand, or when one waits and the last command scan took slowScan.
  std::size_t backlog = 2;
  std::chrono::milliseconds slowScan{5000};
  clamd::Timeouts timeouts = {};
  std::function<void(std::string_view)> warn = {};  // empty: a dated line on stderr
};

// Returns the options with setting, configFile and the idle time taken from
// the environment.
EngineChoiceOptions EngineChoiceFromEnvironment();

// Counts the files waiting to be scanned, stopping at `atMost`.
using WaitingCount = std::function<std::size_t(std::size_t atMost)>;

// Returns how many files of `book` changed and were not yet taken for a scan
// (hasFiles), counting at most `atMost`: a burst of new files is there at
// once, long before the settle loop hands the first one over.
std::size_t CountWaiting(ChangeBook& book, std::size_t atMost);

// Thread safety: Scan is confined to the scan worker's thread (the private
// engine's idle stop runs on a thread of its own); Cancel may be called from
// any thread.
class ChoosingEngine final : public ScanEngine {
 public:
  ChoosingEngine(EngineChoiceOptions options, std::shared_ptr<ScanEngine> command,
                 WaitingCount waiting);

  Outcome Scan(const std::string& file) override;

  // Cancels the scan command and the resident engine judging right now.
  void Cancel() override;

  // Returns "clamscan", "system clamd" or "private clamd": what judged the
  // latest file; empty before the first.
  std::string Name() const override;

  // The private engine, for tests and benchmarks; null with "none" or a
  // system engine named.
  PrivateClamd* privateEngine() { return private_.get(); }

 private:
  bool wantPrivate() const;
  Outcome scanWith(ClamdEngine& engine, const std::string& file) VS_EXCLUDES(currentMu_);
  void warn(std::string_view text) const;
  clamd::Limits systemLimits() const;

  EngineChoiceOptions options_;
  const std::shared_ptr<ScanEngine> command_;
  const WaitingCount waiting_;
  std::unique_ptr<ClamdEngine> named_;      // VIRUSSCAN_CLAMD's engine
  std::unique_ptr<ClamdEngine> debian_;     // made when Debian's socket first answers
  std::unique_ptr<PrivateClamd> private_;   // null once it could not be started
  std::unique_ptr<ClamdEngine> privateClient_;
  bool namedReachable_ = true;              // last seen state, to warn on changes only
  std::chrono::milliseconds lastCommandScan_{0};
  // The resident engine in the middle of a Scan, for Cancel; null between
  // scans. Every engine it may point to lives as long as this object.
  Mutex currentMu_;
  ClamdEngine* current_ VS_GUARDED_BY(currentMu_) = nullptr;
  // What judged the latest file: a static text, written by Scan, read by
  // the status thread; nothing else hangs off it.
  std::atomic<const char*> judge_{""};
};

}  // namespace vs::daemon
