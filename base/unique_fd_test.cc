#include "base/unique_fd.h"
#include "base/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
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
  UniqueFd e(released);
  EXPECT_EQ(e.Close(), 0);  // closed now, and only once
  EXPECT_FALSE(e.valid());
  EXPECT_FALSE(isOpen(released));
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

// A pipe smaller than the buffer forces short writes; a reader thread drains
// it, and every byte arrives in order.
TEST(WriteAll, WritesTheRestAfterShortWritesAndNamesAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  ASSERT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
  std::string sent(256 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_TRUE(WriteAll(writeEnd.get(), sent, "the pipe"));
  writeEnd.Reset();
  reader.join();
  EXPECT_EQ(got, sent);

  const Status bad = WriteAll(-1, "x", "nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("write nowhere"), std::string::npos);
}

}  // namespace
}  // namespace vs
