// The change tracker: the watcher's change and removal callbacks, and the
// settle loop that hands each file to the scan worker once it has been quiet
// for more than kSettleMs. The next file is chosen only when the worker is
// ready to take it, so the choice (SettleOrder: downloads first, then the
// file that settled first) sees every file that settled while the worker was
// busy: by the worker itself when it comes for a file and some have settled
// (no thread is woken), else by the loop once a file settles while the worker
// waits (one wake-up: the worker's). The loop blocks while nothing is pending
// or while the worker is busy, and otherwise sleeps until the earliest
// pending path can be due; a change wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "settle/change_book.h"
#include "settle/handoff.h"
#include "base/liveness.h"
#include "settle/settle_order.h"

namespace vs::settle {

// After a drain of at least this many files the allocator gives its free
// memory back (malloc_trim); smaller drops leave it for reuse.
inline constexpr std::uint32_t kTrimAfter = 64;

// Thread safety: safe. The callbacks may run on any number of watcher
// threads; RunSettleLoop runs on one thread of its own; the order is used
// under the queue's lock only, by the loop's passes and the worker's takes.
class Tracker {
 public:
  // Neither `book` nor `scanFile` is owned; both must outlive the tracker.
  // `changed`, when set, is called after every change is recorded, on the
  // caller's thread.
  Tracker(ChangeBook& book, Handoff& scanFile, SettleOrder order = SettleOrder(),
          std::function<void()> changed = {});
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The watcher's change callback: records the change and wakes the loop.
  void OnFileChange(const std::string& path) VS_EXCLUDES(mu_);

  // The watcher's removal callback: forgets the path and returns true, so the
  // watcher drops its watch on it.
  bool OnRemove(const std::string& path);

  // Hands over at most one path: of those quiet for more than kSettleMs, the
  // one the settle order picks. Puts it on the queue, waiting for the worker
  // to take it, then drops it from newFiles unless it changed meanwhile.
  // Hands nothing over when `running` is false or the queue was stopped.
  // Returns the stamp at which the earliest path left pending becomes due (a
  // past one when more are due already), or nullopt when none is left.
  std::optional<std::uint64_t> SettlePass(const std::atomic<bool>& running);

  // Runs passes while `running` is true. While paths are pending and the
  // worker is busy it waits for the worker's next take; between passes it
  // blocks until the earliest pending path becomes due, or Wake(); with
  // nothing pending, until a change or Wake(). Meanwhile it is the queue's
  // source: a worker that takes while paths have settled gets the one the
  // order picks at once, on its own thread (see Handoff::SetSource).
  void RunSettleLoop(const std::atomic<bool>& running) VS_EXCLUDES(mu_);

  // Makes the loop look at `running` and run a pass now (after `running` was
  // cleared, or after a test moved its clock).
  void Wake() VS_EXCLUDES(mu_);

  // Returns how many passes RunSettleLoop has run (lets tests see that the
  // loop sleeps instead of spinning).
  std::uint64_t passCount() const { return passes_.load(); }
  // What the loop is doing, for the watchdog.
  const StageMark& stage() const { return stage_; }

 private:
  // One look at the pending paths: how many have settled, the one the order
  // picks of those (counted as handed over), and when the earliest of the
  // rest becomes due.
  struct Look {
    std::size_t settled = 0;
    std::string path;  // the pick, when settled > 0
    std::uint64_t stamp = 0;  // its stamp when looked at
    std::optional<std::uint64_t> nextDue;
    std::uint64_t now = 0;  // the clock at the last path looked at
  };
  Look look();
  std::optional<std::string> chooseForTaker(const std::atomic<bool>& running);

  ChangeBook& book_;
  Handoff& scanFile_;
  // Used only under scanFile_'s lock: by passes (through Offer) and by the
  // worker's takes (as the queue's source), one at a time.
  SettleOrder order_;
  const std::function<void()> changed_;
  StageMark stage_;
  Mutex mu_;
  std::condition_variable_any cv_;                // signalled when wakeups_ grows
  std::uint64_t wakeups_ VS_GUARDED_BY(mu_) = 0;  // counts changes and Wake calls
  bool idle_ VS_GUARDED_BY(mu_) = false;          // the loop waits with nothing pending
  std::atomic<std::uint64_t> passes_{0};  // a statistic; no ordering needed
  // Files handed over since the allocator was last asked to give free
  // memory back; a count only, so relaxed.
  std::atomic<std::uint32_t> handedSinceTrim_{0};
};

}  // namespace vs::settle
