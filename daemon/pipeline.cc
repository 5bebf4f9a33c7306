#include "daemon/pipeline.h"

namespace vs::daemon {

namespace {
const Clock& clockOf(const PipelineOptions& options) {
  return options.clock ? *options.clock : WallClock();
}

// A failed scan is retried by feeding the path back as if it had changed.
ScanWorkerOptions withRequeue(ScanWorkerOptions options, Tracker& tracker) {
  if (!options.requeue) {
    options.requeue = [&tracker](const std::string& path) { tracker.OnFileChange(path); };
  }
  return options;
}
}  // namespace

Pipeline::Pipeline(PipelineOptions options)
    : state_(options.downloadDir, std::move(options.notices), clockOf(options)),
      tracker_(state_.changes, state_.scanFile),
      worker_(state_.changes, state_.scanFile, state_.notices, state_.downloadDir,
              withRequeue(std::move(options.worker), tracker_)) {}

Pipeline::~Pipeline() { Shutdown(); }

void Pipeline::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  state_.running.store(true);
  settleThread_ = std::thread([this] { tracker_.RunSettleLoop(state_.running); });
  workerThread_ = std::thread([this] { worker_.Run(); });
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

}  // namespace vs::daemon
