#include "settle/handoff.h"

#include <utility>

namespace vs::settle {

bool Handoff::Put(std::string item, const std::function<void()>& received) {
  return Offer([&item]() -> std::optional<std::string> { return std::move(item); }, received);
}

bool Handoff::Offer(const Chooser& choose, const std::function<void()>& received) {
  bool handed = false;  // to a Take that was waiting
  {
    MutexLock lock(mu_);
    putters_.Wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || !slot_.has_value(); });
    if (stopped_) return false;
    slot_ = choose();
    if (!slot_.has_value()) return false;
    const std::uint64_t ticket = ++offered_;
    handed_ = waitingTakers_ > 0;
    handed = handed_;
    if (!handed) {
      // Nobody waits yet: the next Take finds the item and wakes us.
      putters_.Wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || taken_ >= ticket; });
      if (taken_ < ticket) {
        // Stopped before anyone took it: the slot still holds our item,
        // because only a take empties an occupied slot.
        slot_.reset();
        return false;
      }
    }
  }
  if (received) received();
  // A waiting taker is woken only now, after the lock and after `received`:
  // it wakes to nothing it would have to wait for.
  if (handed) takers_.NotifyOne();
  return true;
}

std::optional<std::string> Handoff::Take() {
  bool first = false;  // nothing is offered: the settle loop may wait for a taker
  {
    MutexLock lock(mu_);
    if (stopped_) return std::nullopt;
    if (!slot_.has_value()) {
      if (source_) {
        if (std::optional<std::string> chosen = source_()) return chosen;
      }
      first = true;
    }
    // Counted from here, so that a put before our wait below hands to us.
    ++waitingTakers_;
  }
  if (first) ready_.NotifyAll();
  std::optional<std::string> item;
  {
    MutexLock lock(mu_);
    takers_.Wait(mu_, [&]() VS_REQUIRES(mu_) { return stopped_ || slot_.has_value(); });
    --waitingTakers_;
    // A stop cancels an item whose putter still waits, not one handed over.
    if (!slot_.has_value() || (stopped_ && !handed_)) return std::nullopt;
    item = std::move(*slot_);
    slot_.reset();
    handed_ = false;
    ++taken_;
  }
  // The putter of an item that came before us waits for this take, and
  // further putters for the slot; with none, this is no system call.
  putters_.NotifyAll();
  return item;
}

void Handoff::SetSource(Chooser source) {
  Chooser old;  // destroyed after the lock is released
  MutexLock lock(mu_);
  old = std::exchange(source_, std::move(source));
}

void Handoff::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  takers_.NotifyAll();
  putters_.NotifyAll();
  ready_.NotifyAll();
}

bool Handoff::WaitForTaker(const std::atomic<bool>& running) {
  MutexLock lock(mu_);
  ready_.Wait(mu_, [&]() VS_REQUIRES(mu_) {
    return stopped_ || !running.load() || (waitingTakers_ > 0 && !slot_.has_value());
  });
  return !stopped_ && running.load();
}

void Handoff::Nudge() {
  // Taking the lock orders the caller's change of `running` before the
  // waiter's next look, so the notification cannot be lost.
  { MutexLock lock(mu_); }
  ready_.NotifyAll();
}

bool Handoff::HasWaitingPut() const {
  MutexLock lock(mu_);
  return slot_.has_value();
}

}  // namespace vs::settle
