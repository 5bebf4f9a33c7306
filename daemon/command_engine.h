// The default engine: clamscan through sudo and nice, one process per file,
// which also moves an infected file into the quarantine. The scanner's exit
// status is the verdict; its summary text only supplies the count.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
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

// Thread safety: stateless beyond its options; Scan may run on any thread.
class CommandEngine final : public ScanEngine {
 public:
  explicit CommandEngine(CommandEngineOptions options = {}) : options_(std::move(options)) {}

  // Runs the scan command on `file`, reads its output to the end and judges.
  Outcome Scan(const std::string& file) override;

 private:
  const CommandEngineOptions options_;
};

}  // namespace vs::daemon
