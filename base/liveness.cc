/*
 * Packs a loop's stage and start time into one 64-bit word, unpacks them again, and compares the
 * stage's age with its limit.
 */
#include "base/liveness.h"

#include <time.h>

namespace vs {

std::int64_t SteadyNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void StageMark::Set(Stage stage, std::int64_t nowNanos) {
  const auto millis = static_cast<std::uint64_t>(nowNanos / 1'000'000);
  // The low two bits hold the stage, so kScanning (2) entered at 5,000 ms is stored as 5000 * 4 +
  // 2 = 20002.
  word_.store(millis << 2 | static_cast<std::uint64_t>(stage));
}

StageMark::Reading StageMark::Read() const {
  const std::uint64_t word = word_.load();
  return {.stage = static_cast<Stage>(word & 3), .sinceNanos = static_cast<std::int64_t>(word >> 2) * 1'000'000};
}

bool MakesProgress(StageMark::Reading reading, std::int64_t nowNanos) {
  const std::chrono::nanoseconds in(nowNanos - reading.sinceNanos);
  switch (reading.stage) {
    case Stage::kWaiting: return true;
    case Stage::kWorking: return in <= kStepLimit;
    case Stage::kScanning: break;
  }
  return in <= kScanLimit;
}

}  // namespace vs
