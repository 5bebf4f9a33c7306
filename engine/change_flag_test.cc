// The change flag over real inotify in a scratch folder: each kind of
// change is seen once, nothing is seen twice, a watched name ignores its
// neighbours, and a folder that is missing, replaced or moved away never
// leaves a change unseen.
#include "engine/change_flag.h"

#include <stdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using test_support::WriteFile;
using vs::TempDir;

TEST(ChangeFlag, SeesEachChangeOfTheFolderOnce) {
  TempDir dir;
  const std::string db = dir / "db";
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
  WriteFile(db + "/main.ndb", "a");
  ChangeFlag flag(db);
  EXPECT_TRUE(flag.TakeChanged());  // the first look: nothing known yet
  EXPECT_FALSE(flag.TakeChanged());
  EXPECT_TRUE(flag.watching());
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"written", [&] { WriteFile(db + "/main.ndb", "b"); }},
      {"added", [&] { WriteFile(db + "/new.ndb", "c"); }},
      {"renamed_in", [&] {
         WriteFile(dir / "daily.tmp", "d");
         ASSERT_EQ(::rename((dir / "daily.tmp").c_str(), (db + "/daily.cld").c_str()), 0);
       }},
      {"touched", [&] {
         const struct utimbuf t {1000, 1000};
         ASSERT_EQ(::utime((db + "/main.ndb").c_str(), &t), 0);
       }},
      {"removed", [&] { ASSERT_EQ(::unlink((db + "/new.ndb").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(flag.TakeChanged());
    EXPECT_FALSE(flag.TakeChanged());
  }
}

TEST(ChangeFlag, AWatchedNameIgnoresItsNeighbours) {
  TempDir dir;
  WriteFile(dir / "clamd.conf", "MaxFileSize 25M\n");
  ChangeFlag flag(dir.str(), "clamd.conf");
  EXPECT_TRUE(flag.TakeChanged());
  WriteFile(dir / "freshclam.conf", "x");
  EXPECT_FALSE(flag.TakeChanged());
  // An editor writes a copy and renames it over the file.
  WriteFile(dir / "clamd.conf.new", "AlertExceedsMax yes\n");
  EXPECT_FALSE(flag.TakeChanged());
  ASSERT_EQ(::rename((dir / "clamd.conf.new").c_str(), (dir / "clamd.conf").c_str()), 0);
  EXPECT_TRUE(flag.TakeChanged());
  EXPECT_FALSE(flag.TakeChanged());
}

TEST(ChangeFlag, AFolderMissingReplacedOrMovedAwayIsNeverTakenAsUnchanged) {
  TempDir dir;
  const std::string db = dir / "db";
  ChangeFlag flag(db);
  // Missing: every look is a change (the caller looks for itself).
  EXPECT_TRUE(flag.TakeChanged());
  EXPECT_TRUE(flag.TakeChanged());
  EXPECT_FALSE(flag.watching());
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
  EXPECT_TRUE(flag.TakeChanged());  // it appeared
  EXPECT_FALSE(flag.TakeChanged());
  // Replaced by a new folder of the same name.
  std::filesystem::remove_all(db);
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
  EXPECT_TRUE(flag.TakeChanged());
  (void)flag.TakeChanged();  // the watch is set again on the new folder
  EXPECT_FALSE(flag.TakeChanged());
  WriteFile(db + "/in-the-new-one.ndb", "x");
  EXPECT_TRUE(flag.TakeChanged());
  // Moved away: the watch must not follow it.
  ASSERT_EQ(::rename(db.c_str(), (dir / "elsewhere").c_str()), 0);
  EXPECT_TRUE(flag.TakeChanged());
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
  (void)flag.TakeChanged();
  WriteFile(dir / "elsewhere/ignored.ndb", "x");
  EXPECT_FALSE(flag.TakeChanged());
  WriteFile(db + "/seen.ndb", "x");
  EXPECT_TRUE(flag.TakeChanged());
}

}  // namespace
}  // namespace vs::engine
