// What each of the service's loops is doing and since when, and whether that
// still looks like progress; the systemd watchdog is petted only while it
// does. A loop waiting for work may wait as long as it likes, a step of its
// own has a time bound, and a scan has a far longer one: clamscan gives up a
// file after its own scan-time limit and a resident engine's reply wait is
// bounded. So a long scan keeps the pets coming, while a loop stuck anywhere
// past its bound (a deadlock, a wait that lost its wake-up) stops them, and
// systemd restarts the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vs {

enum class Stage : std::uint8_t {
  kWaiting,   // for work that others bring: no bound
  kWorking,   // a step of the loop's own: at most kStepLimit
  kScanning,  // an engine judging one file: at most kScanLimit
};

// Far beyond any step's real length (a settle pass, a report, the pause).
inline constexpr std::chrono::seconds kStepLimit{60};
// Far beyond any scan's: a database load (under a minute even for the full
// signature set), clamscan's 2-minute scan-time limit per file, a resident
// engine's 3-minute reply wait.
inline constexpr std::chrono::minutes kScanLimit{30};

// Returns CLOCK_MONOTONIC in nanoseconds: a wall clock set forward must not
// make every step look stuck.
std::int64_t SteadyNanos();

// Thread safety: safe. Set comes from the loop's own thread, Read from any.
// The stage and its start share one atomic word, so a reader never pairs a
// stage with the start of another.
class StageMark {
 public:
  struct Reading {
    Stage stage = Stage::kWaiting;
    std::int64_t sinceNanos = 0;  // steady clock; whole milliseconds
  };

  // Records that the loop entered `stage` at `nowNanos`.
  void Set(Stage stage, std::int64_t nowNanos = SteadyNanos());
  // Returns the stage and when it began.
  Reading Read() const;

 private:
  // sinceMillis << 2 | stage. One word with no data hanging off it, so the
  // default ordering is more than enough.
  std::atomic<std::uint64_t> word_{0};
};

// Returns whether a loop that is in `reading` at `nowNanos` is still making
// progress: waiting, or inside its stage's bound. A start later than
// `nowNanos` (a reading racing the clock) counts as progress.
bool MakesProgress(StageMark::Reading reading, std::int64_t nowNanos);

}  // namespace vs
