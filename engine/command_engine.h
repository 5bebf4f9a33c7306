// The default engine: clamscan, run by the service itself with the user's
// own rights at nice 15, one process per file; no root process ever reads a
// user's file. The service opens the file first; the scanner is given its
// path, which is checked to name that same, unchanged file before and after
// the scan, so the verdict is about the file the service holds. The
// scanner's limits are set in the command, with their alerts on, so a file
// it stopped inside (too large, too deep, too much to unpack) is told apart
// from a clean one and is never moved for that alone; its temporary files
// go to a private folder of the service's, and any error of the scanner, a
// full temporary folder included, is a failed scan, never a clean one. Only
// a file in which a signature matched is moved into the quarantine, by the
// root gate, which is handed the held descriptor. The exit status is the
// verdict; the text supplies the signature names and the error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "engine/engine.h"
#include "gate/client/gate_client.h"
#include "gate/client/gate_path.h"
#include "process/process.h"

namespace vs::engine {

// The limits the scanner applies, passed in its command so that no build or
// configuration of ClamAV changes them behind the service's back. A file past
// one of them is reported "not scanned completely".
struct ScannerLimits {
  std::string maxFileSize = "100M";   // one file, or one member of an archive
  std::string maxScanSize = "400M";   // all that one file unpacks to
  int maxFiles = 10000;               // members of one archive
  int maxRecursion = 17;              // archives within archives
  int maxDirRecursion = 15;
  std::chrono::milliseconds maxScanTime{120000};
};

// How one pass of the scanner ended and what it printed.
struct ScanRun {
  Result<process::ExitStatus> status = process::ExitStatus{};
  std::string out;  // standard output, whole
  std::string err;  // standard error, bounded
  bool timedOut = false;  // killed at the scan's time limit
};

// Returns the signature names that `out` reports FOUND for `file`, in order.
std::vector<std::string> FoundNames(std::string_view out, const std::string& file);

// Returns `err` as one short line: control bytes (the bell among them)
// dropped, line ends turned into " / ", at most about 300 bytes.
std::string OneLine(std::string_view err);

// Returns the verdict on the scan of `file`: kClean for exit status 0
// (unless the summary says that no file was scanned), kIncomplete when every
// name found is one of the scanner's limit alerts, kInfected (with the first
// signature) when a real signature matched, else kFailed with the scanner's
// words.
Outcome JudgeScan(const ScanRun& run, const std::string& file);

struct CommandEngineOptions {
  std::string nice = "/usr/bin/nice";
  std::string clamscan = "/usr/bin/clamscan";
  std::string sudo = "sudo";  // for the gate only; found in PATH
  std::string gate = gate_client::InstalledGatePath();
  // The scanner's temporary folder: the service's own, made 0700 before each
  // scan (another user could fill a shared /tmp and so blind the scanner).
  std::string tempDir;
  ScannerLimits limits = {};
  // How long one scanner run may take before it is killed: loading the
  // signature database, MaxScanTime, and a margin.
  std::chrono::milliseconds databaseLoad{std::chrono::minutes(2)};
  std::chrono::milliseconds margin{std::chrono::seconds(30)};
};

// Returns the scanner's command for `file`:
// NICE -n 15 CLAMSCAN -r --bell --exclude-dir=/VirusScan/quarantine
// --alert-exceeds-max=yes, the limits, --tempdir=DIR, then `file`.
std::vector<std::string> ScanCommand(const CommandEngineOptions& options, const std::string& file);

// Returns the time limit of one scanner run: databaseLoad + maxScanTime + margin.
std::chrono::milliseconds ScanTimeLimit(const CommandEngineOptions& options);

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

  // Scans `file` by its path, and moves it when a signature matched; every
  // output is read to its end.
  Outcome Scan(const FileToScan& file) override;
  // Sends SIGTERM to the scanner.
  void Cancel() override { running_.Cancel(); }

  // Moves `file`, judged through its descriptor, into the quarantine
  // through the gate (a resident engine has already looked).
  Outcome Quarantine(const FileToScan& file) override;

 private:
  const CommandEngineOptions options_;
  RunningScan running_;
};

}  // namespace vs::engine
