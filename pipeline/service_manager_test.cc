/*
 * Exercises the notification and watchdog wrappers through the environment variables they depend
 * on. EnvGuard objects hold the variables for one scope, and a receiver bound to a temporary
 * socket shows what was sent.
 */
#include "pipeline/service_manager.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "test_support/home_fixture.h"
#include "test_support/notify_receiver.h"
#include "test_support/test_util.h"

namespace vs::pipeline {
namespace {

using test_support::EnvGuard;
using test_support::NotifyReceiver;
using vs::TempDir;

TEST(NotifyServiceManager, SendsToTheSocketNamedByNotifySocket) {
  TempDir dir;
  NotifyReceiver manager(dir / "notify");
  ASSERT_TRUE(manager.ok());
  {
    const EnvGuard socket("NOTIFY_SOCKET", manager.path());
    EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=watching 6 folders").has_value());
  }
  EXPECT_EQ(manager.Messages(), std::vector<std::string>{"READY=1\nSTATUS=watching 6 folders"});
  {
    // Not started as Type=notify: nothing is sent, and that is no error.
    const EnvGuard none("NOTIFY_SOCKET", std::nullopt);
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1").has_value());
  }
  // The list keeps the first message, so a size still at 1 proves the second call added nothing.
  EXPECT_EQ(manager.Messages().size(), 1u);
  {
    // A named socket that does not exist is an error, unlike an unset variable.
    const EnvGuard gone("NOTIFY_SOCKET", dir / "no-manager-here");
    EXPECT_FALSE(NotifyServiceManager("STOPPING=1").has_value());
  }
}

TEST(WatchdogPetInterval, HalfOfWhatTheManagerAskedForThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> want;
  };
  // "60000000" microseconds is one minute, so the interval is 30 seconds. "soon" does not parse as
  // a number: sd_watchdog_enabled returns a negative error, which gives nullopt as well.
  const Case cases[] = {
      {"asked", "60000000", std::nullopt, std::chrono::microseconds(30'000'000)},
      {"asked_of_us_by_pid", "2000000", self, std::chrono::microseconds(1'000'000)},
      {"asked_of_another_process", "2000000", "1", std::nullopt},  // inherited from a watched parent
      {"not_asked", std::nullopt, std::nullopt, std::nullopt},
      {"garbage", "soon", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are guarded in each case, so values from the test's own environment cannot
    // decide the result.
    const EnvGuard usec("WATCHDOG_USEC", c.usec);
    const EnvGuard pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogPetInterval(), c.want);
  }
}

}  // namespace
}  // namespace vs::pipeline
