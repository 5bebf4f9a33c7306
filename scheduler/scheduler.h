// Runs callbacks again and again at fixed intervals, all of them on one
// background thread. A registration is final: there is no handle, no removal
// and no way to change an entry. Callers that need to stop work keep their
// own flag and make their callback return early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "cmap/concurrent_map.h"

namespace vs::scheduler {

// One registered callback.
struct funcInterval {
  std::shared_ptr<const std::function<void()>> fn;  // set before the entry is listed; never changes
  std::int64_t t = 0;     // the interval in whole milliseconds; never changes
  std::int64_t last = 0;  // millisecond clock value of the last run, 0 before the first;
                          // read and written only by the ticking thread
};

// Entries by key; a key is the size of its list when the entry was added.
using FuncIntervalList = cmap::ConcurrentMap<std::size_t, std::shared_ptr<funcInterval>>;

// Two lists of interval callbacks and the tick that runs the due ones.
// Intervals under one minute sit in the fast list, walked on every tick;
// longer ones in the slow list, walked on the first tick and then when at
// least a minute has passed since the last slow walk. An entry is due when at
// least its interval has passed since its last run; a run sets `last` to the
// tick's time, so late runs are not caught up. The thread Start() makes
// sleeps between ticks until the earliest moment an entry can be due, and a
// registration wakes it, so an idle scheduler costs next to nothing.
// Thread safety: New() is safe from any thread, also from inside a callback.
// Tick() and SleepFor() are confined to one thread at a time: the thread
// Start() made, or, for a scheduler that is never started, the caller (tests).
class Scheduler {
 public:
  // Least pause between two ticks of the thread that Start() makes: an entry
  // with an interval under 1 ms runs once per this pause, and the loop never
  // spins.
  static constexpr std::chrono::milliseconds kMinPause{10};
  // Default longest pause. Sleeps are measured on the monotonic clock while
  // entries fall due on the wall clock, which can be set or can jump (it runs
  // on through a suspend, the monotonic clock does not); no pause outlasts
  // this, so such a change is seen within a second, no later than the next
  // run of a one-second entry (the shortest interval this system registers).
  // A wake-up a second costs the idle process about 0.005 % of a core.
  static constexpr std::chrono::milliseconds kMaxPause{1000};
  // Intervals of at least this length go to the slow list; it is also the
  // least time between two walks of the slow list.
  static constexpr std::int64_t kSlowMillis = 60'000;

  // Reads time from `clock`, which must outlive the scheduler. The thread
  // pauses at most `maxPause` (raised to kMinPause if less) between ticks.
  explicit Scheduler(const Clock& clock, std::chrono::milliseconds maxPause = kMaxPause);
  // Stops and joins the thread Start() made, if any, after its current tick.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `fn` to run every `interval`, truncated toward zero to whole
  // milliseconds; an interval under 1 ms runs on every tick. The first run
  // comes at the next walk of the entry's list; a sleeping thread is woken
  // for it, and ticks once kMinPause has passed since its last tick. An empty
  // `fn` takes a slot and is never called.
  void New(std::chrono::nanoseconds interval, std::function<void()> fn)
      VS_EXCLUDES(registerMu_, wakeMu_);

  // Reads the clock once, then runs every due fast entry and, when the slow
  // list is due, every due slow entry, one after another on this thread.
  void Tick();

  // Returns how long to sleep after a tick when the clock reads `nowMs`
  // (milliseconds): until the earliest `last + t` of the fast entries and,
  // when the slow list has entries, the next slow walk, but at least
  // kMinPause and at most the longest pause. Overdue entries give kMinPause;
  // a clock set back gives the longest pause.
  std::chrono::milliseconds SleepFor(std::int64_t nowMs) const;

  // Starts the background thread that ticks, then sleeps as SleepFor says or
  // until a registration, until the scheduler is destroyed. Later calls do
  // nothing.
  void Start();

  // Returns the number of entries in the fast or the slow list.
  std::size_t FastLen() const { return fast_.Count(); }
  std::size_t SlowLen() const { return slow_.Count(); }

 private:
  void walk(const FuncIntervalList& list, std::int64_t now);
  void run(std::stop_token stop) VS_EXCLUDES(wakeMu_);

  const Clock& clock_;
  const std::chrono::milliseconds maxPause_;
  // Serialises taking a list's size and inserting under it, so that two
  // registrations never share a key. Never held while a callback runs.
  Mutex registerMu_;
  FuncIntervalList fast_;
  FuncIntervalList slow_;
  std::int64_t lastMin_ = 0;  // millisecond clock value of the last slow walk; ticking thread only
  // Wakes the sleeping thread for a registration; wake_ waits on it. Never
  // held while a callback runs, and never together with registerMu_.
  Mutex wakeMu_;
  std::condition_variable_any wake_;                  // signalled when wakeRequested_ is set
  bool wakeRequested_ VS_GUARDED_BY(wakeMu_) = false;  // a New since the last tick began
  std::once_flag startOnce_;
  std::jthread thread_;  // declared last: starts after and stops before the state it uses
};

// Returns the process-wide scheduler, on the wall clock. It is never
// destroyed, so its callbacks may run until the process ends.
Scheduler& Default();

// Registers `fn` with the process-wide scheduler; see Scheduler::New.
void New(std::chrono::nanoseconds interval, std::function<void()> fn);

// Starts the process-wide scheduler's thread. Called once at process start,
// before the packages that register callbacks start; later calls do nothing.
void StartPackage();

}  // namespace vs::scheduler
