// Shows desktop notices one after another on a thread of its own, in the
// order they were queued, so that no sender waits for notify-send (15-35 ms
// a notice, and up to its wait limit when the notification server is slow).
// The queue is bounded: a notice that may be dropped (the rate-limited start
// and safe notices) is refused while it is full; one that must be shown (the
// warnings and failures) waits for room instead, which only a notification
// server that stopped answering can bring about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vs::output {

inline constexpr std::size_t kNoticeQueueCapacity = 32;

// Thread safety: safe. `show` runs on the queue's thread only, never with
// the queue's lock held.
class NoticeQueue {
 public:
  using Show = std::function<void(const std::vector<std::string>& argv)>;

  // `show` runs one notice's command and returns once it has ended. Notices
  // still queued when the queue is destroyed get `closeBudget` in all.
  explicit NoticeQueue(Show show, std::size_t capacity = kNoticeQueueCapacity,
                       std::chrono::milliseconds closeBudget = std::chrono::seconds(5));
  ~NoticeQueue();  // shows what is queued within the close budget, then joins
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // Queues `argv` if `admit` says so, and returns its answer. `admit` runs
  // under the queue's lock, once there is room, so notices are shown in the
  // order they were admitted. While the queue is full, a `droppable` notice
  // is refused at once (false, without asking `admit`); any other waits.
  bool Push(std::vector<std::string> argv, bool droppable, const std::function<bool()>& admit)
      VS_EXCLUDES(mu_);

  // Waits until every notice queued so far has been shown.
  void Flush() VS_EXCLUDES(mu_);

 private:
  void run() VS_EXCLUDES(mu_);

  const Show show_;
  const std::size_t capacity_;
  const std::chrono::milliseconds closeBudget_;
  Mutex mu_;
  std::condition_variable_any cv_;  // waits on mu_; signalled on every change below
  std::deque<std::vector<std::string>> queue_ VS_GUARDED_BY(mu_);
  bool showing_ VS_GUARDED_BY(mu_) = false;  // a notice is out of the queue, being shown
  bool closing_ VS_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point closeBy_ VS_GUARDED_BY(mu_);
  std::thread thread_;  // started by the first Push; joined by the destructor
};

}  // namespace vs::output
