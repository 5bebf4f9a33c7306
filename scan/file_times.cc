/*
 * Keeps the latest times in a ring and takes their median from a copy, so the sort neither
 * reorders the ring nor holds up the worker.
 */
#include "scan/file_times.h"

#include <algorithm>

namespace vs::scan {

void FileTimes::Add(std::chrono::milliseconds took) {
  MutexLock lock(mu_);
  if (latest_.size() < kKept) {
    latest_.push_back(took);
  } else {
    // count_ is raised only afterwards, so the tenth time sees 9 and replaces slot 0, the oldest.
    latest_[count_ % kKept] = took;
  }
  ++count_;
}

std::optional<std::chrono::milliseconds> FileTimes::Typical() const {
  std::vector<std::chrono::milliseconds> sorted;
  {
    MutexLock lock(mu_);
    sorted = latest_;
  }
  if (sorted.empty()) return std::nullopt;
  // For an even number of times this is the upper middle: index 1 of two.
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

std::uint64_t FileTimes::Count() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace vs::scan
