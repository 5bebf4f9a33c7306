#include "scan/file_times.h"

#include <chrono>
#include <vector>

#include "gtest/gtest.h"

namespace vs::scan {
namespace {

using std::chrono::milliseconds;

TEST(FileTimes, TypicalIsTheMedianOfTheLatest) {
  FileTimes times;
  EXPECT_EQ(times.Typical(), std::nullopt);
  // The first file waited for an engine to load; the rest go at the pause's pace.
  times.Add(milliseconds(7000));
  EXPECT_EQ(times.Typical(), milliseconds(7000));
  times.Add(milliseconds(260));
  times.Add(milliseconds(255));
  EXPECT_EQ(times.Typical(), milliseconds(260));
  // Once more than kKept came, the oldest are forgotten.
  for (std::size_t i = 0; i < FileTimes::kKept; ++i) times.Add(milliseconds(2000));
  EXPECT_EQ(times.Typical(), milliseconds(2000));
  EXPECT_EQ(times.Count(), 3 + FileTimes::kKept);
}

}  // namespace
}  // namespace vs::scan
