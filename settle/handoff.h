// The hand-off queue between the settle loop and the scan worker. It holds no
// buffer: a put waits until a taker has the path. The empty text is the
// pipeline's stop request to the worker; Stop() additionally cancels every
// waiting and later put and take, so no shutdown can hang on a queue whose
// other side is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/thread_annotations.h"

namespace vs::settle {

// A taker that comes while nothing is offered first asks the queue's source
// (the settle loop's choice, run on the taker's own thread): a backlog is
// taken file by file without waking anyone. Only when the source has nothing
// does the taker wait; a put that then comes hands its item to it at once
// and returns, waking it once. Every wake goes to the one kind of waiter it
// is for (a condition variable each), after the lock is released.
//
// Thread safety: safe; any number of putters and takers. Putters queue for
// the one slot; each put completes when a take has received its own item (a
// waiting taker receives it the moment it is put). The source runs under the
// queue's lock, one call at a time, as does the choice of an Offer.
class Handoff {
 public:
  // Returns the item to hand over now, if any; see SetSource and Offer.
  using Chooser = std::function<std::optional<std::string>()>;

  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers `item` and returns once a Take has received it: at once when a
  // Take was waiting, else when the next Take comes. Returns false, without
  // delivering it, when Stop() comes first. `received`, when set, runs on
  // the putter's thread once the item is received and before Put returns;
  // for a Take that was waiting, before that taker is woken, so the taker
  // never finds state that `received` changes still being changed.
  bool Put(std::string item, const std::function<void()>& received = {}) VS_EXCLUDES(mu_);

  // Like Put, for the item `choose` returns once the slot is free; `choose`
  // runs under the queue's lock, so no source chooses in between. Returns
  // false, offering nothing, also when `choose` returns nothing.
  bool Offer(const Chooser& choose, const std::function<void()>& received = {}) VS_EXCLUDES(mu_);

  // Returns the offered item if there is one, else what the source returns,
  // else waits for the next offered item. Returns nullopt once Stop() has
  // been called, unless an item was handed to it before.
  std::optional<std::string> Take() VS_EXCLUDES(mu_);

  // Makes `source` the queue's source (an empty function: none). It is
  // called under the queue's lock, on the taker's thread, and must not use
  // the queue; it hands over what it returns (the item counts as taken).
  void SetSource(Chooser source) VS_EXCLUDES(mu_);

  // Makes every waiting and later Put return false and Take return nullopt.
  void Stop() VS_EXCLUDES(mu_);

  // Waits until a Take is waiting and no item is offered, so that the item
  // put next is chosen when the taker is ready for it. Returns true then;
  // returns false once Stop() was called or `running` is false (read at the
  // call and after every Nudge()).
  bool WaitForTaker(const std::atomic<bool>& running) VS_EXCLUDES(mu_);

  // Makes a waiting WaitForTaker read its `running` again.
  void Nudge() VS_EXCLUDES(mu_);

  // Returns whether an item is offered and its taker has not yet returned
  // with it (lets tests see that a putter is waiting, and the pipeline that
  // a file is on its way to the worker).
  bool HasWaitingPut() const VS_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar takers_;   // Take: an item is there, or a stop
  CondVar putters_;  // Put: the slot is free or its item taken, or a stop
  CondVar ready_;    // WaitForTaker: a Take waits, a Nudge, or a stop
  std::optional<std::string> slot_ VS_GUARDED_BY(mu_);  // the offered item
  // The item in the slot was put while a Take waited: it is that taker's
  // (whichever waiting Take wakes first), also after a Stop, and its Put
  // has returned already.
  bool handed_ VS_GUARDED_BY(mu_) = false;
  Chooser source_ VS_GUARDED_BY(mu_);
  std::uint64_t offered_ VS_GUARDED_BY(mu_) = 0;      // items ever offered
  std::uint64_t taken_ VS_GUARDED_BY(mu_) = 0;        // items ever taken
  std::size_t waitingTakers_ VS_GUARDED_BY(mu_) = 0;  // Takes waiting for an item
  bool stopped_ VS_GUARDED_BY(mu_) = false;
};

}  // namespace vs::settle
