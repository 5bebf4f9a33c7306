/*
 * Checks how lines of find's output become watch-list entries, at three levels: single lines from
 * a table, known bytes sent through a pipe, and the real find run over a scratch home. Discovery
 * drops paths that contain "/tmp/", so each test with a scratch home first skips itself when that
 * home lies below such a path. Entries are compared relative to the home folder.
 */
#include "daemon/extension_folders.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/home_fixture.h"

namespace vs::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using test_support::EnvGuard;
using test_support::TempHome;
using Lines = std::vector<std::string>;

TEST(ExtensionEntry, CutsTheHomePrefixAndSkipsTheRest) {
  struct Case {
    const char* name;
    const char* line;
    const char* home;
    std::optional<std::string> want;
  };
  // A nullopt means the line is dropped. With home "/home/u", the line
  // "/home/user2/.config/a/Extensions" starts with the same seven characters, but the next one is
  // "s" and not a slash. A home given as "/home/u/" needs a second slash after it, which find's
  // output has because the search starts at home + "/.config".
  const Case cases[] = {
      {"usual", "/home/u/.config/app/Extensions", "/home/u", ".config/app/Extensions"},
      {"spaces_inside_kept", "/home/u/.config/My App/Extensions", "/home/u",
       ".config/My App/Extensions"},
      {"home_with_spaces", "/home/my user/.config/a/extensions", "/home/my user",
       ".config/a/extensions"},
      {"leading_and_trailing_spaces", "/home/u/.config/ a /Extensions ", "/home/u",
       ".config/ a /Extensions "},
      {"tmp_folder", "/home/u/.config/tmp/app/Extensions", "/home/u", std::nullopt},
      {"tmp_in_home_path", "/tmp/u/.config/a/Extensions", "/tmp/u", std::nullopt},
      {"tmp_prefix_of_name_kept", "/home/u/.config/tmpx/Extensions", "/home/u",
       ".config/tmpx/Extensions"},
      {"other_home_with_same_start", "/home/user2/.config/a/Extensions", "/home/u", std::nullopt},
      {"outside_home", "/etc/Extensions", "/home/u", std::nullopt},
      {"home_itself", "/home/u", "/home/u", std::nullopt},
      {"home_and_slash", "/home/u/", "/home/u", std::nullopt},
      {"empty_line", "", "/home/u", std::nullopt},
      {"home_with_trailing_slash", "/home/u//.config/a/Extensions", "/home/u/",
       ".config/a/Extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionEntry(c.line, c.home), c.want);
  }
}

// A real pipe whose reader takes 1024 bytes at a time: a line that straddles
// the first read boundary must come out whole.
TEST(ReadExtensionEntries, CarriesALineCutByTheReadSize) {
  const std::string home = "/home/u";
  // This line is 7 + 9 + 980 + 11 = 1007 bytes, 1008 with its line feed. The first read of 1024
  // bytes therefore ends 16 bytes into the second line, just after "/home/u/.config/", and the
  // next read brings "b c/extensions".
  const std::string first = home + "/.config/" + std::string(980, 'a') + "/Extensions";
  const std::string second = home + "/.config/b c/extensions";
  ASSERT_LT(first.size(), 1024u);
  ASSERT_GT(first.size() + 1 + second.size(), 1024u);  // `second` is cut by the first read
  const std::string output = first + "\n" + second;    // no final line feed
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 1038 bytes fit into the pipe's buffer, so this write finishes although nobody reads yet.
  // Closing the write end afterwards is what lets the reader see the end.
  ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  const Lines got = ReadExtensionEntries(fds[0], home);
  ::close(fds[0]);
  EXPECT_THAT(got, ElementsAre(first.substr(home.size() + 1), ".config/b c/extensions"));
}

TEST(DiscoverExtensionFolders, FindsFoldersEndingInXtensions) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
  // find also descends into folders that match, so the nested case must yield both the outer and
  // the inner folder.
  Lines want = {
      ".config/app/Extensions",
      ".config/other/extensions",
      ".config/MyExtensions",
      ".config/tmpx/Extensions",
      ".config/nested/Extensions/sub/Extensions",
      ".config/nested/Extensions",
      ".config/My App/Extensions",   // spaces inside a name stay
      ".config/ lead/Extensions",
      ".config/trail /Extensions",
      ".config/tab\there/Extensions",
  };
  // Enough long names that find's output is several 1024-byte reads, so some
  // lines are cut by a read boundary.
  for (int i = 0; i < 40; ++i) {
    // Each entry is at least 89 bytes long, so 40 of them make 3560 bytes even without the home
    // prefix, more than three reads.
    want.push_back(".config/profile-" + std::to_string(i) + "-" + std::string(60, 'p') +
                   "/Extensions");
  }
  for (const std::string& dir : want) home.dir(dir);
  home.dir(".config/tmp/cache/Extensions");  // holds "/tmp/": never listed
  home.dir(".config/Extensionsold");         // does not end in "xtensions"
  home.dir("Extensions");                    // not under .config
  { std::ofstream file(home.path() / ".config/app/xtensions"); }  // a file, not a folder

  const Lines got = DiscoverExtensionFolders(home.str());
  std::size_t outputBytes = 0;
  // Rebuilds the size of find's output line by line: home, slash, entry, line feed.
  for (const std::string& dir : got) outputBytes += home.str().size() + 1 + dir.size() + 1;
  EXPECT_GT(outputBytes, 3 * 1024u);
  // find lists folders in the order the file system gives them, so the order is left open.
  EXPECT_THAT(got, UnorderedElementsAreArray(want));
}

TEST(DiscoverExtensionFolders, HomeWithSpacesIsCutInTheRightPlace) {
  TempHome home("my home");
  SKIP_IF_UNDER_TMP(home);
  home.dir(".config/my browser/Extensions");
  EXPECT_THAT(DiscoverExtensionFolders(home.str()), ElementsAre(".config/my browser/Extensions"));
}

TEST(DiscoverExtensionFolders, NothingWhenFindFindsNothingOrIsMissing) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
  EXPECT_THAT(DiscoverExtensionFolders(home.str()), IsEmpty());  // no .config: find fails
  home.dir(".config/app/Extensions");
  // The folder now exists, so an empty result can only come from find not being started.
  EnvGuard path("PATH", home.str());  // no find in it
  EXPECT_THAT(DiscoverExtensionFolders(home.str()), IsEmpty());
}

}  // namespace
}  // namespace vs::daemon
