// VERSION replies and database headers as clamd 1.4.6 and sigtool write
// them, and the forms that must not pass for a version; then a real clamd
// with a versioned database built by sigtool, before and after a RELOAD.
#include "clamd/version.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/wait_until.h"
#include "clamd/clamd.h"
#include "clamd/test_engine.h"

namespace vs::clamd {
namespace {

using namespace std::chrono_literals;

// `daily` is compared only where `ok` is true.
struct VersionCase {
  const char* name;
  const char* reply;
  bool ok;
  std::optional<DailyVersion> daily;
};

// Covers both accepted shapes, one part and three, and shows that a bad date costs only the build
// time while a bad number rejects the reply. 1730277382 is 08:36:22 on that day in UTC.
TEST(ParseVersion, TakesTheDailyNumberAndDate) {
  const VersionCase cases[] = {
      {"versioned", "ClamAV 1.4.6/27432/Wed Oct 30 08:36:22 2024", true, DailyVersion{27432, 1730277382}},
      {"unversioned", "ClamAV 1.4.6", true, std::nullopt},
      {"date_unreadable", "ClamAV 1.4.6/27432/yesterday", true, DailyVersion{27432, 0}},
      {"number_junk", "ClamAV 1.4.6/27x/Wed Oct 30 08:36:22 2024", false, std::nullopt},
      {"number_missing", "ClamAV 1.4.6//Wed Oct 30 08:36:22 2024", false, std::nullopt},
      {"two_parts", "ClamAV 1.4.6/27432", false, std::nullopt},
      {"not_clamav", "PONG", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<EngineVersion> got = ParseVersion(c.reply);
    // ASSERT, as the lines below dereference the result; a mismatch ends the whole test and leaves
    // the later cases unrun.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->engine, "ClamAV 1.4.6");
      EXPECT_EQ(got->daily, c.daily);
    }
  }
}

// `want` matters only where `ok` is true; the rejected cases leave it at its defaults.
struct HeaderCase {
  const char* name;
  std::string header;
  bool ok;
  DailyVersion want;
};

TEST(ParseDatabaseHeader, ReadsTheNumberAndBuildTime) {
  // 72 characters of fields and 440 spaces make the full 512 bytes, so the last field parses only
  // once the padding is trimmed.
  const std::string padded = std::string("ClamAV-VDB:22 Dec 2026 00-51 +0000:27005:1:216:1c43:X:vs-test:1797900715") +
                             std::string(440, ' ');
  // The first case tells the two time sources apart: its written 00-51 would give 1797900660, 55
  // seconds less than the last field. The second has eight fields, so the written 08-36 is used
  // and its -0400 ignored, four hours before the true moment.
  const HeaderCase cases[] = {
      {"sigtool", padded, true, {27005, 1797900715}},
      {"no_build_seconds", "ClamAV-VDB:30 Oct 2024 08-36 -0400:27432:2070000:90:md5:dsig:builder", true,
       {27432, 1730277360}},  // the written time, read as UTC
      {"not_a_database", "PK\x03\x04 something else", false, {}},
      {"number_junk", "ClamAV-VDB:30 Oct 2024 08-36 -0400:27x:1:90", false, {}},
      {"too_short", "ClamAV-VDB:30 Oct 2024", false, {}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<DailyVersion> got = ParseDatabaseHeader(c.header);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) { EXPECT_EQ(*got, c.want); }
  }
}

// Opens a new connection for each question, so it can be called repeatedly while the engine
// reloads. A failure to connect, to get a reply or to parse it comes back as the error.
Result<EngineVersion> AskVersion(const Address& address) {
  Result<Connection> conn = Connect(address);
  if (!conn) return Fail(conn.error());
  Result<std::string> reply = conn->Command("VERSION");
  if (!reply) return Fail(reply.error());
  return ParseVersion(*reply);
}

// Checks the parser against what a running engine says, first for the database it started with,
// then for one put in its folder later.
TEST(VersionedDatabase, ARealEngineNamesTheNumberSigtoolGaveIt) {
  const std::string dir = testing::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(testing::WriteVersionedDatabase(dir, 27001, testing::NdbLine("VsTest.Daily", "daily one")));
  testing::TestEngine engine({.copyDatabaseFrom = dir});
  // Removed before the engine is asked anything: it has to work from its own copy, the one the
  // second half of the test overwrites.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(engine.ok()) << engine.failure();
  Result<EngineVersion> version = AskVersion(engine.local());
  ASSERT_TRUE(version) << version.error().message();
  ASSERT_TRUE(version->daily.has_value());
  EXPECT_EQ(version->daily->number, 27001u);
  // Only known to be a real time, since the database is built during the test.
  EXPECT_GT(version->daily->built, 0);

  // A new number in the engine's folder is what VERSION names once reloaded.
  ASSERT_TRUE(testing::WriteVersionedDatabase(engine.dir() + "/db", 27002, testing::NdbLine("VsTest.Daily", "daily two")));
  Result<Connection> conn = Connect(engine.local());
  ASSERT_TRUE(conn);
  const Result<std::string> reload = conn->Command("RELOAD");
  ASSERT_TRUE(reload) << reload.error().message();
  // This only acknowledges the command. The new database may not be in force yet, hence the
  // polling below.
  EXPECT_EQ(*reload, "RELOADING");
  EXPECT_TRUE(WaitUntil([&] {
    // A failed question counts as "not yet" and is asked again until the 60 seconds are over.
    const Result<EngineVersion> now = AskVersion(engine.local());
    return now && now->daily && now->daily->number == 27002u;
  }, 60s));
}

}  // namespace
}  // namespace vs::clamd
