// Stop requests by signal. SIGTERM and SIGINT are blocked in every thread
// (main blocks them before any thread starts, and threads inherit the mask)
// and read from a signalfd by a thread of their own, so no handler ever runs
// in the middle of other code and nothing polls.
#pragma once

#include <functional>
#include <thread>

#include "base/unique_fd.h"

namespace vs::pipeline {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later. Children get the default mask back (process::Start).
void BlockStopSignals();

// Thread safety: confined to the thread that makes and destroys it; the
// callback runs on the reader thread.
class StopSignals {
 public:
  // Starts the reader; `onStop(signal)` runs on it for the first SIGTERM or
  // SIGINT, `onAgain(signal)` (when given) for the second; later ones are
  // ignored. Without BlockStopSignals the signals keep their default action
  // instead.
  explicit StopSignals(std::function<void(int signal)> onStop,
                       std::function<void(int signal)> onAgain = {});
  ~StopSignals();  // ends the reader
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void run();

  const std::function<void(int)> onStop_;
  const std::function<void(int)> onAgain_;
  UniqueFd signalFd_;
  UniqueFd wakeFd_;  // eventfd: the destructor ends the reader with it
  std::thread reader_;
};

}  // namespace vs::pipeline
