/*
 * Checks the stamped text at fixed times in fixed time zones, and the exit itself in a child
 * process, since Fatal would end the test program.
 */
#include "daemon/fatal.h"

#include <ctime>
#include <string>

#include "daemon/home_fixture.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

using testing::EnvGuard;

TEST(FatalLine, StartsWithTheLocalDateAndTime) {
  struct Case {
    const char* name;
    const char* tz;
    std::time_t now;
    const char* want;
  };
  // POSIX zone offsets count westward, so "XYZ-2" is two hours ahead: 1999/12/31 23:59:59 UTC
  // becomes 01:59:59 in the new year.
  const Case cases[] = {
      {"padded_fields", "UTC0", 981173106, "2001/02/03 04:05:06 oops"},
      {"local_not_utc", "XYZ-2", 946684799, "2000/01/01 01:59:59 oops"},  // UTC+2
      {"epoch", "UTC0", 0, "1970/01/01 00:00:00 oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The C library takes up a changed TZ at tzset, hence the call after each change.
    EnvGuard tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FatalLine("oops", c.now), c.want);
  }
  ::tzset();
  EXPECT_EQ(FatalLine("", 0).size(), std::string("1970/01/01 00:00:00 ").size());
}

constexpr char kStampRegex[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(FatalDeathTest, WritesOneStampedLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pattern caches may own threads
  EXPECT_EXIT(Fatal("boom"), ::testing::ExitedWithCode(1), std::string(kStampRegex) + "boom\n$");
}

}  // namespace
}  // namespace vs::daemon
