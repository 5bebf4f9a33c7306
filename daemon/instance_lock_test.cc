/*
 * Checks the choice of lock folder and the taking of the lock against real folders, links and
 * files made in a temporary folder. Table cases build a layout, call the function and compare the
 * folder or the error that comes back. Another user is played by passing a uid one above the
 * process's own, so no second account or root right is needed. One test takes the lock twice in
 * the same process to see the conflict and the release.
 */
#include "daemon/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::daemon {
namespace {

using ::testing::HasSubstr;
using test_support::ReadFile;
using vs::TempDir;
using test_support::WriteFile;

const uid_t kMe = ::geteuid();

// A failed ASSERT returns from this helper only, so the calling test runs on with the folder
// missing or its mode wrong.
void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // mkdir clears the umask bits: under umask 022 a request for 0777 yields 0755, and the
  // writable-by-others cases would test a folder that others cannot write.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// The fallback is the state folder below the home folder, which no other
// user can make first (in /tmp anybody could, and so disable the guard).
TEST(InstanceLockFolder, UsesTheRuntimeFolderOnlyWhenItIsTheUsersOwn) {
  TempDir dir;
  MakeDir(dir / "run", 0700);
  MakeDir(dir / "shared", 0777);
  // The target is the acceptable 0700 folder, so only being a link can cause the fallback.
  std::filesystem::create_directory_symlink(dir / "run", dir / "link");
  const std::string state = dir / "home/.local/state/virusscan";
  const std::string& fallback = state;
  struct Case {
    const char* name;
    std::string runtimeDir;  // "-" for unset
    uid_t uid;
    std::string want;
  };
  const Case cases[] = {
      {"own_private_folder", dir / "run", kMe, dir / "run/virusscan"},
      {"unset", "-", kMe, fallback},
      {"empty", "", kMe, fallback},
      {"relative", "run", kMe, fallback},
      {"missing", dir / "gone", kMe, fallback},
      {"writable_by_others", dir / "shared", kMe, fallback},
      {"a_link", dir / "link", kMe, fallback},
      {"another_users", dir / "run", kMe + 1, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty string stays a real pointer, which keeps "set but empty" apart from "unset"
    // (null).
    EXPECT_EQ(InstanceLockFolder(c.runtimeDir == "-" ? nullptr : c.runtimeDir.c_str(), c.uid, state),
              c.want);
  }
}

TEST(TakeInstanceLock, OneHolderAtATime) {
  TempDir dir;
  const std::string folder = dir / "virusscan";
  {
    // The inner block bounds this holder's life: it must outlive the second attempt and be gone
    // before the last one.
    Result<InstanceLock> first = TakeInstanceLock(folder, kMe);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a folder with mode 02700
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(folder + "/virusscand.lock"), std::to_string(::getpid()) + "\n");

    // flock belongs to the open file, so a second opening conflicts even
    // within one process, just as another process would.
    Result<InstanceLock> second = TakeInstanceLock(folder, kMe);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, std::error_code(EWOULDBLOCK, std::system_category()));
    EXPECT_EQ(second.error().context,
              folder + "/virusscand.lock is held by process " + std::to_string(::getpid()));
  }
  // Released with the first holder.
  EXPECT_TRUE(TakeInstanceLock(folder, kMe));
}

TEST(TakeInstanceLock, RefusesPlacesOthersCouldHavePrepared) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& scratch)> prepare;
    uid_t uid;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {"folder_is_a_link",
       [](const std::string& folder, const std::string& scratch) {
         MakeDir(scratch + "/elsewhere", 0700);
         std::filesystem::create_directory_symlink(scratch + "/elsewhere", folder);
       },
       kMe, "or it is a link"},
      {"folder_of_another_user", [](const std::string& folder, const std::string&) { MakeDir(folder, 0700); },
       kMe + 1, "is not a folder of uid"},
      {"folder_writable_by_all", [](const std::string& folder, const std::string&) { MakeDir(folder, 0777); },
       kMe, "is not a folder of uid"},
      {"lock_file_is_a_link",
       [](const std::string& folder, const std::string& scratch) {
         MakeDir(folder, 0700);
         WriteFile(scratch + "/target", "keep me\n");
         std::filesystem::create_symlink(scratch + "/target", folder + "/virusscand.lock");
       },
       kMe, "open"},
      {"lock_file_is_a_folder",
       [](const std::string& folder, const std::string&) {
         MakeDir(folder, 0700);
         MakeDir(folder + "/virusscand.lock", 0700);
       },
       kMe, "virusscand.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one layout from leaking into the next.
    TempDir dir;
    const std::string folder = dir / "virusscan";
    c.prepare(folder, dir.path());
    const Result<InstanceLock> lock = TakeInstanceLock(folder, c.uid);
    ASSERT_FALSE(lock);
    // EWOULDBLOCK is reserved for a lock held elsewhere, on which HoldInstanceLock exits; an
    // unusable place must give another code so that the service goes on.
    EXPECT_NE(lock.error().code, std::error_code(EWOULDBLOCK, std::system_category()));
    EXPECT_THAT(lock.error().message(), HasSubstr(c.wantInMessage));
    // Only the lock_file_is_a_link case creates this file.
    if (std::filesystem::exists(dir / "target")) {
      EXPECT_EQ(ReadFile(dir / "target"), "keep me\n");  // never written through the link
    }
  }
}

}  // namespace
}  // namespace vs::daemon
