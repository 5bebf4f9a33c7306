/*
 * Runs the retrier with its real thread and clock, recording in the fixture each path it hands
 * back. Tests wait on that record rather than on a fixed sleep. The fixture outlives each Retrier,
 * whose destructor joins the thread, so the callback never touches a destroyed vector.
 */
#include "scan/retry.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::scan {
namespace {

using namespace std::chrono_literals;
using vs::WaitUntil;

class RetryTest : public ::testing::Test {
 protected:
  std::vector<std::string> Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  std::function<void(const std::string&)> Recorder() {
    return [this](const std::string& path) {
      std::lock_guard lock(mu_);
      fired_.push_back(path);
    };
  }

  // Taken by both the test's thread and the retrier's.
  std::mutex mu_;
  std::vector<std::string> fired_;
};

TEST_F(RetryTest, DelaysGrowAndTheCountIsBounded) {
  Retrier retrier({1ms, 20ms}, Recorder());
  const RetryPlan first = retrier.Failed("/a");
  EXPECT_FALSE(first.givenUp);
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_EQ(first.of, 2u);
  EXPECT_EQ(first.delay, 1ms);
  ASSERT_TRUE(WaitUntil([&] { return Fired().size() == 1; }));
  const RetryPlan second = retrier.Failed("/a");
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(second.delay, 20ms);
  ASSERT_TRUE(WaitUntil([&] { return Fired().size() == 2; }));
  // Both delays are used and there is no owed delay, so the third failure schedules nothing.
  EXPECT_TRUE(retrier.Failed("/a").givenUp);
  EXPECT_EQ(retrier.Pending(), 0u);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"/a", "/a"}));
}

TEST_F(RetryTest, DoneStartsTheCountAgainAndPathsAreCountedApart) {
  Retrier retrier({1ms, 1ms}, Recorder());
  (void)retrier.Failed("/a");
  (void)retrier.Failed("/b");
  retrier.Done("/a");
  EXPECT_EQ(retrier.Failed("/a").attempt, 1u);
  EXPECT_EQ(retrier.Failed("/b").attempt, 2u);
  // Four failures give four retries: Done resets the count of /a but does not cancel its first
  // retry.
  ASSERT_TRUE(WaitUntil([&] { return Fired().size() == 4; }));
}

TEST_F(RetryTest, PendingRetriesAreDroppedAtTheEnd) {
  {
    Retrier retrier({1h}, Recorder());
    (void)retrier.Failed("/a");
    EXPECT_EQ(retrier.Pending(), 1u);
  }  // must not wait an hour
  EXPECT_TRUE(Fired().empty());
}

TEST_F(RetryTest, WithoutDelaysOrRequeueEveryFailureIsGivenUp) {
  EXPECT_TRUE(Retrier({}, Recorder()).Failed("/a").givenUp);
  // With an empty callback the file is given up although a delay is left.
  EXPECT_TRUE(Retrier({1ms}, {}).Failed("/a").givenUp);
}

}  // namespace
}  // namespace vs::scan
