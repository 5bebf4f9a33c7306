// Runs callbacks again and again at fixed intervals, all of them on one
// background thread. A registration is final: there is no handle, no removal
// and no way to change an entry. Callers that need to stop work keep their
// own flag and make their callback return early.
#pragma once

#include <chrono>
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
// tick's time, so late runs are not caught up.
// Thread safety: New() is safe from any thread, also from inside a callback.
// Tick() is confined to one thread at a time: the thread Start() made, or,
// for a scheduler that is never started, the caller (tests).
class Scheduler {
 public:
  // Pause between two ticks of the thread that Start() makes.
  static constexpr std::chrono::milliseconds kTickPause{10};
  // Intervals of at least this length go to the slow list; it is also the
  // least time between two walks of the slow list.
  static constexpr std::int64_t kSlowMillis = 60'000;

  // Reads time from `clock`, which must outlive the scheduler.
  explicit Scheduler(const Clock& clock);
  // Stops and joins the thread Start() made, if any, after its current tick.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `fn` to run every `interval`, truncated toward zero to whole
  // milliseconds; an interval under 1 ms runs on every tick. The first run
  // comes at the next walk of the entry's list. An empty `fn` takes a slot
  // and is never called.
  void New(std::chrono::nanoseconds interval, std::function<void()> fn);

  // Reads the clock once, then runs every due fast entry and, when the slow
  // list is due, every due slow entry, one after another on this thread.
  void Tick();

  // Starts the background thread that ticks, then pauses kTickPause, until
  // the scheduler is destroyed. Later calls do nothing.
  void Start();

  // Returns the number of entries in the fast or the slow list.
  std::size_t FastLen() const { return fast_.Count(); }
  std::size_t SlowLen() const { return slow_.Count(); }

 private:
  void walk(const FuncIntervalList& list, std::int64_t now);
  void run(std::stop_token stop);

  const Clock& clock_;
  // Serialises taking a list's size and inserting under it, so that two
  // registrations never share a key. Never held while a callback runs.
  Mutex registerMu_;
  FuncIntervalList fast_;
  FuncIntervalList slow_;
  std::int64_t lastMin_ = 0;  // millisecond clock value of the last slow walk; ticking thread only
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
