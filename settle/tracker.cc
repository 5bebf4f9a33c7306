#include "settle/tracker.h"

#include <malloc.h>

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

Tracker::Look Tracker::look() {
  Look out;
  std::array<Earliest, 2> earliest;  // indexed by SettleClass
  std::uint64_t nextLeft = 0;        // nextDue - now at the time it was found
  book_.newFiles().ForEach([&](const std::string& path, const std::uint64_t& modified) {
    // The clock is read per path, after its stamp: a stamp recorded after a
    // reading taken before the walk would wrap and look ancient, handing
    // over a file that is still being written.
    out.now = StampNow(book_.clock());
    const std::uint64_t quiet = out.now - modified;
    if (quiet > kSettleMs) {
      ++out.settled;
      Earliest& e = earliest[static_cast<std::size_t>(order_.ClassOf(path))];
      if (!e.found || quiet > e.quiet) e = {path, modified, quiet, true};
    } else {
      const std::uint64_t due = modified + kSettleMs + 1;
      if (!out.nextDue || due - out.now < nextLeft) {
        out.nextDue = due;
        nextLeft = due - out.now;
      }
    }
    return true;
  });
  if (out.settled == 0) return out;
  const Earliest& first = earliest[static_cast<std::size_t>(SettleClass::kFirst)];
  const Earliest& other = earliest[static_cast<std::size_t>(SettleClass::kOther)];
  const Earliest& chosen = order_.Next(first.found, other.found) == SettleClass::kFirst ? first : other;
  out.path = chosen.path;
  out.stamp = chosen.stamp;
  return out;
}

std::optional<std::uint64_t> Tracker::SettlePass(const std::atomic<bool>& running) {
  Look seen;
  // Chosen under the queue's lock, once its slot is free: a worker taking
  // for itself meanwhile would choose from the same files.
  const bool handed = scanFile_.Offer(
      [&]() -> std::optional<std::string> {
        if (!running.load()) return std::nullopt;
        seen = look();
        return seen.settled == 0 ? std::nullopt : std::optional<std::string>(seen.path);
      },
      // Settled once the worker has it (kept when it changed meanwhile), and
      // before the worker wakes to take it for its scan under the same lock.
      [&] { (void)book_.SettleIf(seen.path, seen.stamp); });
  if (!handed) return seen.nextDue;  // nothing settled, or the queue was stopped
  handedSinceTrim_.fetch_add(1, std::memory_order_relaxed);
  return seen.settled > 1 ? std::optional<std::uint64_t>(seen.now) : seen.nextDue;
}

std::optional<std::string> Tracker::chooseForTaker(const std::atomic<bool>& running) {
  if (!running.load()) return std::nullopt;
  const Look seen = look();
  if (seen.settled == 0) {
    if (!seen.nextDue && handedSinceTrim_.load(std::memory_order_relaxed) >= kTrimAfter) {
      // A backlog has drained and the worker is done with it: the maps'
      // nodes, the paths and every scan's buffers are free now, spread
      // over the threads' malloc arenas, which keep free memory for reuse
      // unless asked to give it back.
      handedSinceTrim_.store(0, std::memory_order_relaxed);
      (void)::malloc_trim(0);
    }
    return std::nullopt;
  }
  handedSinceTrim_.fetch_add(1, std::memory_order_relaxed);
  // The taker has it as soon as we return.
  (void)book_.SettleIf(seen.path, seen.stamp);
  return seen.path;
}

void Tracker::RunSettleLoop(const std::atomic<bool>& running) {
  using std::chrono::nanoseconds;
  // No pending path waits longer than this: its stamp is at most kSettleMs
  // old when a pass leaves it. The cap also keeps a wall clock that jumps
  // back from stretching the sleep.
  constexpr auto kMaxSleep = std::chrono::milliseconds(kSettleMs + 1);
  // While the loop runs, a worker that comes for its next file while files
  // have settled chooses for itself, without waking this thread; the loop
  // hands over only a file that settles while the worker waits.
  scanFile_.SetSource([this, &running] { return chooseForTaker(running); });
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
  scanFile_.SetSource({});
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
