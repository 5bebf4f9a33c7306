#include "daemon/tracker.h"

#include <algorithm>
#include <chrono>

namespace vs::daemon {

Tracker::Tracker(ChangeBook& book, Handoff& scanFile) : book_(book), scanFile_(scanFile) {}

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
}

bool Tracker::OnRemove(const std::string& path) {
  book_.Forget(path);
  return true;
}

std::optional<std::uint64_t> Tracker::SettlePass(const std::atomic<bool>& running) {
  std::optional<std::uint64_t> earliest;
  std::uint64_t earliestLeft = 0;  // earliest - now at the time it was found
  book_.newFiles().ForEach([&](const std::string& path, const std::uint64_t& modified) {
    // The clock is read per path, after its stamp: a hand-off may wait for a
    // whole scan, and a stamp newer than a reading from before it would wrap
    // and look ancient, handing over a file that is still being written.
    const std::uint64_t now = StampNow(book_.clock());
    if (now - modified > kSettleMs) {
      if (!scanFile_.Put(path)) return false;  // the queue was stopped
      (void)book_.SettleIf(path, modified);    // kept when it changed meanwhile
    } else {
      const std::uint64_t due = modified + kSettleMs + 1;
      if (!earliest || due - now < earliestLeft) {
        earliest = due;
        earliestLeft = due - now;
      }
    }
    return running.load();
  });
  return earliest;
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
    const std::optional<std::uint64_t> due = SettlePass(running);
    passes_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    const auto woken = [&]() VS_REQUIRES(mu_) { return wakeups_ != seen || !running.load(); };
    if (!due) {
      idle_ = true;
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
}

void Tracker::Wake() {
  {
    MutexLock lock(mu_);
    ++wakeups_;
  }
  cv_.notify_all();
}

}  // namespace vs::daemon
