// The change tracker: the watcher's change and removal callbacks, and the
// settle loop that hands a file to the scan worker once it has been quiet for
// more than kSettleMs. The loop blocks while nothing is pending and otherwise
// sleeps until the earliest pending path can be due; a change wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "daemon/change_book.h"
#include "daemon/handoff.h"

namespace vs::daemon {

// Thread safety: safe. The callbacks may run on any number of watcher
// threads; RunSettleLoop runs on one thread of its own.
class Tracker {
 public:
  // Neither argument is owned; both must outlive the tracker.
  Tracker(ChangeBook& book, Handoff& scanFile);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The watcher's change callback: records the change and wakes the loop.
  void OnFileChange(const std::string& path) VS_EXCLUDES(mu_);

  // The watcher's removal callback: forgets the path and returns true, so the
  // watcher drops its watch on it.
  bool OnRemove(const std::string& path);

  // Runs one pass over the pending paths: puts each one quiet for more than
  // kSettleMs on the queue, waiting for the worker to take it, then drops it
  // from newFiles unless it changed meanwhile. Stops early when `running` is
  // false or the queue was stopped. Returns the stamp at which the earliest
  // path left pending becomes due, or nullopt when none is left.
  std::optional<std::uint64_t> SettlePass(const std::atomic<bool>& running);

  // Runs passes while `running` is true. Between passes it blocks until the
  // moment the earliest pending path becomes due, or Wake(); with nothing
  // pending, until a change or Wake().
  void RunSettleLoop(const std::atomic<bool>& running) VS_EXCLUDES(mu_);

  // Makes the loop run a pass now (after `running` was cleared, or after a
  // test moved its clock).
  void Wake() VS_EXCLUDES(mu_);

  // Returns how many passes RunSettleLoop has run (lets tests see that the
  // loop sleeps instead of spinning).
  std::uint64_t passCount() const { return passes_.load(); }

 private:
  ChangeBook& book_;
  Handoff& scanFile_;
  Mutex mu_;
  std::condition_variable_any cv_;                // signalled when wakeups_ grows
  std::uint64_t wakeups_ VS_GUARDED_BY(mu_) = 0;  // counts changes and Wake calls
  bool idle_ VS_GUARDED_BY(mu_) = false;          // the loop waits with nothing pending
  std::atomic<std::uint64_t> passes_{0};  // a statistic; no ordering needed
};

}  // namespace vs::daemon
