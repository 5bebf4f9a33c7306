// A flag that any thread raises cheaply and one thread waits for, with a
// deadline: how the status thread hears of changes without a wake-up for
// every file event of a burst.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "base/thread_annotations.h"

namespace vs::settle {

// Thread safety: safe; Raise from any number of threads, WaitUntil from one.
class ChangeSignal {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Marks a change; wakes the waiter only when the flag was not yet raised,
  // so a burst of changes costs one wake-up.
  void Raise() VS_EXCLUDES(mu_) {
    if (raised_.exchange(true)) return;
    // Taking the lock orders the flag before the waiter's next look, so the
    // notification cannot fall between its look and its wait.
    { MutexLock lock(mu_); }
    cv_.notify_all();
  }

  // Waits until the flag is raised, Interrupt() or `deadline` (none: no
  // time limit); lowers the flag and returns whether it was raised.
  bool WaitUntil(std::optional<Time> deadline) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto ready = [&]() VS_REQUIRES(mu_) { return raised_.load() || interrupted_; };
    if (deadline) {
      cv_.wait_until(mu_, *deadline, ready);
    } else {
      cv_.wait(mu_, ready);
    }
    return raised_.exchange(false);
  }

  // Makes the waiting and every later WaitUntil return at once.
  void Interrupt() VS_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> raised_{false};  // read and cleared also under mu_; one word, no data on it
  Mutex mu_;
  std::condition_variable_any cv_;  // waits on mu_
  bool interrupted_ VS_GUARDED_BY(mu_) = false;
};

}  // namespace vs::settle
