#include "scheduler/scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vs::scheduler {

Scheduler::Scheduler(const Clock& clock, std::chrono::milliseconds maxPause)
    : clock_(clock), maxPause_(std::max(maxPause, kMinPause)) {}

Scheduler::~Scheduler() {
  // ~jthread would do the same; spelled out so the order is plain: the thread
  // must be gone before the lists it walks.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Scheduler::New(std::chrono::nanoseconds interval, std::function<void()> fn) {
  auto entry = std::make_shared<funcInterval>();
  entry->fn = std::make_shared<const std::function<void()>>(std::move(fn));
  entry->t = interval.count() / 1'000'000;  // integer division truncates toward zero
  FuncIntervalList& list = interval < std::chrono::milliseconds(kSlowMillis) ? fast_ : slow_;
  // Entries are never removed, so the size taken under this lock is a key no
  // other entry of the list has or will get.
  {
    MutexLock lock(registerMu_);
    list.Set(list.Count(), std::move(entry));
  }
  // After the insertion, so the tick this wake-up brings finds the entry.
  {
    MutexLock lock(wakeMu_);
    wakeRequested_ = true;
  }
  wake_.notify_one();
}

void Scheduler::Tick() {
  const std::int64_t now = clock_.NowMillis();
  walk(fast_, now);
  if (now - lastMin_ >= kSlowMillis) {
    lastMin_ = now;
    walk(slow_, now);
  }
}

void Scheduler::walk(const FuncIntervalList& list, std::int64_t now) {
  // The map's walk holds no lock while this runs, so a callback may register
  // further entries, also in this same list.
  list.ForEach([now](const std::size_t&, const std::shared_ptr<funcInterval>& e) {
    if (now - e->last < e->t) return true;
    e->last = now;
    if (*e->fn) (*e->fn)();
    return true;
  });
}

std::chrono::milliseconds Scheduler::SleepFor(std::int64_t nowMs) const {
  // Clock values and intervals are nanosecond counts divided by 10^6, so these
  // sums and differences stay far inside 64 bits.
  std::int64_t untilDue = std::numeric_limits<std::int64_t>::max();
  fast_.ForEach([&](const std::size_t&, const std::shared_ptr<funcInterval>& e) {
    untilDue = std::min(untilDue, e->last - nowMs + e->t);
    return true;
  });
  // Slow entries are looked at only on slow walks, so the walk is the moment.
  if (slow_.Count() > 0) untilDue = std::min(untilDue, lastMin_ - nowMs + kSlowMillis);
  return std::chrono::milliseconds(std::clamp(untilDue, kMinPause.count(), maxPause_.count()));
}

void Scheduler::Start() {
  std::call_once(startOnce_, [this] {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  });
}

void Scheduler::run(std::stop_token stop) {
  using std::chrono::steady_clock;
  while (!stop.stop_requested()) {
    {
      // Cleared before the walk: an entry registered during it may be missed
      // by it, so such a registration must cut the coming sleep short.
      MutexLock lock(wakeMu_);
      wakeRequested_ = false;
    }
    Tick();
    const steady_clock::time_point pauseStart = steady_clock::now();
    const std::chrono::milliseconds pause = SleepFor(clock_.NowMillis());
    MutexLock lock(wakeMu_);
    wake_.wait_until(wakeMu_, stop, pauseStart + pause,
                     [this]() VS_REQUIRES(wakeMu_) { return wakeRequested_; });
    // Woken early by a registration: still keep the least pause, so that a
    // callback registering on every run cannot make the loop spin.
    if (steady_clock::now() < pauseStart + kMinPause) {
      wake_.wait_until(wakeMu_, stop, pauseStart + kMinPause, [] { return false; });
    }
  }
}

Scheduler& Default() {
  // Deliberately leaked: the thread may still be running callbacks while the
  // process exits, so the lists must never be destroyed.
  static Scheduler* const instance = new Scheduler(WallClock());
  return *instance;
}

void New(std::chrono::nanoseconds interval, std::function<void()> fn) {
  Default().New(interval, std::move(fn));
}

void StartPackage() { Default().Start(); }

}  // namespace vs::scheduler
