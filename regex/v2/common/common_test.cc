#include "regex/v2/common/common.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vs::regex::v2::common {
namespace {

TEST(FreeMegabytes, RoundsToTwoDecimalsHalfAwayFromZero) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t units;
    std::uint64_t unitBytes;
    double want;
  };
  // Eighths of a MiB are exact in binary, so x.125 and x.375 are true halves
  // of a hundredth.
  const Case cases[] = {
      {"nothing", 0, 1, 0},
      {"one_mib", kMiB, 1, 1},
      {"units_multiply", 256, 4096, 1},
      {"half_rounds_up", kMiB / 8, 1, 0.13},
      {"half_rounds_up_again", kMiB + 3 * kMiB / 8, 1, 1.38},
      {"just_below_half", kMiB / 8 - 100, 1, 0.12},
      {"ten_mib", 10 * kMiB, 1, 10},
      {"large", std::uint64_t{64} * 1024 * kMiB, 1, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(FreeMegabytes(c.units, c.unitBytes), c.want);
  }
}

TEST(SysFreeMemory, ReadsTheKernel) {
  const double mb = SysFreeMemory();
  EXPECT_GT(mb, 0);
  EXPECT_DOUBLE_EQ(mb, std::round(mb * 100) / 100);
}

}  // namespace
}  // namespace vs::regex::v2::common
