// How long the scan worker spent on each of its latest files, from taking
// the path to the end of the pause after it: what a backlog's estimate of
// the time left is made from. The median of the latest few keeps one slow
// file (the one that waited for a resident engine to load its database) from
// spoiling an estimate made while the rest go at the pace of the pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"

namespace vs::scan {

// Thread safety: safe; the worker adds, the status thread reads.
class FileTimes {
 public:
  static constexpr std::size_t kKept = 9;

  // Records that one more file took `took`.
  void Add(std::chrono::milliseconds took) VS_EXCLUDES(mu_);
  // Returns the median of the latest kKept times, or nullopt before the first.
  std::optional<std::chrono::milliseconds> Typical() const VS_EXCLUDES(mu_);
  // Returns how many files were recorded.
  std::uint64_t Count() const VS_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::chrono::milliseconds> latest_ VS_GUARDED_BY(mu_);  // ring of kKept
  std::uint64_t count_ VS_GUARDED_BY(mu_) = 0;
};

}  // namespace vs::scan
