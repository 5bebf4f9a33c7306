#include "gate/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The set-up makes its folders root's, which only root can.
#define VS_NEEDS_ROOT()                                                   \
  do {                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "the set-up chowns to root: run as root"; \
  } while (false)

TEST(SetUpQuarantine, MakesTheFolderRootsAndSetsModesOnSingleLinkFilesOnly) {
  VS_NEEDS_ROOT();
  TempDir tmp;
  const std::string parent = tmp / "VirusScan";
  const std::string q = parent + "/quarantine";
  ASSERT_TRUE(SetUpQuarantine(q).has_value());
  EXPECT_EQ(modeOf(parent), 0664u);
  EXPECT_EQ(modeOf(q), 02660u);

  // Again, with something inside and both folders a user's: the folders
  // become root's; single-link files take the mode, also in a sub-folder;
  // a link, what it points to, and a file with another link keep theirs.
  ASSERT_EQ(::mkdir((q + "/inner").c_str(), 0755), 0);
  std::ofstream(q + "/inner/old.bin") << "x";
  const std::string outside = tmp / "outside.txt";
  std::ofstream(outside) << "y";
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (q + "/link").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (q + "/hard").c_str()), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(q.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(SetUpQuarantine(q).has_value());
  EXPECT_EQ(modeOf(parent), 0664u);
  EXPECT_EQ(modeOf(q + "/inner") & 0777, 0755u);  // a folder keeps its mode
  EXPECT_EQ(modeOf(q + "/inner/old.bin"), 02660u);
  EXPECT_EQ(modeOf(outside), 0666u);
  for (const std::string& folder : {parent, q}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_gid, 0u) << folder;
  }
}

TEST(SetUpQuarantine, StopsAtTheFirstFailingStep) {
  VS_NEEDS_ROOT();
  TempDir tmp;
  // The parent is a file: it is in the way, and no mode is set.
  const std::string file = tmp / "plain";
  std::ofstream(file) << "x";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const Status made = SetUpQuarantine(file + "/quarantine");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(ExitStatusOf(made.error()), static_cast<int>(Refusal::kInTheWay)) << made.error().message();
  EXPECT_EQ(modeOf(file), 0644u);

  // The quarantine is a link to a folder elsewhere: it is not followed, and
  // the parent's mode, the step after, is not set either.
  const std::string parent = tmp / "VirusScan";
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (parent + "/quarantine").c_str()), 0);
  const Status linked = SetUpQuarantine(parent + "/quarantine");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(ExitStatusOf(linked.error()), static_cast<int>(Refusal::kInTheWay)) << linked.error().message();
  EXPECT_EQ(modeOf(elsewhere), 0755u);
  EXPECT_EQ(modeOf(parent), 0755u);

  EXPECT_FALSE(SetUpQuarantine("relative/q").has_value());
  EXPECT_FALSE(SetUpQuarantine("/q").has_value());  // needs a parent of its own
}

}  // namespace
}  // namespace vs::gate
