/*
 * Checks the two maps of pending changes under a clock the tests move by hand. Recording a path
 * stamps it in both maps; settling takes it out of newFiles only, and a take for scanning is
 * judged by the entry's age and clears hasFiles. The stamp doubles as a version, which is how a
 * change made in the meantime is noticed.
 */
#include "pipeline/change_book.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace vs::pipeline {
namespace {

// Large enough that setting the clock back an hour still leaves a positive time.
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
  // Forgetting a path that was never recorded must be harmless.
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
  // The clock moved by 1 ms between the two records, so the current stamp is first + 1.
  EXPECT_TRUE(book.SettleIf("/d/a", first + 1));
  EXPECT_FALSE(book.newFiles().Has("/d/a"));
  EXPECT_TRUE(book.hasFiles().Has("/d/a"));  // the worker still needs it
  // The entry is already gone, so even the right stamp settles nothing.
  EXPECT_FALSE(book.SettleIf("/d/a", first + 1));
}

struct TakeCase {
  const char* name;
  bool recorded;
  std::int64_t ageMs;  // clock movement after the change; negative = set back
  bool wantScan;
};

// The limit is inclusive: 999 ms is too young, 1000 ms is enough. With the clock set back 1 ms,
// the age becomes 2^64 - 1, far above the limit, so the file is scanned at once.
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

}  // namespace
}  // namespace vs::pipeline
