#include "settle/tracker.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace vs::settle {

namespace {

// The settled path of one class that has been quiet the longest.
struct Earliest {
  std::string path;
  std::uint64_t stamp = 0;
  std::uint64_t quiet = 0;  // milliseconds since its change, when it was seen
  bool found = false;
};

}  // namespace

Tracker::Tracker(ChangeBook& book, Handoff& scanFile, SettleOrder order, std::function<void()> changed)
    : book_(book), scanFile_(scanFile), order_(std::move(order)), changed_(std::move(changed)) {}

void Tracker::OnFileChange(const std::string& path) {
  (void)book_.Record(path);  // the stamp is only for callers that need it
  bool notify;
  {
    MutexLock lock(mu_);
    ++wakeups_;
    // A loop sleeping until some path is due needs no wake: that path was
    // changed earlier, so it is due no later than this one. Waking it for
    // every write of a busy download would cost a pass per event.
    notify = idle_;
  }
  if (notify) cv_.notify_all();
  if (changed_) changed_();
}

bool Tracker::OnRemove(const std::string& path) {
  book_.Forget(path);
  return true;
}

std::optional<std::uint64_t> Tracker::SettlePass(const std::atomic<bool>& running) {
  std::array<Earliest, 2> earliest;  // indexed by SettleClass
  std::size_t settled = 0;
  std::optional<std::uint64_t> nextDue;
  std::uint64_t nextLeft = 0;  // nextDue - now at the time it was found
  std::uint64_t now = 0;
  book_.newFiles().ForEach([&](const std::string& path, const std::uint64_t& modified) {
    // The clock is read per path, after its stamp: a stamp recorded after a
    // reading taken before the walk would wrap and look ancient, handing
    // over a file that is still being written.
    now = StampNow(book_.clock());
    const std::uint64_t quiet = now - modified;
    if (quiet > kSettleMs) {
      ++settled;
      Earliest& e = earliest[static_cast<std::size_t>(order_.ClassOf(path))];
      if (!e.found || quiet > e.quiet) e = {path, modified, quiet, true};
    } else {
      const std::uint64_t due = modified + kSettleMs + 1;
      if (!nextDue || due - now < nextLeft) {
        nextDue = due;
        nextLeft = due - now;
      }
    }
    return true;
  });
  if (settled == 0 || !running.load()) return nextDue;
  const Earliest& first = earliest[static_cast<std::size_t>(SettleClass::kFirst)];
  const Earliest& other = earliest[static_cast<std::size_t>(SettleClass::kOther)];
  const Earliest& chosen = order_.Next(first.found, other.found) == SettleClass::kFirst ? first : other;
  if (!scanFile_.Put(chosen.path)) return nextDue;  // the queue was stopped
  (void)book_.SettleIf(chosen.path, chosen.stamp);  // kept when it changed meanwhile
  return settled > 1 ? std::optional<std::uint64_t>(now) : nextDue;
}

void Tracker::RunSettleLoop(const std::atomic<bool>& running) {
  using std::chrono::nanoseconds;
  // No pending path waits longer than this: its stamp is at most kSettleMs
  // old when a pass leaves it. The cap also keeps a wall clock that jumps
  // back from stretching the sleep.
  constexpr auto kMaxSleep = std::chrono::milliseconds(kSettleMs + 1);
  while (running.load()) {
    std::uint64_t seen;
    {
      MutexLock lock(mu_);
      seen = wakeups_;
    }
    // Nothing can go to a busy worker: choosing only once it waits lets a
    // download that settled during the scan go ahead of an older backlog.
    if (book_.newFiles().Size() != 0) {
      stage_.Set(Stage::kWaiting);
      if (!scanFile_.WaitForTaker(running)) break;
    }
    stage_.Set(Stage::kWorking);
    const std::optional<std::uint64_t> due = SettlePass(running);
    passes_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    const auto woken = [&]() VS_REQUIRES(mu_) { return wakeups_ != seen || !running.load(); };
    if (!due) {
      idle_ = true;
      stage_.Set(Stage::kWaiting);
      cv_.wait(mu_, woken);
      idle_ = false;
      continue;
    }
    // Modulo 2^64, like every stamp difference; read as signed, a due time
    // already passed is negative.
    const std::int64_t leftNanos = static_cast<std::int64_t>(
        *due * 1'000'000 - static_cast<std::uint64_t>(book_.clock().NowNanos()));
    if (leftNanos <= 0) continue;
    cv_.wait_for(mu_, std::min<nanoseconds>(nanoseconds(leftNanos), kMaxSleep), woken);
  }
  stage_.Set(Stage::kWaiting);
}

void Tracker::Wake() {
  {
    MutexLock lock(mu_);
    ++wakeups_;
  }
  cv_.notify_all();
  scanFile_.Nudge();
}

}  // namespace vs::settle
