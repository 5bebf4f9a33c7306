#include "base/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace vs {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOverOnRelease) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));  // closed by the last owner alone
  UniqueFd d(fds[1]);
  const int released = d.Release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(RetryOnEintr, CallsAgainOnlyWhileInterrupted) {
  int calls = 0;
  const int got = RetryOnEintr([&] {
    ++calls;
    errno = calls < 3 ? EINTR : EBADF;
    return -1;
  });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(RetryOnEintr([] { return 7; }), 7);
}

}  // namespace
}  // namespace vs
