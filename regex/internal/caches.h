// The toolkit's two caches of compiled patterns and the memory check that
// thins them, kept apart from the package so tests can run them on their own
// clock and scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "regex/regex.h"
#include "scheduler/scheduler.h"
#include "timed_cache/timed_cache.h"

namespace vs::regex::internal {

inline constexpr std::chrono::nanoseconds kCacheLife = std::chrono::hours(2);
inline constexpr std::chrono::nanoseconds kCacheSweep = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kPurgeInterval = std::chrono::seconds(10);
// Below this many megabytes free (and above a reading of 0) the check purges.
inline constexpr double kPurgeBelowMegabytes = 200;
inline constexpr std::chrono::nanoseconds kPurgeHandleAge = std::chrono::minutes(10);
inline constexpr std::chrono::nanoseconds kPurgeParamAge = std::chrono::minutes(30);

using ParamCache = timed_cache::Cache<std::string, std::shared_ptr<const RE2>>;
using HandleCache = timed_cache::Cache<std::string, RegexpPtr>;

// Compiled per-index parameter patterns by their text, and handles by their
// final text, each living 2 hours after its last use.
// Thread safety: safe; both caches are.
class PatternCaches {
 public:
  // Makes both caches (parameter patterns first) on `clock`, which they
  // share, their sweepers registered with `sched`, which keeps them.
  PatternCaches(const std::shared_ptr<const Clock>& clock, scheduler::Scheduler& sched);

  // Returns the compiled pattern for the per-index parameter pattern `text`,
  // compiling and keeping it on a miss.
  std::shared_ptr<const RE2> ParamPattern(const std::string& text);

  // Returns the handle kept for `finalText`, or null.
  RegexpPtr GetHandle(const std::string& finalText);
  // Keeps `handle` for `finalText`, replacing an earlier one.
  void SetHandle(const std::string& finalText, RegexpPtr handle);

  // Thins both caches when `freeBytes` reads as under 200 MB but not 0:
  // handles older than 10 minutes and parameter patterns older than 30 go.
  void PurgeCheck(std::uint64_t freeBytes);

  // Registers with `sched` a PurgeCheck of `freeMemory()` every 10 seconds.
  // The callback shares the caches, so it may outlive this object.
  void RegisterPurge(scheduler::Scheduler& sched, std::function<std::uint64_t()> freeMemory) const;

  ParamCache& Params() { return *params_; }
  HandleCache& Handles() { return *handles_; }

 private:
  std::shared_ptr<ParamCache> params_;    // regParamIndexCache
  std::shared_ptr<HandleCache> handles_;  // the cache of final texts
};

}  // namespace vs::regex::internal
