// The hand-off queue between the settle loop and the scan worker. It holds no
// buffer: a put waits until a taker has the path. The empty text is the
// pipeline's stop request to the worker; Stop() additionally cancels every
// waiting and later put and take, so no shutdown can hang on a queue whose
// other side is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vs::daemon {

// Thread safety: safe; any number of putters and takers. Putters queue for
// the one slot; each put completes when a take has removed its own item.
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers `item` and waits until a Take has received it. Returns false,
  // without delivering it, when Stop() comes first.
  bool Put(std::string item);

  // Waits for the next offered item and returns it; returns nullopt once
  // Stop() has been called.
  std::optional<std::string> Take();

  // Makes every waiting and later Put return false and Take return nullopt.
  void Stop();

  // Returns whether an item is offered and not yet taken (lets tests see
  // that a putter is waiting).
  bool HasWaitingPut() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;        // signalled on every change below
  std::optional<std::string> slot_;   // guarded by mu_; the offered item
  std::uint64_t offered_ = 0;         // guarded by mu_; items ever offered
  std::uint64_t taken_ = 0;           // guarded by mu_; items ever taken
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace vs::daemon
