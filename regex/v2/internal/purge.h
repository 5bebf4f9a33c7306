// The memory purge of the extended toolkit's caches: every 10 minutes, drop
// entries by an age limit that shrinks with free memory, and 10 seconds later
// clear everything when free memory is almost gone.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vs::regex::v2::internal {

inline constexpr std::chrono::minutes kPurgePause{10};
inline constexpr std::chrono::seconds kClearPause{10};
// Below this many free megabytes (and above 0, a failed reading) at the
// second reading, every cache is cleared.
inline constexpr double kClearBelowMb = 10;

// Returns the age above which cache entries are dropped when `mb` megabytes
// are free (0 means the reading failed).
std::chrono::nanoseconds PurgeAge(double mb);

// Returns true when a second reading of `mb` clears every cache.
bool ClearsAll(double mb);

// Waits for a span of time; the seam through which tests step the loop.
// Thread safety: implementations are called from the purge thread only.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks for `d` or until `stop` is requested; returns false when stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// Returns the sleeper that blocks on a condition variable for real time.
Sleeper& RealSleeper();

// What one purge acts on.
struct PurgeTargets {
  std::function<double()> freeMemory;  // megabytes, 0 when unknown
  // One DelOld per cache, called in this order.
  std::vector<std::function<void(std::chrono::nanoseconds cacheTime)>> delOld;
};

// Runs one cycle: sleep, read, DelOld by age, sleep, read, maybe clear all.
// Returns false when stopped during a sleep.
bool RunPurgeCycle(Sleeper& sleeper, const PurgeTargets& targets, std::stop_token stop);

// Runs purge cycles on a thread of its own from construction until
// destruction, which stops it at its current sleep.
// Thread safety: confined; the targets are called from the loop's thread.
class PurgeLoop {
 public:
  // `sleeper` must outlive the loop.
  PurgeLoop(Sleeper& sleeper, PurgeTargets targets);
  PurgeLoop(const PurgeLoop&) = delete;
  PurgeLoop& operator=(const PurgeLoop&) = delete;

 private:
  Sleeper& sleeper_;
  const PurgeTargets targets_;
  std::jthread thread_;  // declared last: starts after the state it reads
};

}  // namespace vs::regex::v2::internal
