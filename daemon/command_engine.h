// The default engine: clamscan through sudo and nice, one process per pass.
// A first pass only looks, with the scanner's limit alerts on, so a file the
// scanner stopped inside (too large, too deep, too much to unpack) is told
// apart from a clean one and is never moved for that alone; only a file it
// found a signature in gets the second pass, which moves it into the
// quarantine. The exit status is the verdict; the text supplies the count,
// the signature names and the scanner's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "daemon/engine.h"
#include "daemon/quarantine.h"
#include "daemon/report_reader.h"
#include "process/process.h"

namespace vs::daemon {

// How one pass of the scanner ended and what it printed.
struct ScanRun {
  Result<process::ExitStatus> status = process::ExitStatus{};
  std::string out;  // standard output, whole
  std::string err;  // standard error, bounded
};

// Returns the signature names that `out` reports FOUND for `file`, in order
// (lines "FILE: NAME FOUND", also with " (real path: '...')" after FILE).
std::vector<std::string> FoundNames(std::string_view out, const std::string& file);

// Returns whether `out` says that `file` was left alone as a symbolic link.
bool SaysSymbolicLink(std::string_view out, const std::string& file);

// Returns `err` as one short line: control bytes (the bell among them)
// dropped, line ends turned into " / ", at most about 300 bytes.
std::string OneLine(std::string_view err);

// Returns the verdict on the looking pass over `file`: kClean, kIncomplete
// when every name found is one of the scanner's limit alerts, kInfected when
// a real signature matched (the file then needs the moving pass), kSkipped
// for a link the scanner refused to follow, else kFailed.
Outcome JudgeCheck(const ScanRun& run, const std::string& file);

// Returns the verdict on a moving pass that ended as `run` and printed
// `report`; `err` is its standard error. sudo's own refusals also exit with
// 1, but print no summary.
Outcome Judge(const Result<process::ExitStatus>& run, const Report& report,
              std::string_view err = {});

// Returns the moving scan command: `sudo` -n nice -n 15 clamscan -r --bell
// --move=Q --exclude-dir=Q --follow-dir-symlinks=0 --follow-file-symlinks=0
// -- `file`. After "--" the path is never read as an option, whatever its name.
std::vector<std::string> ScanCommand(const std::string& sudo, const std::string& quarantineDir,
                                     const std::string& file);

// Returns the looking command: as ScanCommand, with --alert-exceeds-max=yes
// in place of --bell and --move.
std::vector<std::string> CheckCommand(const std::string& sudo, const std::string& quarantineDir,
                                      const std::string& file);

struct CommandEngineOptions {
  std::string sudo = "sudo";  // looked up in PATH
  std::string quarantineDir = kQuarantineDir;
};

// Returns whether sudo lets this user run both scan commands without a
// password ("sudo -n -l COMMAND" for each, bounded in time).
bool SudoAllowsScans(const CommandEngineOptions& options);

// The scan child that runs now, so that a stop can end it.
// Thread safety: safe.
class RunningScan {
 public:
  // Lists `child` from its start until its output has ended; it is never
  // reaped while listed, so Cancel never signals a pid that may be reused.
  // A child listed after Cancel is signalled at once.
  void Set(const process::Child* child);
  void Cancel();

 private:
  Mutex mu_;
  const process::Child* child_ VS_GUARDED_BY(mu_) = nullptr;
  bool cancelled_ VS_GUARDED_BY(mu_) = false;
};

// Thread safety: Scan runs on one thread at a time; Cancel from any thread.
class CommandEngine final : public ScanEngine {
 public:
  explicit CommandEngine(CommandEngineOptions options = {}) : options_(std::move(options)) {}

  // Looks at `file`, and moves it when a signature matched; every output is
  // read to its end.
  Outcome Scan(const std::string& file) override;
  // Sends SIGTERM to the scan's sudo, which passes it on to the scanner
  // (SIGKILL would leave the scanner running without it).
  void Cancel() override { running_.Cancel(); }

  // Runs the moving pass alone (a resident engine has already looked).
  Outcome Quarantine(const std::string& file) override;

 private:
  const CommandEngineOptions options_;
  RunningScan running_;
};

}  // namespace vs::daemon
