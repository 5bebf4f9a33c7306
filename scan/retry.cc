/*
 * Turns failed scans into timed entries that one background thread hands back through a callback.
 * Failed adds an entry under the mutex and signals; the thread sleeps until the earliest is due,
 * removes it and calls back unlocked. Counts outlive the entries, so a file that fails again takes
 * the next delay, until Done erases its count.
 */
#include "scan/retry.h"


namespace vs::scan {

Retrier::Retrier(std::vector<std::chrono::milliseconds> delays,
                 std::function<void(const std::string&)> requeue, std::chrono::milliseconds owedDelay)
    : delays_(std::move(delays)), requeue_(std::move(requeue)), owedDelay_(owedDelay) {}

Retrier::~Retrier() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RetryPlan Retrier::Failed(const std::string& path) {
  RetryPlan plan;
  plan.of = requeue_ ? delays_.size() : 0;  // without a way back, none is promised
  {
    MutexLock lock(mu_);
    std::size_t& count = failures_[path];
    // The count is erased, so a later failure starts again at attempt 1.
    if (!requeue_ || (count >= delays_.size() && owedDelay_.count() <= 0)) {
      failures_.erase(path);
      plan.givenUp = true;
      return plan;
    }
    if (count >= delays_.size()) {
      plan.givenUp = true;
      plan.owed = true;
      plan.delay = owedDelay_;
      plan.attempt = ++count;
    } else {
      // Read before the increment: with delays of 5, 30 and 120 s, the third failure finds count
      // 2, waits 120 s and is attempt 3.
      plan.delay = delays_[count];
      plan.attempt = ++count;
    }
    due_.emplace(std::chrono::steady_clock::now() + plan.delay, path);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return plan;
}

void Retrier::Done(const std::string& path) {
  MutexLock lock(mu_);
  // A retry already in due_ stays there and still fires.
  failures_.erase(path);
}

std::size_t Retrier::Pending() const {
  MutexLock lock(mu_);
  return due_.size();
}

std::set<std::string> Retrier::Waiting() const {
  MutexLock lock(mu_);
  std::set<std::string> paths;
  for (const auto& [when, path] : due_) paths.insert(path);
  return paths;
}

void Retrier::run() {
  for (;;) {
    std::string path;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if (due_.empty()) {
          cv_.wait(mu_);  // nothing pending: sleep until a retry or the end
          continue;
        }
        const auto first = due_.begin();
        if (first->first > std::chrono::steady_clock::now()) {
          // A new retry or a stop ends this wait early, so the loop looks at the front again.
          cv_.wait_until(mu_, first->first);
          continue;
        }
        path = first->second;
        due_.erase(first);
        break;
      }
    }
    requeue_(path);  // outside the lock: it takes the change tracker's locks
  }
}

}  // namespace vs::scan
