#include "base/free_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vs {
namespace {

TEST(FreeMemoryBytes, AgreesWithMemFree) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (meminfo >> key >> kb && key != "MemFree:") meminfo.ignore(64, '\n');
  ASSERT_EQ(key, "MemFree:");
  // Memory moves between the two readings; a quarter of it is a wide margin.
  const double got = static_cast<double>(FreeMemoryBytes());
  const double want = static_cast<double>(kb) * 1024;
  EXPECT_GT(got, 0);
  EXPECT_NEAR(got, want, want / 4 + 64.0 * 1024 * 1024);
}

}  // namespace
}  // namespace vs
