/*
 * Checks the stage limits by a round trip through Set, Read and MakesProgress with made-up times,
 * and the steady clock against itself.
 */
#include "base/liveness.h"

#include <chrono>

#include "gtest/gtest.h"

namespace vs {
namespace {

// Must be a whole number of milliseconds: Set drops the rest, and the check that sinceNanos equals
// kT would then fail.
constexpr std::int64_t kT = 5'000'000'000'000;  // any steady time
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(Liveness, AStageIsProgressWithinItsBound) {
  const std::int64_t step = std::chrono::nanoseconds(kStepLimit).count();
  const std::int64_t scan = std::chrono::nanoseconds(kScanLimit).count();
  struct Case {
    const char* name;
    Stage stage;
    std::int64_t in;  // nanoseconds since the stage began
    bool want;
  };
  // A stage exactly at its bound still passes, as the comparison is <=.
  const Case cases[] = {
      {"waiting_for_work_a_day", Stage::kWaiting, 86'400 * kSecond, true},
      {"a_step_at_its_bound", Stage::kWorking, step, true},
      {"a_step_past_its_bound", Stage::kWorking, step + kSecond, false},
      // A scan may far outlast a step (the watchdog's whole interval, too).
      {"a_long_scan", Stage::kScanning, step * 10, true},
      {"a_scan_past_any_scan", Stage::kScanning, scan + kSecond, false},
      {"began_after_the_reading", Stage::kWorking, -kSecond, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageMark mark;
    mark.Set(c.stage, kT);
    EXPECT_EQ(mark.Read().stage, c.stage);
    EXPECT_EQ(mark.Read().sinceNanos, kT);
    EXPECT_EQ(MakesProgress(mark.Read(), kT + c.in), c.want);
  }
}

TEST(Liveness, SteadyNanosNeverGoesBack) {
  // Read in its own statement, because the evaluation order of two calls inside one EXPECT_LE is
  // not fixed.
  const std::int64_t a = SteadyNanos();
  EXPECT_LE(a, SteadyNanos());
  EXPECT_GT(a, 0);
}

}  // namespace
}  // namespace vs
