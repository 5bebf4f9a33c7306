#include "output/notice_queue.h"

#include <utility>

namespace vs::output {

NoticeQueue::NoticeQueue(Show show, std::size_t capacity, std::chrono::milliseconds closeBudget)
    : show_(std::move(show)), capacity_(capacity), closeBudget_(closeBudget) {}

NoticeQueue::~NoticeQueue() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    closeBy_ = std::chrono::steady_clock::now() + closeBudget_;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NoticeQueue::Push(std::vector<std::string> argv, bool droppable, const std::function<bool()>& admit) {
  {
    MutexLock lock(mu_);
    if (droppable && queue_.size() >= capacity_) return false;
    cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return queue_.size() < capacity_; });
    if (!admit()) return false;
    queue_.push_back(std::move(argv));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return true;
}

void NoticeQueue::Flush() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return queue_.empty() && !showing_; });
}

void NoticeQueue::run() {
  for (;;) {
    std::vector<std::string> argv;
    {
      MutexLock lock(mu_);
      cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return closing_ || !queue_.empty(); });
      // The service is stopping and the server is slow: what is left would
      // hold the exit up past the service manager's stop time-out.
      if (closing_ && std::chrono::steady_clock::now() > closeBy_) queue_.clear();
      if (queue_.empty()) {
        cv_.notify_all();  // a Flush may wait for the queue to empty
        return;
      }
      argv = std::move(queue_.front());
      queue_.pop_front();
      showing_ = true;
    }
    cv_.notify_all();  // room for a waiting Push
    show_(argv);
    {
      MutexLock lock(mu_);
      showing_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace vs::output
