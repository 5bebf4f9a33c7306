// The default engine: clamscan through sudo and nice, one process per file,
// which also moves an infected file into the quarantine. The scanner's exit
// status is the verdict; its summary text only supplies the count.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "daemon/engine.h"
#include "daemon/quarantine.h"
#include "daemon/report_reader.h"
#include "process/process.h"

namespace vs::daemon {

// Returns the verdict on a scan that ended as `run` and printed `report`.
// sudo's own refusals also exit with 1, but print no summary.
Outcome Judge(const Result<process::ExitStatus>& run, const Report& report);

// Returns the scan command: `sudo` with the nine arguments nice -n 15
// clamscan -r --bell --move=Q --exclude-dir=Q `file`.
std::vector<std::string> ScanCommand(const std::string& sudo, const std::string& quarantineDir,
                                     const std::string& file);

struct CommandEngineOptions {
  std::string sudo = "sudo";  // looked up in PATH
  std::string quarantineDir = kQuarantineDir;
};

// Thread safety: Scan runs on one thread at a time; Cancel from any thread.
class CommandEngine final : public ScanEngine {
 public:
  explicit CommandEngine(CommandEngineOptions options = {}) : options_(std::move(options)) {}

  // Runs the scan command on `file`, reads its output to the end and judges.
  Outcome Scan(const std::string& file) override;
  // Sends SIGTERM to the scan's sudo, which passes it on to the scanner
  // (SIGKILL would leave the scanner running without it).
  void Cancel() override;

 private:
  const CommandEngineOptions options_;
  Mutex mu_;
  // The running scan's child, from its start until its output has ended;
  // it is never reaped while listed here, so Cancel never signals a pid
  // that may have been reused.
  const process::Child* running_ VS_GUARDED_BY(mu_) = nullptr;
  bool cancelled_ VS_GUARDED_BY(mu_) = false;
};

}  // namespace vs::daemon
