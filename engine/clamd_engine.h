// A resident clamd as the scan engine. The worker has opened each file, as
// the desktop user; the engine passes that descriptor (local socket) or
// streams the content (TCP), so clamd never needs to read the user's folders.
// Whatever the engine cannot judge whole, and every "OK" of an engine that
// does not alert on its limits, another engine judges instead.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "clamd/clamd.h"
#include "clamd/limits.h"
#include "engine/engine.h"

namespace vs::engine {

struct ClamdEngineOptions {
  clamd::Address address;
  clamd::Limits limits = clamd::kCautiousLimits;  // the limits in force there
  // connect and send as given; reply is the longest a scan may wait, and is
  // cut down for each file by ScanReplyTimeout.
  clamd::Timeouts timeouts = {};
};

// Returns how long a scan of a `bytes`-long file may wait for its reply: a
// few seconds plus time for the size, never more than the engine's own scan
// time limit plus a margin (past it the engine gives up by itself), nor more
// than `ceiling`.
std::chrono::milliseconds ScanReplyTimeout(std::uint64_t bytes, const clamd::Limits& limits,
                                           std::chrono::milliseconds ceiling);

// How one look of the engine at a file ended.
enum class Look {
  kVerdict,      // the outcome is the engine's (a clean file, or a confirmed finding)
  kNotForUs,     // past the limits, a limit finding, or a file that could not
                 // be read: not the engine's to judge
  kUntrusted,    // "OK", but its OK does not count as clean (see Trusted below)
  kUnreachable,  // no connection
  kFault,        // connected, then no verdict: garbage, cut off, closed, an
                 // error, a reply for another request, or no reply in time
  kStopped,      // cancelled
};

// A look's end, with the outcome for kVerdict and the reason otherwise.
struct LookResult {
  Look look = Look::kFault;
  Outcome outcome = {};
  std::string why = {};    // for kFault and kUnreachable: names the engine and the reason
  bool timedOut = false;   // for kFault: the engine did not answer in time
};

// Thread safety: Ask and Scan are confined to the scan worker's thread;
// Cancel may be called from any thread.
class ClamdEngine final : public ScanEngine {
 public:
  // `command` (the scan command) judges what the engine cannot, and moves
  // every file the engine finds infected into the quarantine.
  ClamdEngine(ClamdEngineOptions options, std::shared_ptr<ScanEngine> command);

  // Asks the engine about `file`. A found file goes to the command's
  // Quarantine with the descriptor that was judged, which moves it without
  // another scan; when that does not, it is infected and not moved. Nothing
  // else is handed to another engine here: the caller decides who judges
  // after anything but kVerdict.
  LookResult Ask(const FileToScan& file);

  // Ask, for a caller without further engines: the command judges after
  // kNotForUs, kUntrusted and kUnreachable; kFault and kStopped are a
  // failed scan ("no verdict").
  Outcome Scan(const FileToScan& file) override;

  // Shuts the request in progress down (its Ask ends in kStopped) and makes
  // every later one end so at once; cancels the scan command too.
  void Cancel() override;

  // Whether an "OK" counts as clean: only from an engine that has shown that
  // it alerts on its limits and holds the signatures on disk (without the
  // alert, an archive it stopped inside answers OK). False until the owner
  // of the engine, which proves it (engine_proof.h), says so between scans.
  bool Trusted() const { return trusted_; }
  void SetTrusted(bool trusted) { trusted_ = trusted; }

  // Replaces the limits the engine is taken to have (its configuration was
  // read again); between scans.
  void SetLimits(const clamd::Limits& limits) { options_.limits = limits; }

  // Sends `command` (VERSION, RELOAD) on a connection of its own, waiting as
  // `timeouts` say, and returns the reply. Cancel ends it as it ends a scan.
  Result<std::string> Command(std::string_view command, const clamd::Timeouts& timeouts);

  // Streams `bytes` (the alert probe) and returns the verdict; bounded and
  // cancelled as Command.
  Result<clamd::ScanReply> ScanBytes(std::string_view bytes, const clamd::Timeouts& timeouts);

  // Returns whether the last Scan could not reach the engine.
  bool lastUnreachable() const { return unreachable_; }

  const clamd::Address& address() const { return options_.address; }

 private:
  Outcome confirm(const FileToScan& file, const std::string& signature);
  LookResult stopped() const;
  // Connects, registers the socket for Cancel, runs `talk` on it and
  // unregisters it again.
  template <class T, class Talk>
  Result<T> speak(const clamd::Timeouts& timeouts, Talk talk) VS_EXCLUDES(socketMu_);

  ClamdEngineOptions options_;  // the worker's thread only
  const std::shared_ptr<ScanEngine> command_;
  bool unreachable_ = false;  // the worker's thread only
  bool trusted_ = false;      // the worker's thread only
  std::atomic<bool> cancelled_{false};  // sticky; seq_cst, read before every step
  // The socket of the request in progress, -1 between requests. Set and
  // cleared under the lock, so Cancel never shuts down a reused descriptor.
  Mutex socketMu_;
  int socket_ VS_GUARDED_BY(socketMu_) = -1;
};

}  // namespace vs::engine
