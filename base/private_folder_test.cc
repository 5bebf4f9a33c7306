/*
 * Checks the choice of state folder with plain arguments, then runs MakePrivateFolder on real
 * folders inside a scratch folder.
 */
#include "base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace vs {
namespace {

TEST(StateDir, UsesAnAbsoluteXdgStateHomeElseTheHomeFolder) {
  EXPECT_EQ(StateDir("/x/state", "/home/u"), "/x/state/virusscan");
  EXPECT_EQ(StateDir(nullptr, "/home/u"), "/home/u/.local/state/virusscan");
  EXPECT_EQ(StateDir("", "/home/u"), "/home/u/.local/state/virusscan");
  EXPECT_EQ(StateDir("relative/state", "/home/u"), "/home/u/.local/state/virusscan");
  EXPECT_EQ(StateDir("/x", nullptr), "/x/virusscan");
  EXPECT_EQ(StateDir(nullptr, nullptr), "");
  EXPECT_EQ(StateDir(nullptr, ""), "");
}

// Returns the permission bits of the path itself, or 0 when lstat fails, which matches no mode
// expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MakePrivateFolder, MakesMissingFoldersPrivateAndRefusesLinksAndOpenFolders) {
  TempDir tmp;
  const std::string made = tmp / "a/b/virusscan";
  ASSERT_TRUE(MakePrivateFolder(made).has_value());
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_TRUE(MakePrivateFolder(made).has_value());  // again: nothing to do

  const std::string open = tmp / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // A separate chmod, because the umask cuts the mode given to mkdir and could remove the very
  // write bits this case needs.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(MakePrivateFolder(open).has_value());
  const std::string link = tmp / "link";
  // The target passed the check above, so a refusal here is due to the link alone.
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  EXPECT_FALSE(MakePrivateFolder(link).has_value());
  EXPECT_FALSE(MakePrivateFolder("relative").has_value());
  // Giving a folder to another user normally takes root, so other users skip this case.
  if (::geteuid() == 0) {
    const std::string theirs = tmp / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(MakePrivateFolder(theirs).has_value());
  }
}

}  // namespace
}  // namespace vs
