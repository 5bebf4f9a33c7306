// The owed list on disk: what a log of changes reads back as (the list of
// earlier versions included, and a line cut short by a crash), and what it
// costs: 50,000 files owed one after another write bytes in proportion to
// their number, not to its square, however they come and go.
#include "scan/owed_files.h"

#include <gtest/gtest.h>

#include "test_support/test_util.h"

namespace vs::scan {
namespace {

using test_support::ReadFile;
using test_support::WriteFile;
using vs::TempDir;

struct ReplayCase {
  const char* name;
  std::string text;
  OwedState want;
};

TEST(LoadOwed, ReplaysTheLogLineByLine) {
  const ReplayCase cases[] = {
      {"earlier_versions_list", "/h/a\n/h/b\\nc\n", {.paths = {"/h/a", "/h/b\nc"}}},
      {"added_and_removed", "/h/a\n/h/b\n-/h/a\n", {.paths = {"/h/b"}}},
      {"removed_then_added_again", "/h/a\n-/h/a\n/h/a\n", {.paths = {"/h/a"}}},
      {"mark", "/h/a\n@1700000000000000000\n", {.paths = {"/h/a"}, .since = 1700000000000000000}},
      {"mark_gone", "@1700000000000000000\n@\n", {}},
      {"torn_last_line", "/h/a\n/h/b", {.paths = {"/h/a"}}},  // a crash while it was written
      {"later_versions_line", "/h/a\n%something new\n", {.paths = {"/h/a"}}},
      {"bad_mark", "@12x\n", {}},
      {"empty", "", {}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / kOwedFileName, c.text);
    const Result<OwedState> got = LoadOwed(dir.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  TempDir none;
  EXPECT_EQ(*LoadOwed(none / "no-state-yet"), OwedState{});
}

TEST(OwedList, WhatItHoldsIsWhatTheNextStartReads) {
  TempDir dir;
  const std::string state = dir / "state";
  {
    OwedList list(state);
    ASSERT_TRUE(list.Add("/h/a"));
    ASSERT_TRUE(list.Add("/h/line\nbreak"));
    ASSERT_TRUE(list.Add("/h/c"));
    ASSERT_TRUE(list.Remove("/h/c"));
    ASSERT_TRUE(list.MarkSince(2000));
    ASSERT_TRUE(list.MarkSince(3000));  // later: the earlier mark stands
    ASSERT_TRUE(list.MarkSince(1000));
  }
  OwedList again(state);
  EXPECT_FALSE(again.loadError());
  EXPECT_EQ(again.state(), (OwedState{.paths = {"/h/a", "/h/line\nbreak"}, .since = 1000}));
  EXPECT_EQ(*LoadOwed(state), again.state());
  // A torn line left by a crash does not swallow the next one.
  WriteFile(state + "/" + kOwedFileName, ReadFile(state + "/" + kOwedFileName) + "/h/torn");
  {
    OwedList torn(state);
    ASSERT_TRUE(torn.Add("/h/after"));
    ASSERT_TRUE(torn.ClearSince());
  }
  EXPECT_EQ(*LoadOwed(state), (OwedState{.paths = {"/h/a", "/h/after", "/h/line\nbreak"}}));
}

// Returns the bytes written for `count` files owed one by one, and then
// (with `settle`) each settled again, in the order they came.
std::uint64_t BytesFor(std::size_t count, bool settle) {
  TempDir dir;
  OwedList list(dir / "state");
  const auto path = [](std::size_t i) { return "/home/u/Documents/tree/part-" + std::to_string(i / 100) + "/doc-" + std::to_string(i) + ".odt"; };
  for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(list.Add(path(i)));
  if (settle) {
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(list.Remove(path(i)));
    EXPECT_TRUE(LoadOwed(dir / "state")->paths.empty());
  } else {
    EXPECT_EQ(LoadOwed(dir / "state")->paths.size(), count);
  }
  return list.bytesWritten();
}

TEST(OwedList, FiftyThousandFilesCostBytesInProportion) {
  for (const bool settle : {false, true}) {
    SCOPED_TRACE(settle ? "owed, then settled" : "owed");
    const std::uint64_t small = BytesFor(5000, settle);
    const std::uint64_t large = BytesFor(50000, settle);
    RecordProperty(settle ? "bytes_owed_then_settled" : "bytes_owed", std::to_string(large));
    // Ten times the files: about ten times the bytes (each path is a few
    // bytes longer); the whole list written for each file would be a
    // hundred times.
    EXPECT_LT(large, small * 12) << small << " -> " << large;
    EXPECT_LT(large, 50000u * 3 * 64) << large;  // a line or two a file, and rewrites that halve
  }
}

}  // namespace
}  // namespace vs::scan
