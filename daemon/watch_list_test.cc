/*
 * Checks how folder arguments turn into the list of watched folders: what cleaning strips from an
 * argument, how the results join the default folders, and which notes explain a change. The tests
 * compare strings only, so none of the folders named here has to exist.
 */
#include "daemon/watch_list.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

using Lines = std::vector<std::string>;

TEST(CleanArgument, KeepsOnlyAsciiWordCharactersAndDashes) {
  struct Case {
    std::string name;
    std::string arg;
    std::string want;
  };
  // A \x escape takes in every hex digit that follows it, so "\x7f" and "d" are separate literals;
  // joined, they would form one escape. "../.." cleans to nothing because both dots and slashes
  // are dropped.
  const Case cases[] = {
      {"plain", "Projects", "Projects"},
      {"dash_and_underscore", "my_files-2", "my_files-2"},
      {"spaces_slashes_dots", "My Stuff/../x.y", "MyStuffxy"},
      {"parent_references", "../..", ""},
      {"absolute_path", "/etc/passwd", "etcpasswd"},
      {"empty", "", ""},
      {"control_characters", "a\tb\nc\x01\x7f" "d", "abcd"},
      {"invalid_utf8", "\xff\xfe" "ok\xc3", "ok"},
      {"non_ascii_letters", "D\xc3\xa9j\xc3\xa0", "Dj"},  // Déjà: é and à are not ASCII
      {"shell_characters", "$(rm -rf ~);`x`|y", "rm-rfxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanArgument(c.arg), c.want);
  }
}

TEST(WatchListFrom, DefaultsThenCleanedArgumentsInOrder) {
  const Lines defaults = {"Downloads", "Desktop", "Documents", "Pictures", "Videos", "Music"};
  EXPECT_EQ(WatchListFrom({}), defaults);

  Lines want = defaults;
  // Three of the six arguments ("../..", "" and "\xff") clean to nothing and add no entry.
  // "Desktop" is a default already and is still listed again: duplicates are not merged.
  want.insert(want.end(), {"MyStuffxy", "Desktop", "b"});
  EXPECT_EQ(WatchListFrom({"My Stuff/../x.y", "../..", "", "Desktop", "\xff", "b"}), want);
}

TEST(ArgumentNotes, OneLineForEachChangedOrDroppedArgument) {
  const std::string why = " (a folder argument keeps only ASCII letters, digits, \"_\" and \"-\")";
  EXPECT_EQ(ArgumentNotes({"Projects", "my_files-2"}, "/home/u"), Lines{});
  EXPECT_EQ(ArgumentNotes({"my.stuff", "Projects", "../..", "a\nb"}, "/home/u"),
            (Lines{"folder argument \"my.stuff\" is watched as /home/u/mystuff" + why,
                   "folder argument \"../..\" names no folder and is ignored" + why,
                   // a line feed in the argument cannot start a line of its own
                   "folder argument \"a\\nb\" is watched as /home/u/ab" + why}));
  // An empty argument gets a note although cleaning changes nothing in it.
  EXPECT_EQ(ArgumentNotes({""}, "/home/u"),
            Lines{"folder argument \"\" names no folder and is ignored" + why});
}

}  // namespace
}  // namespace vs::daemon
