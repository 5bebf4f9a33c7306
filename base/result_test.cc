/*
 * Checks that a Result holds either a value or an error, and how messages are joined.
 */
#include "base/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vs {
namespace {

Result<int> Half(int n) {
  // Comparing with 0 also catches negative odd numbers, as -3 % 2 is -1.
  if (n % 2 != 0) return Fail(TextError("odd"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  const Result<int> ok = Half(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2);
  const Result<int> bad = Half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "odd");
}

TEST(Result, ErrnoErrorNamesContextAndReason) {
  const Error e = ErrnoError(ENOENT, "open /x");
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  const Status s = Fail(e);
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(Ok().has_value());
}

}  // namespace
}  // namespace vs
