#include "scan/scan_target.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::scan {
namespace {

using vs::TempDir;
using test_support::WriteFile;

// Both looks agree: the check by name, and the open that the worker hands
// on, whose descriptor is the very file (a FIFO opens without blocking and
// is refused).
void ExpectTarget(const std::string& path, const std::vector<std::string>& roots, Target want) {
  SCOPED_TRACE(path);
  EXPECT_EQ(CheckTarget(path, roots), want);
  const OpenedTarget opened = OpenTarget(path, roots);
  EXPECT_EQ(opened.target, want);
  EXPECT_EQ(opened.fd.valid(), want == Target::kRegular);
  struct stat named {};
  if (opened.fd.valid() && ::stat(path.c_str(), &named) == 0) {
    EXPECT_EQ(opened.opened.st_ino, named.st_ino);
    EXPECT_EQ(opened.opened.st_dev, named.st_dev);
  }
}

TEST(ScanTarget, RefusesLinksBelowTheRootButNotTheRootItself) {
  TempDir dir;
  const std::string disk = dir / "disk";        // where a linked root really lies
  const std::string root = dir / "Downloads";   // a root that is itself a link
  const std::string outside = dir / "outside";  // what links below the root point at
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((disk + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(disk.c_str(), root.c_str()), 0);
  WriteFile(disk + "/file.txt", "x");
  WriteFile(disk + "/sub/deep.txt", "x");
  WriteFile(outside + "/secret.txt", "x");
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (disk + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (disk + "/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((disk + "/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = disk + "/sock";
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::vector<std::string> roots = {dir / "Documents", root};
  const struct {
    std::string path;
    Target want;
  } cases[] = {
      {root + "/file.txt", Target::kRegular},
      {root + "/sub/deep.txt", Target::kRegular},
      {root + "//sub/deep.txt", Target::kRegular},
      {root + "/link.txt", Target::kLink},
      {root + "/dirlink/secret.txt", Target::kLink},
      {root + "/fifo", Target::kNotRegular},
      {root + "/sock", Target::kNotRegular},
      {root + "/sub", Target::kNotRegular},
      {root + "/gone.txt", Target::kGone},
      {root + "/file.txt/below", Target::kGone},
      {"/dev/null", Target::kNotRegular},           // no root: the last component only
      {outside + "/secret.txt", Target::kRegular},  // no root: not below one
  };
  for (const auto& c : cases) ExpectTarget(c.path, roots, c.want);
  ::close(sock);
}

TEST(ScanTarget, APrefixOfANameIsNotARoot) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "rx").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "rx").c_str(), (dir / "r").c_str()), 0);
  WriteFile(dir / "rx/f", "x");
  // "/r" is a root; "/rx/f" does not lie in it, so only "f" itself is examined.
  ExpectTarget(dir / "rx/f", {dir / "r"}, Target::kRegular);
  // Through the linked root itself: fine.
  ExpectTarget(dir / "r/f", {dir / "r"}, Target::kRegular);
  // The linked root seen from a root above it is a link below a root.
  ExpectTarget(dir / "r/f", {dir.path()}, Target::kLink);
}

}  // namespace
}  // namespace vs::scan
