#include "regex/common/type_conv.h"

#include <gtest/gtest.h>

namespace vs::regex::common {
namespace {

TEST(TypeConvRegistry, IsTheSharedTableEntryForEntry) {
  StartPackage();
  const v2::common::Registry& r = internal::varType();
  EXPECT_EQ(r, v2::common::NewRegistry());
  EXPECT_EQ(r.size(), 62u);
  EXPECT_EQ(r.At("byteArray"), r.At("[]byte"));
  // Later starts keep the registry that was built first.
  StartPackage();
  EXPECT_EQ(&internal::varType(), &r);
}

}  // namespace
}  // namespace vs::regex::common
