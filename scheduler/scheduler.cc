#include "scheduler/scheduler.h"

#include <condition_variable>
#include <utility>

namespace vs::scheduler {

Scheduler::Scheduler(const Clock& clock) : clock_(clock) {}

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
  MutexLock lock(registerMu_);
  list.Set(list.Count(), std::move(entry));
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

void Scheduler::Start() {
  std::call_once(startOnce_, [this] {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  });
}

void Scheduler::run(std::stop_token stop) {
  // Nothing notifies this condition variable: the wait is a blocking timed
  // pause that a stop request cuts short.
  std::mutex pauseMu;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    Tick();
    std::unique_lock lock(pauseMu);
    pause.wait_for(lock, stop, kTickPause, [] { return false; });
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
