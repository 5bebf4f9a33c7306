/*
 * Checks ClassOf against fixed paths and Next against whole sequences of waiting states, both from
 * tables. Choices turns a sequence into a string of letters, so a wrong turn shows by its
 * position. The run count carries over between calls, so each sequence starts on a new
 * SettleOrder.
 */
#include "settle/settle_order.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::settle {
namespace {

TEST(SettleOrder, FirstFoldersAreWholeFolders) {
  const SettleOrder order({"/h/Downloads", "/h/.config/chromium/Default/Extensions"});
  struct Case {
    const char* name;
    const char* path;
    SettleClass want;
  };
  const Case cases[] = {
      {"download", "/h/Downloads/x.zip", SettleClass::kFirst},
      {"deeper", "/h/Downloads/a/b/c.pdf", SettleClass::kFirst},
      {"extension", "/h/.config/chromium/Default/Extensions/abc/1.0/x.js", SettleClass::kFirst},
      {"same_prefix_other_folder", "/h/Downloads2/x.zip", SettleClass::kOther},
      {"documents", "/h/Documents/x.pdf", SettleClass::kOther},
      {"parent_of_a_first_folder", "/h/x", SettleClass::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order.ClassOf(c.path), c.want);
  }
  // With no folders the loop in ClassOf has nothing to try and falls through to kOther.
  EXPECT_EQ(SettleOrder().ClassOf("/h/Downloads/x.zip"), SettleClass::kOther);  // no first folders
}

// Which class goes at each hand-over, for a run of choices; 'F' or 'O'.
std::string Choices(SettleOrder& order, const std::vector<std::pair<bool, bool>>& waiting) {
  std::string out;
  for (const auto& [first, other] : waiting) {
    // Next changes the caller's order, so each letter depends on the calls before it.
    out += order.Next(first, other) == SettleClass::kFirst ? 'F' : 'O';
  }
  return out;
}

TEST(SettleOrder, FirstClassGoesFirstButNeverStarvesTheOthers) {
  const std::pair<bool, bool> both{true, true}, firstOnly{true, false}, otherOnly{false, true};
  struct Case {
    const char* name;
    std::vector<std::pair<bool, bool>> waiting;
    std::string want;
  };
  // With both waiting, four F bring run_ to 4, the fifth call gives O and sets it to 0, and the
  // eleventh is again the first of a run. In the last row otherOnly clears a run of 3, so four
  // more F fit before the next O.
  const std::vector<Case> cases = {
      {"first_alone", {firstOnly, firstOnly, firstOnly, firstOnly, firstOnly, firstOnly}, "FFFFFF"},
      {"other_alone", {otherOnly, otherOnly}, "OO"},
      {"both_waiting_all_along", std::vector<std::pair<bool, bool>>(11, both), "FFFFOFFFFOF"},
      // Downloads that go while nothing else waits do not count against the others.
      {"first_alone_then_both", {firstOnly, firstOnly, firstOnly, both, both, both, both, both}, "FFFFFFFO"},
      {"an_other_resets_the_run", {both, both, both, otherOnly, both, both, both, both, both}, "FFFOFFFFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleOrder order({"/h/Downloads"});
    EXPECT_EQ(Choices(order, c.waiting), c.want);
  }
}

}  // namespace
}  // namespace vs::settle
