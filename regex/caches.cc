/*
 * Keeps two timed caches, compiled parameter patterns and finished handles, both keyed by text and
 * sharing one life and sweep interval. A parameter pattern is compiled on a miss, while a missing
 * handle is reported as null and storing one is left to the caller. When free memory is low, one
 * purge routine drops aged entries from both ahead of their normal life.
 */
#include "regex/internal/caches.h"

#include <utility>

#include "regex/common/common.h"

namespace vs::regex::internal {
namespace {

void purge(ParamCache& params, HandleCache& handles, std::uint64_t freeBytes) {
  const double mb = common::FormatMemoryUsage(freeBytes);
  // A reading of 0 is a failed query (or a rounding of almost nothing); it
  // never purges.
  if (mb >= kPurgeBelowMegabytes || mb == 0) return;
  handles.ClearEarly(kPurgeHandleAge);
  params.ClearEarly(kPurgeParamAge);
}

}  // namespace

PatternCaches::PatternCaches(const std::shared_ptr<const Clock>& clock, scheduler::Scheduler& sched)
    : params_(timed_cache::New<std::string, std::shared_ptr<const RE2>>(kCacheLife, kCacheSweep, clock, sched)),
      handles_(timed_cache::New<std::string, RegexpPtr>(kCacheLife, kCacheSweep, clock, sched)) {}

std::shared_ptr<const RE2> PatternCaches::ParamPattern(const std::string& text) {
  auto [re, found] = params_->Get(text);
  if (found) return re;
  // An invalid text aborts the process here, so a failed compile is never cached.
  std::shared_ptr<const RE2> compiled = engine::CompileOrDie(text);
  params_->Set(text, compiled);
  return compiled;
}

RegexpPtr PatternCaches::GetHandle(const std::string& finalText) {
  auto [handle, found] = handles_->Get(finalText);
  return found ? handle : nullptr;
}

void PatternCaches::SetHandle(const std::string& finalText, RegexpPtr handle) {
  handles_->Set(finalText, std::move(handle));
}

void PatternCaches::PurgeCheck(std::uint64_t freeBytes) { purge(*params_, *handles_, freeBytes); }

void PatternCaches::RegisterPurge(scheduler::Scheduler& sched,
                                  std::function<std::uint64_t()> freeMemory) const {
  // The job captures copies of the two cache pointers instead of this, so running it does not
  // touch this object.
  sched.New(kPurgeInterval, [params = params_, handles = handles_, freeMemory = std::move(freeMemory)] {
    purge(*params, *handles, freeMemory());
  });
}

}  // namespace vs::regex::internal
