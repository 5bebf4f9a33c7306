/*
 * Pins the two-decimal rounding at its edges, from zero to the largest 64-bit count.
 */
#include "regex/common/common.h"

#include <gtest/gtest.h>

#include <string>

namespace vs::regex::common {
namespace {

TEST(FormatMemoryUsage, RoundsMegabytesToTwoDecimalsHalfAwayFromZero) {
  // Half a hundredth of a megabyte is 5242.88 bytes, so 5242 gives 0 and 5243 gives 0.01.
  // UINT64_MAX becomes 2^64 as a double, hence 2^44 megabytes.
  const struct {
    const char* name;
    std::uint64_t bytes;
    double want;
  } cases[] = {
      {"zero", 0, 0},
      {"just_below_a_half_hundredth", 5'242, 0},
      {"just_above_a_half_hundredth", 5'243, 0.01},
      {"one_megabyte", 1'048'576, 1},
      {"below_200", 209'709'957, 199.99},
      {"rounds_up_to_200", 209'709'958, 200},
      {"exact_half_goes_up", 131'072, 0.13},    // 0.125 MB
      {"exact_half_goes_up_again", 393'216, 0.38},  // 0.375 MB
      {"largest", UINT64_MAX, 17'592'186'044'416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(FormatMemoryUsage(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace vs::regex::common
