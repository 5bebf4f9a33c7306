// The service's own clamd, started on demand as the desktop user (foreground,
// nice 15) with a configuration written into a private runtime folder, and
// stopped again after an idle time, so that no engine stays resident while
// nothing happens; it also ends when the service dies. Its limits are at least those of clamscan, and it reports
// a file past them as a limit finding instead of "OK".
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "clamd/clamd.h"
#include "clamd/limits.h"
#include "process/process.h"

namespace vs::daemon {

// The limits written into the private engine's configuration: clamscan's
// own defaults (100 MB a file, 400 MB a scan), streams as large as files.
inline constexpr clamd::Limits kPrivateLimits = {.maxFileSize = 100ull << 20,
                                                 .maxScanSize = 400ull << 20,
                                                 .streamMaxLength = 100ull << 20,
                                                 .alertExceedsMax = true};

struct PrivateClamdOptions {
  std::string clamd = "clamd";                // looked up in PATH
  std::string databaseDir = "/var/lib/clamav";  // where clamscan finds its signatures
  std::string runtimeDir = {};   // empty: $XDG_RUNTIME_DIR/virusscan, else a mkdtemp folder
  std::chrono::milliseconds idle{std::chrono::minutes(3)};      // then it is stopped
  std::chrono::milliseconds startLimit{std::chrono::minutes(3)};  // to answer PING
};

// Returns the clamd.conf text of the private engine in `dir`.
std::string PrivateConfig(const std::string& dir, const std::string& databaseDir);

// Thread safety: safe. Acquire and Release come from the scan worker; a
// thread of its own stops the engine once it has been idle long enough.
class PrivateClamd {
 public:
  explicit PrivateClamd(PrivateClamdOptions options);
  ~PrivateClamd();  // stops the engine
  PrivateClamd(const PrivateClamd&) = delete;
  PrivateClamd& operator=(const PrivateClamd&) = delete;

  // Returns the engine's socket, starting the engine and waiting for its
  // PING first when it does not run; holds off the idle stop until Release.
  // Fails, saying why, when it cannot be started.
  Result<clamd::Address> Acquire() VS_EXCLUDES(mu_);
  // Ends the use that Acquire began; the idle time starts now.
  void Release() VS_EXCLUDES(mu_);

  // Returns whether the engine runs (it may have ended since on its own).
  bool Running() VS_EXCLUDES(mu_);
  // Returns the engine's process id, or -1.
  pid_t pid() VS_EXCLUDES(mu_);

 private:
  Status startLocked() VS_REQUIRES(mu_);
  void stopLocked() VS_REQUIRES(mu_);
  void reapIfEndedLocked() VS_REQUIRES(mu_);
  void idleLoop() VS_EXCLUDES(mu_);

  const PrivateClamdOptions options_;
  Mutex mu_;
  std::condition_variable_any cv_;  // waits on mu_; signalled on every change below
  std::string dir_ VS_GUARDED_BY(mu_);  // the runtime folder, made on the first start
  std::optional<process::Child> child_ VS_GUARDED_BY(mu_);
  bool busy_ VS_GUARDED_BY(mu_) = false;  // between Acquire and Release
  std::chrono::steady_clock::time_point lastUse_ VS_GUARDED_BY(mu_);
  bool stopping_ VS_GUARDED_BY(mu_) = false;  // the destructor runs
  std::thread idleThread_;               // declared last: starts after the state it uses
};

}  // namespace vs::daemon
