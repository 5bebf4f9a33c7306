#include "pipeline/pipeline.h"

namespace vs::pipeline {

namespace {
const Clock& clockOf(const PipelineOptions& options) {
  return options.clock ? *options.clock : WallClock();
}

// A failed scan is retried by feeding the path back as if it had changed;
// the engine is made here when the shared state must be handed to it.
scan::ScanWorkerOptions workerOptions(PipelineOptions& options, SharedState& state, settle::Tracker& tracker) {
  scan::ScanWorkerOptions worker = std::move(options.worker);
  if (options.engine) worker.engine = options.engine(state);
  if (!worker.requeue) {
    worker.requeue = [&tracker](const std::string& path) { tracker.OnFileChange(path); };
  }
  return worker;
}
}  // namespace

Pipeline::Pipeline(PipelineOptions options)
    : state_(options.downloadDir, std::move(options.notices), clockOf(options)),
      tracker_(state_.changes, state_.scanFile, settle::SettleOrder(std::move(options.firstDirs)),
               std::move(options.changed)),
      worker_(state_.changes, state_.scanFile, state_.notices, state_.downloadDir,
              workerOptions(options, state_, tracker_)) {}

Pipeline::~Pipeline() { Shutdown(); }

void Pipeline::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  state_.running.store(true);
  settleThread_ = std::thread([this] { tracker_.RunSettleLoop(state_.running); });
  std::promise<void> done;
  workerDone_ = done.get_future();
  workerThread_ = std::thread([this, done = std::move(done)]() mutable {
    worker_.Run();
    done.set_value();
  });
}

bool Pipeline::ShutdownWithin(std::chrono::milliseconds grace) {
  if (stopped_) return true;
  stopped_ = true;
  state_.running.store(false);
  tracker_.Wake();
  // No further hand-off: the settle loop's put and the worker's next take
  // both end at once; a scan in progress goes on.
  state_.scanFile.Stop();
  bool finished = true;
  if (workerDone_.valid() && workerDone_.wait_for(grace) != std::future_status::ready) {
    finished = false;
    worker_.CancelScan();
  }
  if (settleThread_.joinable()) settleThread_.join();
  if (workerThread_.joinable()) workerThread_.join();
  return finished;
}

bool Pipeline::Quiet() {
  // A file whose scan failed and waits for its retry is not done either.
  if (worker_.Busy() || state_.scanFile.HasWaitingPut() || worker_.PendingRetries() != 0) return false;
  bool pending = false;
  state_.changes.newFiles().ForEach([&](const std::string&, const std::uint64_t&) {
    pending = true;
    return false;
  });
  return !pending;
}

bool Pipeline::MakesProgress() const {
  const std::int64_t now = SteadyNanos();
  return vs::MakesProgress(tracker_.stage().Read(), now) &&
         vs::MakesProgress(worker_.stage().Read(), now);
}

void Pipeline::Shutdown() {
  if (stopped_) return;
  stopped_ = true;
  state_.running.store(false);
  tracker_.Wake();
  // Only a started worker can take the stop text; without one the put would
  // wait for ever.
  if (started_) (void)state_.scanFile.Put("");
  state_.scanFile.Stop();
  if (settleThread_.joinable()) settleThread_.join();
  if (workerThread_.joinable()) workerThread_.join();
}

}  // namespace vs::pipeline
