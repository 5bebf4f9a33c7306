// The scanning pipeline without the watcher: the shared state, the change
// tracker whose callbacks the watcher calls, the settle loop thread and the
// scan worker thread, and their orderly shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "output/notice.h"
#include "scan/scan_worker.h"
#include "pipeline/shared_state.h"
#include "settle/tracker.h"

namespace vs::pipeline {

struct PipelineOptions {
  std::string downloadDir;   // "" when no Downloads folder is watched
  // Folders whose files go to the worker before those of other folders: the
  // download folder and the browser-extension folders.
  std::vector<std::string> firstDirs = {};
  std::function<void()> changed = {};  // called after every change the tracker records
  output::DesktopNoticeOptions notices;   // rootDir, notify-send command, limits
  scan::ScanWorkerOptions worker;  // engine, output, retries
  // Makes the worker's engine once the shared state exists (the service's
  // engine counts waiting files and sends notices); empty: worker.engine.
  std::function<std::shared_ptr<engine::ScanEngine>(SharedState&)> engine = {};
  const Clock* clock = nullptr;  // null: the wall clock
};

// Thread safety: Start and Shutdown from the owning thread; the tracker's
// callbacks from any thread.
class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options);
  ~Pipeline();  // shuts down if still running
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Returns the tracker whose OnFileChange and OnRemove the watcher calls.
  settle::Tracker& tracker() { return tracker_; }
  SharedState& state() { return state_; }

  // Sets running and starts the settle loop, then the scan worker.
  void Start();

  // Clears running and wakes the settle loop; puts the empty text on the
  // queue, which waits until the worker has finished its scan in progress
  // and taken it; then stops the queue (releasing a settle loop waiting in a
  // hand-off) and joins both threads. Later calls do nothing.
  void Shutdown();

  // The same, for a stop request: no further file is handed over or taken;
  // the scan in progress may run for `grace`, then it is cancelled (its
  // report still printed). Returns false when a scan had to be cancelled.
  bool ShutdownWithin(std::chrono::milliseconds grace);

  // Cancels the scan in progress now (a second stop signal); safe from any
  // thread while the pipeline exists.
  void CancelScanNow() { worker_.CancelScan(); }

  // Returns whether nothing is pending, handed over, being scanned or
  // waiting for a retry now.
  // Two true readings with the same worker().Taken() between them mean the
  // pipeline was quiet all along (see ScanWorker::Busy).
  bool Quiet();
  const scan::ScanWorker& worker() const { return worker_; }

  // Returns whether the settle loop and the scan worker both make progress
  // (waiting for work, or inside the time bound of what they do; see
  // liveness.h). Safe from any thread.
  bool MakesProgress() const;

 private:
  SharedState state_;
  settle::Tracker tracker_;
  scan::ScanWorker worker_;
  bool started_ = false;  // confined to the owning thread
  bool stopped_ = false;  // confined to the owning thread
  std::thread settleThread_;
  std::thread workerThread_;
  std::future<void> workerDone_;  // ready once the worker's Run has returned
};

}  // namespace vs::pipeline
