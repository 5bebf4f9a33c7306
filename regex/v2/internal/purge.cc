#include "regex/v2/internal/purge.h"

#include <condition_variable>
#include <utility>

#include "base/thread_annotations.h"

namespace vs::regex::v2::internal {

using namespace std::chrono_literals;

std::chrono::nanoseconds PurgeAge(double mb) {
  const bool known = mb != 0;
  if (known && mb < 200) return 10min;
  if (known && mb < 500) return 30min;
  if (known && mb < 2000) return 1h;
  if (mb > 64000) return 12h;
  if (mb > 32000) return 6h;
  if (mb > 16000) return 3h;
  return 2h;
}

bool ClearsAll(double mb) { return mb < kClearBelowMb && mb != 0; }

namespace {

class CondVarSleeper final : public Sleeper {
 public:
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    // Nothing notifies this variable: the wait ends at the timeout or at a
    // stop request, which condition_variable_any wakes by itself.
    MutexLock lock(mu_);
    cv_.wait_for(mu_, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  Mutex mu_;  // guards nothing: the wait needs a lock
  std::condition_variable_any cv_;
};

void delOldAll(const PurgeTargets& targets, std::chrono::nanoseconds cacheTime) {
  for (const auto& delOld : targets.delOld) delOld(cacheTime);
}

}  // namespace

Sleeper& RealSleeper() {
  static CondVarSleeper* sleeper = new CondVarSleeper;  // used by a thread that never ends
  return *sleeper;
}

bool RunPurgeCycle(Sleeper& sleeper, const PurgeTargets& targets, std::stop_token stop) {
  if (!sleeper.SleepFor(kPurgePause, stop)) return false;
  delOldAll(targets, PurgeAge(targets.freeMemory()));
  if (!sleeper.SleepFor(kClearPause, stop)) return false;
  if (ClearsAll(targets.freeMemory())) delOldAll(targets, 0ns);
  return true;
}

PurgeLoop::PurgeLoop(Sleeper& sleeper, PurgeTargets targets)
    : sleeper_(sleeper),
      targets_(std::move(targets)),
      thread_([this](std::stop_token stop) {
        while (RunPurgeCycle(sleeper_, targets_, stop)) {
        }
      }) {}

}  // namespace vs::regex::v2::internal
