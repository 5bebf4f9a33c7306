/*
 * Checks which files set the newest database time, using a temporary folder with chosen
 * modification times, and the exact text and age limit of the note, using fixed times. The note
 * test needs no folder, since the function only prints the path it is given.
 */
#include "engine/signature_database.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using vs::TempDir;
using test_support::WriteFile;

constexpr std::time_t kDay = 24 * 60 * 60;

void setMtime(const std::string& path, std::time_t t) {
  const struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(NewestDatabaseTime, TakesTheNewestSignatureFileOnly) {
  TempDir dir;
  EXPECT_EQ(NewestDatabaseTime(dir.path()), std::nullopt);
  EXPECT_EQ(NewestDatabaseTime(dir / "missing"), std::nullopt);
  WriteFile(dir / "main.cvd", "x");
  setMtime(dir / "main.cvd", 1000 * kDay);
  WriteFile(dir / "own.ndb", "x");
  setMtime(dir / "own.ndb", 1002 * kDay);
  WriteFile(dir / "freshclam.dat", "x");  // freshclam's state, not signatures
  // Day 2000 is later than both signature files, so counting this file would change the result.
  setMtime(dir / "freshclam.dat", 2000 * kDay);
  ::mkdir((dir / "dir.hdb").c_str(), 0755);  // a folder, whatever its name
  // The folder dir.hdb carries the current time, far past day 1002, so it would win if folders
  // counted.
  EXPECT_EQ(NewestDatabaseTime(dir.path()), 1002 * kDay);
}

TEST(DatabaseNote, SpeaksOnlyOfAMissingOrOldDatabase) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Midnight UTC on 2024-10-04. One second beyond 7 days back is therefore 2024-09-26 23:59:59,
  // which is why the zone is pinned.
  const std::time_t now = 20000 * kDay;
  EXPECT_EQ(DatabaseNote(now, now, "/db"), std::nullopt);
  EXPECT_EQ(DatabaseNote(now - 7 * kDay, now, "/db"), std::nullopt);
  EXPECT_EQ(DatabaseNote(now + kDay, now, "/db"), std::nullopt);  // a clock set back
  EXPECT_EQ(DatabaseNote(now - 7 * kDay - 1, now, "/db"),
            "the ClamAV signature database in /db is 7 days old (newest file from "
            "2024-09-26); update it with: sudo freshclam");
  EXPECT_EQ(DatabaseNote(now - 40 * kDay, now, "/db"),
            "the ClamAV signature database in /db is 40 days old (newest file from "
            "2024-08-25); update it with: sudo freshclam");
  EXPECT_EQ(DatabaseNote(std::nullopt, now, "/db"),
            "no ClamAV signature database in /db: every scan fails until there is "
            "one; get it with: sudo freshclam");
}

}  // namespace
}  // namespace vs::engine
