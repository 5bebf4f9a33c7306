// The seam between the scan worker and whatever gives a verdict on a file:
// the scan command (the default), or a resident engine. The worker prints the
// report and shows the notices; an engine only judges.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vs::engine {

enum class Verdict {
  kClean,       // fully scanned, nothing found
  kInfected,    // a signature matched
  kIncomplete,  // nothing found in what was scanned, but the scanner stopped at one of
                // its limits: never reported as clean, never quarantined for that alone
  kFailed,      // no verdict: could not start, a signal, sudo refused, an error
  kSkipped,     // not a regular file when the scanner looked (a link swapped in, a
                // FIFO): nothing to report
};

// What one scan came to.
struct Outcome {
  Verdict verdict = Verdict::kFailed;
  std::int64_t infected = 0;  // for kInfected at least 1, whatever the text says
  bool moved = false;         // for kInfected: the file was moved into the quarantine
  std::string failure;        // for kFailed: the failure's text ("exit status 2")
  // Default-initialised so that brace lists of the fields above stay complete.
  std::string signature = {};       // for kInfected: the signature's name, when told
  std::string quarantineName = {};  // when moved: the name in the quarantine, when told
  std::string detail = {};  // for kFailed: why, e.g. the scanner's own error text or
                            // "sudo refused ..."; for kIncomplete: why the scan stopped
  // For kFailed: the cause is the engine's, the same for every file (no
  // signature database), not this file's.
  bool engineWide = false;

  bool operator==(const Outcome&) const = default;
};

// One file to judge, opened once by the worker without following a link:
// every engine reads it through `fd` (or hands `fd` on, to clamd or to the
// gate that moves it) and never opens `path` again; the scan command, which
// can only be given a name, checks that `path` still names this file. A
// view: the caller owns the descriptor and the path, and keeps both until
// the outcome has been handled. Readers use pread or hand the descriptor on,
// so its offset means nothing.
struct FileToScan {
  const std::string& path;  // absolute, as watched
  int fd;                   // O_RDONLY, a regular file
  struct stat opened;       // fstat of fd when it was opened
};

// Gives the verdict on one file at a time.
// Thread safety: an engine is used by the scan worker's thread only, unless
// an implementation says more.
class ScanEngine {
 public:
  virtual ~ScanEngine() = default;
  // Judges `file` and returns the outcome. Never reports a file as clean
  // without a complete scan.
  virtual Outcome Scan(const FileToScan& file) = 0;
  // Moves `file`, which another engine found infected through its
  // descriptor, into the quarantine while its path still names it; returns
  // kInfected, moved or not (with the reason in `detail`). By default a
  // whole Scan; the scan command moves without scanning again.
  virtual Outcome Quarantine(const FileToScan& file) { return Scan(file); }
  // Returns a few words on what judged the latest file, for the service's
  // status line ("clamscan", "private clamd"); empty when there is nothing
  // to tell. Safe from any thread.
  virtual std::string Name() const { return {}; }
  // Tells the engine that a scan is coming soon (a download is arriving), so
  // that one that is slow to start can start now and be ready when the file
  // settles. Safe from any thread, and cheap when called for every event of
  // a download: it never waits for the start.
  virtual void Warm() {}
  // Ends the scan in progress, if any, as soon as it can (that Scan then
  // returns a failure), and every later one at once. Safe from any thread;
  // used when the service stops and a scan outlasts its grace time.
  virtual void Cancel() {}
};

}  // namespace vs::engine
