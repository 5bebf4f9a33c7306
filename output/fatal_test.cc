/*
 * Runs Fatal in a child process, since it never returns, and checks the exit status and the whole
 * standard error output.
 */
#include "output/fatal.h"

#include <string>

#include "gtest/gtest.h"

namespace vs::output {
namespace {

constexpr char kStampRegex[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(FatalDeathTest, WritesOneStampedLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pattern caches may own threads
  EXPECT_EXIT(Fatal("boom"), ::testing::ExitedWithCode(1), std::string(kStampRegex) + "boom\n$");
}

}  // namespace
}  // namespace vs::output
