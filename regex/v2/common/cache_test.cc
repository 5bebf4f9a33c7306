/*
 * Checks CacheMap on one thread with a clock moved by hand, so ages are exact to the nanosecond
 * and no test waits in real time. The fixture gives each of its tests a new clock and an empty
 * map, and the checks read the outcome through Get, LastUse and Size. One test outside it builds
 * the map through NewCache on the default clock.
 */
#include "regex/v2/common/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vs::regex::v2::common {
namespace {

using namespace std::chrono_literals;

class CacheMapTest : public ::testing::Test {
 protected:
  // Declared before cache_, which keeps a reference to it and so must be built after it and
  // destroyed first.
  ManualClock clock_{1'000'000'000'000};
  CacheMap<std::string> cache_{clock_};
};

TEST_F(CacheMapTest, MissIsEmptyAndNotRecorded) {
  EXPECT_EQ(cache_.Get("never"), "");
  EXPECT_FALSE(cache_.LastUse("never").has_value());
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(CacheMapTest, SetReplacesTheValue) {
  cache_.Set("k", "v");
  EXPECT_EQ(cache_.Get("k"), "v");
  cache_.Set("k", "w");
  EXPECT_EQ(cache_.Get("k"), "w");
  EXPECT_EQ(cache_.Size(), 1u);
}

TEST_F(CacheMapTest, GetHitRenewsLastUse) {
  cache_.Set("k", "v");
  const std::int64_t stored = *cache_.LastUse("k");
  clock_.AdvanceNanos(std::chrono::nanoseconds(5min).count());
  (void)cache_.Get("k");
  EXPECT_EQ(*cache_.LastUse("k"), stored + std::chrono::nanoseconds(5min).count());
}

TEST_F(CacheMapTest, KeyReadEveryFewMinutesNeverAgesOut) {
  cache_.Set("hot", "v");
  cache_.Set("cold", "v");
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceNanos(std::chrono::nanoseconds(4min).count());
    EXPECT_EQ(cache_.Get("hot"), "v");
    // At each purge "hot" has age 0, while "cold" goes in the third round, when its 12 minutes
    // exceed the 10 allowed.
    cache_.DelOld(10min);
  }
  EXPECT_TRUE(cache_.LastUse("hot").has_value());
  EXPECT_FALSE(cache_.LastUse("cold").has_value());
}

TEST_F(CacheMapTest, DelOldByAge) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool stays;
  };
  const Case cases[] = {
      {"older", 61s, false},
      {"younger", 30s, true},
      {"exactly_the_limit", 1min, true},
      {"one_nanosecond_over", 1min + 1ns, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = clock_.NowNanos();
    cache_.Set("k", "v");
    clock_.AdvanceNanos(c.age.count());
    cache_.DelOld(1min);
    // LastUse reads the time map and Get the value map, so a key erased from just one would show
    // here.
    EXPECT_EQ(cache_.LastUse("k").has_value(), c.stays);
    EXPECT_EQ(cache_.Get("k"), c.stays ? "v" : "");
    cache_.DelOld(0ns);
    clock_.SetNanos(start);
  }
}

TEST_F(CacheMapTest, DelOldZeroEmptiesEverything) {
  cache_.Set("a", "1");
  cache_.Set("b", "2");
  cache_.DelOld(0ns);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(cache_.Get("a"), "");
  EXPECT_EQ(cache_.Get("b"), "");
}

TEST(NewCache, StartsEmptyWithANullValue) {
  auto handles = NewCache<std::shared_ptr<const int>>();
  EXPECT_EQ(handles->Get("x"), nullptr);
  EXPECT_EQ(handles->Size(), 0u);
}

}  // namespace
}  // namespace vs::regex::v2::common
