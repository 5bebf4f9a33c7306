#include "pipeline/quiet_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "base/state_file.h"
#include "test_support/test_util.h"

namespace vs::pipeline {
namespace {

using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteFile;

TEST(QuietMark, StoredMarkIsReadBackAndTheFolderIsPrivate) {
  TempDir home;
  const std::string dir = home / ".local/state/virusscan";
  ASSERT_TRUE(LoadQuietMark(dir));
  EXPECT_EQ(*LoadQuietMark(dir), std::nullopt);  // first start
  ASSERT_TRUE(StoreQuietMark(dir, 1'766'300'000'123'456'789).has_value());
  EXPECT_EQ(*LoadQuietMark(dir), 1'766'300'000'123'456'789);
  ASSERT_TRUE(StoreQuietMark(dir, 42).has_value());
  EXPECT_EQ(*LoadQuietMark(dir), 42);
  EXPECT_NE(::access((dir + "/quiet-since.new").c_str(), F_OK), 0);  // renamed into place
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A mark that is there but says no time (an empty file is what a crash
// right after an unsynced rename leaves) is an error, never "first start":
// the caller then catches up everything instead of nothing.
TEST(QuietMark, DamagedMarkIsAnErrorNotAFirstStart) {
  TempDir home;
  for (const char* text : {"", "\n", "abc", "12x", "-5", "0", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    WriteFile(home / "quiet-since", text);
    const Result<std::optional<std::int64_t>> got = LoadQuietMark(home.str());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("quiet-since"), std::string::npos) << got.error().message();
  }
  ASSERT_EQ(::chmod((home / "quiet-since").c_str(), 0), 0);
  if (::geteuid() != 0) {  // root reads it anyway
    EXPECT_FALSE(LoadQuietMark(home.str()));
  }
}

// The files left waiting at a stop come back as they were named, whatever
// the name holds; a stop with nothing waiting takes an old list away.
TEST(QuietMark, AStopStoresTheMarkAndTheFilesLeftWaiting) {
  TempDir home;
  const std::string dir = home / "state";
  const std::set<std::string> left = {"/h/Documents/a b.txt", "/h/Documents/new\nline", "/h/back\\slash",
                                      "/h/not utf-8 \xff", "/h/tab\there"};
  ASSERT_TRUE(StoreStopMark(dir, 1'766'300'000'000'000'000, left).has_value());
  EXPECT_EQ(*LoadQuietMark(dir), 1'766'300'000'000'000'000);
  const Result<std::set<std::string>> loaded = LoadPathList(dir, kPendingFileName);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, left);
  ASSERT_TRUE(StoreStopMark(dir, 1'766'300'000'000'000'001, {}).has_value());
  EXPECT_EQ(*LoadQuietMark(dir), 1'766'300'000'000'000'001);
  EXPECT_NE(::access((dir + "/" + kPendingFileName).c_str(), F_OK), 0);
  EXPECT_EQ(*LoadPathList(dir, kPendingFileName), std::set<std::string>{});
}

// The keeper on a short interval with a scripted pipeline.
struct Script {
  std::mutex mu;
  bool quiet = true;           // guarded by mu
  std::uint64_t activity = 0;  // guarded by mu
  std::vector<std::int64_t> stored;  // guarded by mu
  std::atomic<int> readings{0};
  QuietKeeper::Hooks Hooks() {
    return {.quiet = [this] { ++readings; std::lock_guard l(mu); return quiet; },
            .activity = [this] { std::lock_guard l(mu); return activity; },
            .store = [this](std::int64_t at) { std::lock_guard l(mu); stored.push_back(at); }};
  }
  std::size_t Stores() { std::lock_guard l(mu); return stored.size(); }
};

TEST(QuietKeeper, StoresOnlyAfterTwoQuietReadingsWithNothingBetween) {
  Script s;
  const std::int64_t before = WallNanos();
  QuietKeeper keeper(s.Hooks(), std::chrono::milliseconds(20), /*storedActivity=*/std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return s.Stores() == 1; }));
  {
    std::lock_guard l(s.mu);
    EXPECT_GE(s.stored[0], before);
    EXPECT_LE(s.stored[0], WallNanos());
    s.quiet = false;  // a scan runs
    s.activity = 5;
  }
  // Busy, or active between readings: nothing stored; the same count again
  // after it quietened: stored once, and not again while nothing happens.
  for (const int start = s.readings.load(); s.readings.load() < start + 5;) {
    std::lock_guard l(s.mu);
    ++s.activity;
  }
  EXPECT_EQ(s.Stores(), 1u);
  {
    std::lock_guard l(s.mu);
    s.quiet = true;
  }
  ASSERT_TRUE(WaitUntil([&] { return s.Stores() == 2; }));
  const std::size_t stores = s.Stores();
  const int seen = s.readings.load();
  ASSERT_TRUE(WaitUntil([&] { return s.readings.load() >= seen + 10; }));
  EXPECT_EQ(s.Stores(), stores);
}

TEST(QuietKeeper, NothingHappenedSinceTheStoredMarkStoresNothing) {
  Script s;
  {
    QuietKeeper keeper(s.Hooks(), std::chrono::milliseconds(10), /*storedActivity=*/0);
    ASSERT_TRUE(WaitUntil([&] { return s.readings.load() >= 10; }));
  }
  EXPECT_EQ(s.Stores(), 0u);
}

}  // namespace
}  // namespace vs::pipeline
