// The scan worker: takes settled paths from the hand-off queue, checks that
// each is still settled, scans it with clamscan through sudo and nice, reads
// the report, prints the result and shows the notices. The scanner's exit
// status is the verdict; its summary text only supplies the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/change_book.h"
#include "daemon/handoff.h"
#include "daemon/notice.h"
#include "daemon/quarantine.h"
#include "daemon/report_reader.h"
#include "process/process.h"

namespace vs::daemon {

enum class Verdict {
  kClean,     // exit status 0
  kInfected,  // exit status 1 with a summary
  kFailed,    // could not start, a signal, 1 without a summary (sudo), or other
};

// What one scan came to.
struct Outcome {
  Verdict verdict = Verdict::kFailed;
  std::int64_t infected = 0;  // for kInfected at least 1, whatever the text says
  bool moved = false;         // for kInfected: the scanner moved the file away
  std::string failure;        // for kFailed: the failure's text

  bool operator==(const Outcome&) const = default;
};

// Returns the verdict on a scan that ended as `run` and printed `report`.
// sudo's own refusals also exit with 1, but print no summary.
Outcome Judge(const Result<process::ExitStatus>& run, const Report& report);

// Returns the scan command: `sudo` with the nine arguments nice -n 15
// clamscan -r --bell --move=Q --exclude-dir=Q `file`.
std::vector<std::string> ScanCommand(const std::string& sudo, const std::string& quarantineDir,
                                     const std::string& file);

// Writes `text` to standard output at once, whole (no stdio buffer).
void PrintToStdout(std::string_view text);

struct ScanWorkerOptions {
  std::string sudo = "sudo";                    // looked up in PATH
  std::string quarantineDir = kQuarantineDir;
  std::chrono::milliseconds pause{250};         // after every scan
  std::function<void(std::string_view)> print = {};  // empty: PrintToStdout
  std::function<void(std::chrono::milliseconds)> sleep = {};  // empty: sleep_for
};

// Thread safety: confined; Run() runs on one thread of its own, and scans
// never overlap.
class ScanWorker {
 public:
  // `book`, `scanFile` and `notices` are not owned and must outlive it.
  ScanWorker(ChangeBook& book, Handoff& scanFile, Notifier& notices, std::string downloadDir,
             ScanWorkerOptions options = {});

  // Takes and scans paths until it takes the empty text or the queue stops.
  // A path that is gone or changed since it settled is skipped, without a
  // message and without the pause.
  void Run();

  // Scans `file` now: start notice, the scanner, the report or failure line,
  // the result notice. Returns the outcome.
  Outcome Scan(const std::string& file);

 private:
  ChangeBook& book_;
  Handoff& scanFile_;
  Notifier& notices_;
  const std::string downloadDir_;
  ScanWorkerOptions options_;
};

}  // namespace vs::daemon
