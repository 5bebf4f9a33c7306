/*
 * Checks the dated line by catching what reaches the real standard error descriptor.
 */
#include "daemon/dated_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

// Runs `print` with standard error sent into a pipe, and returns what it wrote.
template <class F>
std::string CaptureStderr(F print) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  // Nothing reads the pipe yet, so the output must fit its buffer or print would block.
  print();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Both write ends are closed by now, so read returns 0 at the end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return text;
}

TEST(PrintDatedLine, WritesOneDatedLineToStandardError) {
  const std::string got = CaptureStderr([] { PrintDatedLine("no D-Bus session bus"); });
  // The expression must match the whole text, so a second line would fail.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no D-Bus session bus\n"));
}

}  // namespace
}  // namespace vs::daemon
