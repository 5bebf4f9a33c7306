// Several threads using one CacheMap while another purges it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "regex/v2/common/cache.h"

namespace vs::regex::v2::common {
namespace {

using namespace std::chrono_literals;

// Four users share a clock and 17 keys; each key's value is the key itself, so a mixed-up entry
// shows at once.
TEST(CacheMapConcurrent, UsersAndPurgerKeepTheInvariants) {
  ManualClock clock(1);
  CacheMap<std::string> cache(clock);
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The shift by t has threads meet on the same keys out of step.
        const std::string key = "k" + std::to_string((i + t) % 17);
        if (i % 3 == 0) {
          cache.Set(key, key);
        } else {
          const std::string got = cache.Get(key);
          // A key holds its own value or, once purged, nothing.
          if (!got.empty()) {
            EXPECT_EQ(got, key);
          }
        }
        clock.AdvanceNanos(1000);
      }
    });
  }
  std::thread purger([&] {
    while (!done.load()) {
      cache.DelOld(50us);
      cache.DelOld(0ns);
      std::this_thread::yield();
    }
  });
  for (std::thread& u : users) u.join();
  // Set only once the users have joined, so the purger runs on beside them; joining it before this
  // store would wait forever.
  done.store(true);
  purger.join();
  EXPECT_LE(cache.Size(), 17u);
}

}  // namespace
}  // namespace vs::regex::v2::common
