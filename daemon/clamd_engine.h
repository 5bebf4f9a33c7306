// A resident clamd as the scan engine. The service opens each file itself,
// as the desktop user, and passes the descriptor (local socket) or streams
// the content (TCP), so the engine never needs to read the user's folders.
// Whatever the engine cannot judge whole, the scan command judges instead.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "clamd/clamd.h"
#include "clamd/limits.h"
#include "daemon/engine.h"

namespace vs::daemon {

struct ClamdEngineOptions {
  clamd::Address address;
  clamd::Limits limits = clamd::kCautiousLimits;  // the limits in force there
  clamd::Timeouts timeouts = {};
};

// Thread safety: Scan is confined to the scan worker's thread; Cancel may be
// called from any thread.
class ClamdEngine final : public ScanEngine {
 public:
  // `command` (the scan command) judges what the engine cannot, and moves
  // every file the engine finds infected into the quarantine.
  ClamdEngine(ClamdEngineOptions options, std::shared_ptr<ScanEngine> command);

  // Asks the engine about `file`. The scan command judges instead when the
  // file cannot be opened without following a link, is not a regular file,
  // is larger than the engine's limits or the engine reports a limit, or the
  // engine cannot be reached. A found file goes to the command's Quarantine
  // with the descriptor that was judged, which moves it without another
  // scan; when that does not, it is infected and not moved.
  // A failure once the engine has the request is a failed scan.
  Outcome Scan(const std::string& file) override;

  // Shuts the request in progress down (its Scan fails) and makes every
  // later Scan fail at once; cancels the scan command too.
  void Cancel() override;

  // Returns whether the last Scan could not reach the engine.
  bool lastUnreachable() const { return unreachable_; }

 private:
  Outcome confirm(const std::string& file, int judgedFd, const std::string& signature);

  const ClamdEngineOptions options_;
  const std::shared_ptr<ScanEngine> command_;
  bool unreachable_ = false;  // the worker's thread only
  std::atomic<bool> cancelled_{false};
  // The socket of the request in progress, -1 between requests. Set and
  // cleared under the lock, so Cancel never shuts down a reused descriptor.
  Mutex socketMu_;
  int socket_ VS_GUARDED_BY(socketMu_) = -1;
};

}  // namespace vs::daemon
