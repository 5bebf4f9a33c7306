/*
 * Pins the exact wording of the backlog texts, the rounding of the time left, the choice of the
 * folder to name, and the moment a watch speaks. The text, time and folder checks call plain
 * functions with fixed inputs. The watch checks replay a series of readings into one object,
 * because its answer depends on what it was told before. Times are passed in as numbers, so no
 * test waits on a real clock.
 */
#include "pipeline/backlog.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::pipeline {
namespace {

using std::chrono::seconds;

TEST(Backlog, Texts) {
  // 103 seconds is about 1.7 minutes, which the texts round to 2.
  const Backlog tree{.files = 412, .folder = "/home/u/Documents/tree", .left = seconds(103)};
  EXPECT_EQ(BacklogTitle(412), "Scanning 412 New Files");
  EXPECT_EQ(BacklogBody(tree), "Most of them are in /home/u/Documents/tree; about 2 minutes left.");
  EXPECT_EQ(BacklogLine(tree),
            "412 files are waiting to be scanned, most of them in /home/u/Documents/tree; about 2 minutes left");
  const Backlog unknown{.files = 150, .folder = "/home/u/a\nb", .left = std::nullopt};
  EXPECT_EQ(BacklogBody(unknown), "Most of them are in /home/u/a\nb.");  // the notice shows the real name
  // Here the newline in the name has to come out as a backslash and an n, so the text stays on one
  // line.
  EXPECT_EQ(BacklogLine(unknown), "150 files are waiting to be scanned, most of them in /home/u/a\\nb");
  // Without a folder its sentence is dropped, and the time opens the body with a capital.
  EXPECT_EQ(BacklogBody({.files = 150, .folder = "", .left = seconds(20)}), "Less than a minute left.");
  EXPECT_EQ(BacklogBody({.files = 150, .folder = "", .left = std::nullopt}), "150 files wait to be scanned.");
}

TEST(Backlog, AboutTimeRoundsToWhatMatters) {
  struct Case {
    long long s;
    const char* want;
  };
  // Halves round up: 89 s is still 1 minute, 90 s is 2. Hours take over at 5400 s, where 1.5
  // becomes 2; 16199 s is just under 4.5 hours and stays 4.
  const Case cases[] = {
      {0, "less than a minute"},      {59, "less than a minute"}, {60, "about 1 minute"},
      {89, "about 1 minute"},         {90, "about 2 minutes"},    {5399, "about 90 minutes"},
      {5400, "about 2 hours"},        {4 * 3600 + 1799, "about 4 hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(AboutTime(seconds(c.s)), c.want);
  }
}

TEST(Backlog, BusiestFolderIsTheDeepestThatHoldsTheMost) {
  const std::vector<std::string> roots = {"/h/Documents", "/h/Pictures", "/h/Downloads"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;
  };
  // In the spread case /h/Documents and its tree both hold 4 of 5 files, so the deeper one wins;
  // tree/a holds only 2.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"spread_over_sub_folders",
       {"/h/Documents/tree/a/1", "/h/Documents/tree/a/2", "/h/Documents/tree/b/3", "/h/Documents/tree/c/4",
        "/h/Pictures/x.jpg"},
       "/h/Documents/tree"},
      {"one_folder", {"/h/Pictures/2024/1.jpg", "/h/Pictures/2024/2.jpg"}, "/h/Pictures/2024"},
      {"root_holds_the_most", {"/h/Documents/a/1", "/h/Documents/b/2", "/h/Documents/3", "/h/Pictures/4"},
       "/h/Documents"},
      // A folder whose name begins like a root's is no folder of that root.
      {"outside_every_root", {"/h/Documents2/x/1", "/h/Documents2/x/2"}, "/h/Documents2/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BusiestFolder(c.files, roots), c.want);
  }
}

constexpr std::int64_t kSecond = 1'000'000'000;

// Readings of (waiting, scanned, seconds) and whether each one tells.
struct Reading {
  std::size_t waiting;
  // A running total that a drained backlog does not reset: the second backlog starts at 415 and is
  // told at 418, three scans later.
  std::uint64_t scanned;
  std::int64_t at;
  bool tells;
};

TEST(BacklogWatch, TellsOncePerBacklogOnceItsPaceIsKnown) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  const std::vector<Case> cases = {
      {"small_burst_never", {{50, 0, 0, false}, {100, 2, 1, false}, {0, 50, 20, false}}},
      {"told_after_three_scans",
       {{412, 0, 0, false}, {410, 2, 1, false}, {409, 3, 2, true}, {300, 100, 30, false}, {1, 408, 100, false}}},
      {"slow_scans_told_after_the_patience", {{412, 0, 0, false}, {412, 1, 14, false}, {412, 1, 15, true}}},
      {"drained_then_a_new_backlog_is_told_again",
       {{412, 0, 0, false}, {400, 3, 2, true}, {0, 415, 110, false}, {200, 415, 200, false},
        {190, 418, 203, true}}},
      {"drained_before_told_says_nothing", {{101, 0, 0, false}, {0, 1, 1, false}}},
      {"below_the_threshold_when_sampled", {{101, 0, 0, false}, {98, 3, 1, false}, {99, 4, 2, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch remembers whether it has told, so each case needs a new one.
    BacklogWatch watch;
    for (const Reading& r : c.readings) {
      SCOPED_TRACE(r.at);
      EXPECT_EQ(watch.Observe(r.waiting, r.scanned, r.at * kSecond), r.tells);
    }
  }
}

}  // namespace
}  // namespace vs::pipeline
