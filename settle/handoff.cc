#include "settle/handoff.h"

#include <utility>

namespace vs::settle {

bool Handoff::Put(std::string item) {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || !slot_.has_value(); });
  if (stopped_) return false;
  slot_ = std::move(item);
  const std::uint64_t ticket = ++offered_;
  cv_.notify_all();
  cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || taken_ >= ticket; });
  if (taken_ >= ticket) return true;
  // Stopped before anyone took it: the slot still holds our item, because
  // only a take empties an occupied slot.
  slot_.reset();
  return false;
}

std::optional<std::string> Handoff::Take() {
  MutexLock lock(mu_);
  ++waitingTakers_;
  cv_.notify_all();  // a WaitForTaker may be waiting for us
  cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || slot_.has_value(); });
  --waitingTakers_;
  if (stopped_) return std::nullopt;
  std::string item = std::move(*slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return item;
}

void Handoff::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Handoff::WaitForTaker(const std::atomic<bool>& running) {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&]() VS_REQUIRES(mu_) {
    return stopped_ || !running.load() || (waitingTakers_ > 0 && !slot_.has_value());
  });
  return !stopped_ && running.load();
}

void Handoff::Nudge() {
  // Taking the lock orders the caller's change of `running` before the
  // waiter's next look, so the notification cannot be lost.
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

bool Handoff::HasWaitingPut() const {
  MutexLock lock(mu_);
  return slot_.has_value();
}

}  // namespace vs::settle
