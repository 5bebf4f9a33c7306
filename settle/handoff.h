// The hand-off queue between the settle loop and the scan worker. It holds no
// buffer: a put waits until a taker has the path. The empty text is the
// pipeline's stop request to the worker; Stop() additionally cancels every
// waiting and later put and take, so no shutdown can hang on a queue whose
// other side is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/thread_annotations.h"

namespace vs::settle {

// Thread safety: safe; any number of putters and takers. Putters queue for
// the one slot; each put completes when a take has removed its own item.
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers `item` and waits until a Take has received it. Returns false,
  // without delivering it, when Stop() comes first.
  bool Put(std::string item) VS_EXCLUDES(mu_);

  // Waits for the next offered item and returns it; returns nullopt once
  // Stop() has been called.
  std::optional<std::string> Take() VS_EXCLUDES(mu_);

  // Makes every waiting and later Put return false and Take return nullopt.
  void Stop() VS_EXCLUDES(mu_);

  // Waits until a Take is waiting and no item is offered, so that the item
  // put next is chosen when the taker is ready for it. Returns true then;
  // returns false once Stop() was called or `running` is false (read at the
  // call and after every Nudge()).
  bool WaitForTaker(const std::atomic<bool>& running) VS_EXCLUDES(mu_);

  // Makes a waiting WaitForTaker read its `running` again.
  void Nudge() VS_EXCLUDES(mu_);

  // Returns whether an item is offered and not yet taken (lets tests see
  // that a putter is waiting).
  bool HasWaitingPut() const VS_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;                       // signalled on every change below
  std::optional<std::string> slot_ VS_GUARDED_BY(mu_);  // the offered item
  std::uint64_t offered_ VS_GUARDED_BY(mu_) = 0;        // items ever offered
  std::uint64_t taken_ VS_GUARDED_BY(mu_) = 0;          // items ever taken
  std::size_t waitingTakers_ VS_GUARDED_BY(mu_) = 0;    // Takes waiting for an item
  bool stopped_ VS_GUARDED_BY(mu_) = false;
};

}  // namespace vs::settle
