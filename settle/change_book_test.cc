#include "settle/change_book.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace vs::settle {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;  // a plausible wall-clock stamp

TEST(ChangeBook, OneClockReadingGoesIntoBothMaps) {
  ManualClock clock;
  clock.SetMillis(kT0);
  ChangeBook book(clock);
  EXPECT_EQ(book.Record("/d/a"), static_cast<std::uint64_t>(kT0));
  EXPECT_EQ(book.newFiles().Get("/d/a"), std::make_pair(std::uint64_t(kT0), true));
  EXPECT_EQ(book.hasFiles().Get("/d/a"), std::make_pair(std::uint64_t(kT0), true));
  clock.AdvanceMillis(7);
  (void)book.Record("/d/a");
  EXPECT_EQ(book.newFiles().Get("/d/a").first, std::uint64_t(kT0 + 7));
  EXPECT_EQ(book.hasFiles().Get("/d/a").first, std::uint64_t(kT0 + 7));
}

TEST(ChangeBook, ForgetEmptiesBothMaps) {
  ChangeBook book;
  (void)book.Record("/d/a");
  book.Forget("/d/a");
  book.Forget("/d/never");
  EXPECT_FALSE(book.newFiles().Has("/d/a"));
  EXPECT_FALSE(book.hasFiles().Has("/d/a"));
}

TEST(ChangeBook, SettleIfRemovesOnlyTheStampItWasGiven) {
  ManualClock clock;
  clock.SetMillis(kT0);
  ChangeBook book(clock);
  const std::uint64_t first = book.Record("/d/a");
  clock.AdvanceMillis(1);
  (void)book.Record("/d/a");
  EXPECT_FALSE(book.SettleIf("/d/a", first));  // changed since: stays pending
  EXPECT_TRUE(book.newFiles().Has("/d/a"));
  EXPECT_TRUE(book.SettleIf("/d/a", first + 1));
  EXPECT_FALSE(book.newFiles().Has("/d/a"));
  EXPECT_TRUE(book.hasFiles().Has("/d/a"));  // the worker still needs it
  EXPECT_FALSE(book.SettleIf("/d/a", first + 1));
}

struct TakeCase {
  const char* name;
  bool recorded;
  std::int64_t ageMs;  // clock movement after the change; negative = set back
  bool wantScan;
};

constexpr TakeCase kTakeCases[] = {
    {"absent", false, 5000, false},
    {"just_changed", true, 0, false},
    {"age_999", true, 999, false},
    {"age_1000", true, 1000, true},
    {"age_1001", true, 1001, true},
    {"clock_set_back_1ms", true, -1, true},  // the unsigned difference wraps
    {"clock_set_back_an_hour", true, -3'600'000, true},
};

TEST(ChangeBook, TakeForScanNeedsAnEntryAtLeast1000MsOld) {
  for (const TakeCase& c : kTakeCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.SetMillis(kT0);
    ChangeBook book(clock);
    if (c.recorded) (void)book.Record("/d/a");
    clock.AdvanceMillis(c.ageMs);
    EXPECT_EQ(book.TakeForScan("/d/a"), c.wantScan);
    // A scanned path leaves hasFiles; a skipped one stays until it changes.
    EXPECT_EQ(book.hasFiles().Has("/d/a"), c.recorded && !c.wantScan);
  }
}

struct WaitingCase {
  const char* name;
  int recorded;   // files /d/0 ... changed
  bool settled;   // all of them handed over to the worker (still waiting for it)
  int scanned;    // the first of them taken for a scan, once old enough
  int forgotten;  // the next ones forgotten (deleted, moved away)
  std::size_t atMost;
  std::size_t want;
};

constexpr WaitingCase kWaitingCases[] = {
    {"none", 0, false, 0, 0, 5, 0},
    {"some", 3, false, 0, 0, 5, 3},
    {"exactly_at_most", 5, false, 0, 0, 5, 5},
    {"more_than_at_most", 9, false, 0, 0, 5, 5},
    {"at_most_one", 9, false, 0, 0, 1, 1},
    {"at_most_zero", 3, false, 0, 0, 0, 0},
    {"settled_still_waiting", 3, true, 0, 0, 5, 3},
    {"some_taken_for_scan", 4, false, 3, 0, 5, 1},
    {"all_taken_for_scan", 4, false, 4, 0, 5, 0},
    {"some_forgotten", 4, false, 0, 2, 5, 2},
    {"taken_and_forgotten", 9, false, 2, 3, 3, 3},
    {"taken_and_forgotten_below_at_most", 6, false, 2, 3, 3, 1},
};

// The engine choice weighs the backlog by this count: a file handed over
// still waits, one taken for a scan or forgotten no longer does, and the
// count stops at `atMost`.
TEST(ChangeBook, CountWaitingCountsUntakenFilesUpToAtMost) {
  for (const WaitingCase& c : kWaitingCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.SetMillis(kT0);
    ChangeBook book(clock);
    for (int i = 0; i < c.recorded; ++i) {
      const std::string path = "/d/" + std::to_string(i);
      const std::uint64_t stamp = book.Record(path);
      if (c.settled) {
        ASSERT_TRUE(book.SettleIf(path, stamp));
      }
    }
    clock.AdvanceMillis(static_cast<std::int64_t>(kScanMinAgeMs));
    for (int i = 0; i < c.scanned; ++i) ASSERT_TRUE(book.TakeForScan("/d/" + std::to_string(i)));
    for (int i = c.scanned; i < c.scanned + c.forgotten; ++i) book.Forget("/d/" + std::to_string(i));
    EXPECT_EQ(CountWaiting(book, c.atMost), c.want);
  }
}

}  // namespace
}  // namespace vs::settle
