// The scan worker: takes settled paths from the hand-off queue, checks that
// each is still settled, has the engine it is given judge it, prints the
// result and shows the notices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include <optional>
#include <set>

#include "engine/engine.h"
#include "output/notice.h"
#include "base/liveness.h"
#include "scan/file_times.h"
#include "scan/owed_files.h"
#include "scan/retry.h"
#include "scan/scan_target.h"
#include "settle/change_book.h"
#include "settle/handoff.h"

namespace vs::scan {

// Writes `text` to standard output at once, whole (no stdio buffer).
void PrintToStdout(std::string_view text);

struct ScanWorkerOptions {
  // What judges the files; required (service_engine.h makes the service's).
  std::shared_ptr<engine::ScanEngine> engine = {};
  std::chrono::milliseconds pause{250};         // after every scan
  std::function<void(std::string_view)> print = {};  // empty: PrintToStdout
  std::function<void(std::chrono::milliseconds)> sleep = {};  // empty: sleep_for
  std::vector<std::string> roots = {};  // the watched folders; links below them are refused
  std::vector<std::chrono::milliseconds> retryDelays = DefaultRetryDelays();
  // After the quick retries a file stays owed: tried again this long after
  // each failure, until it gets a verdict (zero: given up instead).
  std::chrono::milliseconds owedRetry{std::chrono::minutes(10)};
  // The state folder, where the owed files are kept across restarts (see
  // owed_files.h); empty: in memory only.
  std::string stateDir = {};
  // Takes the one warning that files stay owed (a dated line); empty:
  // PrintDatedLine. The notice goes through `notices` as well.
  std::function<void(std::string_view)> warn = {};
  // Puts a failed path back on the road to the worker (the tracker's change
  // callback); empty: failed scans are not retried.
  std::function<void(const std::string&)> requeue = {};
};

// Thread safety: confined; Run() runs on one thread of its own, and scans
// never overlap.
class ScanWorker {
 public:
  // `book`, `scanFile` and `notices` are not owned and must outlive it.
  ScanWorker(settle::ChangeBook& book, settle::Handoff& scanFile, output::DesktopNotices& notices, std::string downloadDir,
             ScanWorkerOptions options = {});

  // Takes and scans paths until it takes the empty text or the queue stops.
  // A path that is gone or changed since it settled, and one that is not a
  // regular file reached without links, is skipped, without a message and
  // without the pause.
  void Run();

  // Opens `file` as Run does and scans it now: start notice, the engine's
  // verdict, the report or failure line, the result notice, and a retry for
  // a failure. A file that is gone, or no regular file reached without
  // links, is skipped; so is a failure of one that is gone by then.
  // Returns the outcome.
  engine::Outcome Scan(const std::string& file);

  // Ends the scan in progress through the engine (see ScanEngine::Cancel);
  // a failure that follows is the stop's, not the file's: it is told as
  // such and owed to the next start, not retried. Safe from any thread.
  void CancelScan() {
    stopping_.store(true);
    options_.engine->Cancel();
  }
  // True from soon after taking a path until its scan, report and notice
  // are done; Taken() counts the paths taken. Two readings with the same
  // count and not busy mean no scan ran in between. Safe from any thread.
  bool Busy() const { return busy_.load(); }
  std::uint64_t Taken() const { return taken_.load(); }
  // Returns how many failed files wait for a retry, owed ones included. Safe
  // from any thread.
  std::size_t PendingRetries() const { return retrier_.Pending(); }
  // Returns the failed files that wait for a retry, owed ones included.
  // Safe from any thread.
  std::set<std::string> RetryingFiles() const { return retrier_.Waiting(); }
  // What the worker is doing (for the watchdog), how long its latest files
  // took, from the take to the end of the pause (for a backlog's estimate),
  // and what judged the latest file. Safe from any thread.
  const StageMark& stage() const { return stage_; }
  const FileTimes& times() const { return times_; }
  std::string EngineName() const { return options_.engine->Name(); }
  // Passes on that a scan is coming (ScanEngine::Warm); safe from any thread.
  void WarmEngine() const { options_.engine->Warm(); }
  // Returns what a former run left owed: its list, and every file below the
  // roots changed since its mark, for the watching stage to hand over at
  // start. Safe from any thread: made by the constructor, never changed.
  const std::vector<std::string>& OwedAtStart() const { return owedAtStart_; }

 private:
  // Opens `file` and scans it; nothing when it was skipped at the open.
  std::optional<engine::Outcome> openAndScan(const std::string& file);
  engine::Outcome scan(const std::string& file, const OpenedTarget& opened);
  void owe(const std::string& file, const engine::Outcome& out);
  void settle(const std::string& file);
  void stored(const Status& status) const;

  settle::ChangeBook& book_;
  settle::Handoff& scanFile_;
  output::DesktopNotices& notices_;
  const std::string downloadDir_;
  ScanWorkerOptions options_;
  Retrier retrier_;
  OwedList owed_;                        // Run's thread only; mirrored in stateDir
  std::set<std::string> owedByMark_;     // Run's thread only: the files owed_'s mark stands for
  std::vector<std::string> owedAtStart_;  // made by the constructor, then only read
  bool toldOwed_ = false;                // Run's thread only
  std::atomic<bool> busy_{false};       // written by Run's thread only
  std::atomic<std::uint64_t> taken_{0};  // written by Run's thread only
  std::atomic<bool> stopping_{false};    // set by CancelScan from any thread; seq_cst
  StageMark stage_;                      // written by Run's thread only
  FileTimes times_;                      // added to by Run's thread only
};

}  // namespace vs::scan
