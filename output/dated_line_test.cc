/*
 * Checks the dated line twice: its shape as it reaches standard error, caught through a pipe, and
 * its exact text for fixed times under a fixed TZ.
 */
#include "output/dated_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/home_fixture.h"

namespace vs::output {
namespace {

using test_support::EnvGuard;

// Runs `print` with standard error sent into a pipe, and returns what it wrote.
template <class F>
std::string CaptureStderr(F print) {
  // Nothing reads the pipe until `print` has returned, so its output must fit the pipe's buffer or
  // the write would block.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  print();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Reading ends at end of file, which comes only because both write ends, fds[1] and its copy on
  // standard error, are closed by now.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return text;
}

TEST(PrintDatedLine, WritesOneDatedLineToStandardError) {
  const std::string got = CaptureStderr([] { PrintDatedLine("no D-Bus session bus"); });
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no D-Bus session bus\n"));
}

TEST(DatedLine, StartsWithTheLocalDateAndTime) {
  struct Case {
    const char* name;
    const char* tz;
    std::time_t now;
    const char* want;
  };
  // POSIX TZ signs run backwards: "XYZ-2" is two hours ahead of UTC, so 1999/12/31 23:59:59 UTC
  // becomes 01:59:59 in the next year.
  const Case cases[] = {
      {"padded_fields", "UTC0", 981173106, "2001/02/03 04:05:06 oops"},
      {"local_not_utc", "XYZ-2", 946684799, "2000/01/01 01:59:59 oops"},  // UTC+2
      {"epoch", "UTC0", 0, "1970/01/01 00:00:00 oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(DatedLine("oops", c.now), c.want);
  }
  ::tzset();
  EXPECT_EQ(DatedLine("", 0).size(), std::string("1970/01/01 00:00:00 ").size());
}

}  // namespace
}  // namespace vs::output
