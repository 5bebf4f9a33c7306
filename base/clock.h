// The one seam through which time-dependent code reads the wall clock, so that
// tests can set the time instead of waiting for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vs {

// A source of wall-clock time: Unix time in nanoseconds.
// Thread safety: safe; implementations may be read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Returns nanoseconds since 1970-01-01 UTC.
  virtual std::int64_t NowNanos() const = 0;
  // Returns whole milliseconds since 1970-01-01 UTC.
  std::int64_t NowMillis() const { return NowNanos() / 1'000'000; }
};

// Returns the process-wide real wall clock (CLOCK_REALTIME).
const Clock& WallClock();

// Returns the wall clock in nanoseconds (the clock of file ctimes), read
// directly rather than through a Clock: for catching up on files by ctime.
std::int64_t WallNanos();

// Files whose ctime is this much older than a point in time are still
// caught up from it: ctime lags the precise clock, and an event may still
// wait in the kernel's queue when the point is taken.
inline constexpr std::int64_t kQuietMarginNanos = 2'000'000'000;

// Returns the clock's time as a stamp: whole milliseconds since 1970-01-01
// UTC, the unit of the change book's and the notices' time stamps.
inline std::uint64_t StampNow(const Clock& clock) {
  return static_cast<std::uint64_t>(clock.NowMillis());
}

// Returns the wall clock as a shared reference, for holders that keep their
// clock for as long as they live (it is never destroyed).
std::shared_ptr<const Clock> SharedWallClock();

// A clock that moves only when told to; for tests.
// Thread safety: safe; the time is one atomic, read and written with
// sequential consistency so a test's Set is seen by every later reader.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startNanos = 0) : now_(startNanos) {}
  std::int64_t NowNanos() const override { return now_.load(); }
  void SetNanos(std::int64_t t) { now_.store(t); }
  void SetMillis(std::int64_t ms) { now_.store(ms * 1'000'000); }
  void AdvanceNanos(std::int64_t d) { now_.fetch_add(d); }
  void AdvanceMillis(std::int64_t ms) { now_.fetch_add(ms * 1'000'000); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace vs
