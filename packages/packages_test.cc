/*
 * Checks the start order and the run-once rule through StartLog. The log belongs to the whole
 * process, so the first check needs a program in which nothing has called StartPackages yet.
 */
#include "packages/packages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/v2/regex.h"
#include "textutil/type_convert.h"

namespace vs::packages {
namespace {

TEST(StartPackages, StartsEveryPackageOnceInOrder) {
  EXPECT_TRUE(StartLog().empty());
  StartPackages();
  const std::vector<std::string> want = {"regex/common", "regex/v2/common", "scheduler",
                                         "regex",        "regex/v2",        "textutil"};
  EXPECT_EQ(StartLog(), want);
  StartPackages();
  EXPECT_EQ(StartLog(), want);

  // Each package is complete: the last one's state is there.
  EXPECT_EQ(textutil::VarType().size(), 62u);
  // The set comes back in character order: & is 0x26, < is 0x3C and > is 0x3E.
  EXPECT_EQ(regex::v2::Comp("[<>&]")->RE().pattern(), "[&<>]");
}

}  // namespace
}  // namespace vs::packages
