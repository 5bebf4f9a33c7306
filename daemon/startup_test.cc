#include "daemon/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace vs::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

using Lines = std::vector<std::string>;

// Sets (or, with nullopt, unsets) one environment variable for the life of
// the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvGuard() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh home folder, removed with everything in it at the end. Discovery
// drops every path containing "/tmp/", so the home is made below the working
// folder (the build folder under ctest) rather than below /tmp, or in
// /dev/shm (a tmpfs on Linux) when the working folder itself lies below /tmp.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "home") {
    const std::string name = "startup_test_" + prefix + ".XXXXXX";
    std::string tmpl = (fs::current_path() / name).string();
    if (tmpl.find("/tmp/") != std::string::npos) tmpl = (fs::path("/dev/shm") / name).string();
    if (const char* made = ::mkdtemp(tmpl.data())) {
      path_ = made;
    } else {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  bool usable() const { return str().find("/tmp/") == std::string::npos; }
  // Makes the folder `rel` (relative to the home) with its parents.
  void dir(const std::string& rel) const { fs::create_directories(path_ / rel); }

 private:
  fs::path path_;
};

#define SKIP_IF_UNDER_TMP(home)                                                      \
  if ((home).path().empty()) return; /* the failure is already recorded */          \
  if (!(home).usable()) {                                                            \
    GTEST_SKIP() << "run from a folder whose path has no /tmp/ in it: discovery "    \
                    "skips such paths, so a home below it would find nothing";       \
  }

TEST(RootDirFrom, CutsTheExecutableName) {
  struct Case {
    const char* name;
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {"usual", "/opt/scan/daemon", "/opt/scan"},
      {"in_root_folder", "/daemon", ""},  // the icons are then looked up under /assets/
      {"dots_dashes_underscores", "/opt/scan/virus-scan_d.1", "/opt/scan"},
      {"other_character_in_name", "/opt/scan/daemon+1", "/opt/scan/daemon+1"},
      {"space_in_name", "/opt/scan/my daemon", "/opt/scan/my daemon"},
      {"space_in_folder", "/opt/my scan/daemon", "/opt/my scan"},
      {"non_ascii_name", "/opt/scan/d\xc3\xa6mon", "/opt/scan/d\xc3\xa6mon"},
      {"invalid_utf8_name", "/opt/scan/d\xff", "/opt/scan/d\xff"},
      {"invalid_utf8_folder", "/opt/\xff/daemon", "/opt/\xff"},
      {"backslash_separator", "C:\\scan\\daemon", "C:\\scan"},
      {"trailing_slash", "/opt/scan/", "/opt/scan/"},
      {"no_slash", "daemon", "daemon"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootDirFrom(c.exe), c.want);
  }
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisBinary) {
  const Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).filename(), "daemon_startup_test");
  EXPECT_EQ(RootDirFrom(*exe), fs::path(*exe).parent_path().string());
}

TEST(CleanArgument, KeepsOnlyAsciiWordCharactersAndDashes) {
  struct Case {
    std::string name;
    std::string arg;
    std::string want;
  };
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
  want.insert(want.end(), {"MyStuffxy", "Desktop", "b"});
  EXPECT_EQ(WatchListFrom({"My Stuff/../x.y", "../..", "", "Desktop", "\xff", "b"}), want);
}

TEST(HomeDir, FailsWhenUnsetOrEmpty) {
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(env == nullptr ? "unset" : "empty");
    const Result<std::string> got = HomeDir(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "$HOME is not defined");
  }
  for (const char* env : {"/home/u", "/home/my user", "relative", " "}) {
    SCOPED_TRACE(env);
    const Result<std::string> got = HomeDir(env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, env);
  }
}

TEST(FatalLine, StartsWithTheLocalDateAndTime) {
  struct Case {
    const char* name;
    const char* tz;
    std::time_t now;
    const char* want;
  };
  const Case cases[] = {
      {"padded_fields", "UTC0", 981173106, "2001/02/03 04:05:06 oops"},
      {"local_not_utc", "XYZ-2", 946684799, "2000/01/01 01:59:59 oops"},  // UTC+2
      {"epoch", "UTC0", 0, "1970/01/01 00:00:00 oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FatalLine("oops", c.now), c.want);
  }
  ::tzset();
  EXPECT_EQ(FatalLine("", 0).size(), std::string("1970/01/01 00:00:00 ").size());
}

constexpr char kStampRegex[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(FatalDeathTest, WritesOneStampedLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pattern caches may own threads
  EXPECT_EXIT(Fatal("boom"), ::testing::ExitedWithCode(1), std::string(kStampRegex) + "boom\n$");
}

TEST(RunStartupDeathTest, HomeUnsetOrEmptyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pattern caches may own threads
  // The fatal path ends start-up before the quarantine set-up, so nothing is
  // run on the folder named here.
  const std::string q = "/nonexistent/quarantine";
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        (void)RunStartup({"Stuff"}, q);
      },
      ::testing::ExitedWithCode(1), std::string(kStampRegex) + "\\$HOME is not defined\n$");
  EXPECT_EXIT(
      {
        ::setenv("HOME", "", 1);
        (void)RunStartup({}, q);
      },
      ::testing::ExitedWithCode(1), std::string(kStampRegex) + "\\$HOME is not defined\n$");
}

TEST(LineSplitter, JoinsLinesCutAtPieceBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Lines want;  // every line, the unterminated last one included
  };
  const Case cases[] = {
      {"one_piece", {"a\nb\n"}, {"a", "b"}},
      {"cut_inside_a_line", {"/h/one\n/h/t", "wo\n"}, {"/h/one", "/h/two"}},
      {"cut_before_line_feed", {"/h/one", "\n/h/two\n"}, {"/h/one", "/h/two"}},
      {"cut_after_line_feed", {"/h/one\n", "/h/two\n"}, {"/h/one", "/h/two"}},
      {"line_over_three_pieces", {"/h/", "lo", "ng\n"}, {"/h/long"}},
      {"unterminated_last_line", {"a\nb"}, {"a", "b"}},
      {"empty_lines_kept", {"\n\na\n"}, {"", "", "a"}},
      {"empty_pieces", {"", "a", "", "\n", ""}, {"a"}},
      {"no_output", {}, {}},
      {"spaces_and_tabs_kept", {" a b\t\n"}, {" a b\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    Lines got;
    for (const std::string& piece : c.pieces) {
      for (std::string& line : splitter.Feed(piece)) got.push_back(std::move(line));
    }
    if (std::optional<std::string> last = splitter.Finish()) got.push_back(*last);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ExtensionEntry, CutsTheHomePrefixAndSkipsTheRest) {
  struct Case {
    const char* name;
    const char* line;
    const char* home;
    std::optional<std::string> want;
  };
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
  const std::string first = home + "/.config/" + std::string(980, 'a') + "/Extensions";
  const std::string second = home + "/.config/b c/extensions";
  ASSERT_LT(first.size(), 1024u);
  ASSERT_GT(first.size() + 1 + second.size(), 1024u);  // `second` is cut by the first read
  const std::string output = first + "\n" + second;    // no final line feed
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  const Lines got = ReadExtensionEntries(fds[0], home);
  ::close(fds[0]);
  EXPECT_THAT(got, ElementsAre(first.substr(home.size() + 1), ".config/b c/extensions"));
}

TEST(DiscoverExtensionFolders, FindsFoldersEndingInXtensions) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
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
    want.push_back(".config/profile-" + std::to_string(i) + "-" + std::string(60, 'p') +
                   "/Extensions");
  }
  for (const std::string& dir : want) home.dir(dir);
  home.dir(".config/tmp/cache/Extensions");  // holds "/tmp/": never listed
  home.dir(".config/Extensionsold");         // does not end in "xtensions"
  home.dir("Extensions");                    // not under .config
  std::ofstream(home.path() / ".config/app/xtensions");  // a file, not a folder

  const Lines got = DiscoverExtensionFolders(home.str());
  std::size_t outputBytes = 0;
  for (const std::string& dir : got) outputBytes += home.str().size() + 1 + dir.size() + 1;
  EXPECT_GT(outputBytes, 3 * 1024u);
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
  EnvGuard path("PATH", home.str());  // no find in it
  EXPECT_THAT(DiscoverExtensionFolders(home.str()), IsEmpty());
}

// A stand-in for sudo on PATH. The real one would act on the real system as
// root; this test needs only to know that the set-up ran before discovery.
// The stand-in records its arguments and carries out only the mkdir, which
// makes the quarantine folder (named like an extension folder) appear for the
// discovery that follows; the chmods are recorded, not done.
void writeSudoStandIn(const fs::path& bin, const fs::path& record) {
  fs::create_directories(bin);
  std::ofstream(bin / "sudo") << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$*\" >> '" << record.string() << "'\n"
                              << "[ \"$1\" = -n ] && shift\n"
                              << "[ \"$1\" = mkdir ] && exec \"$@\"\n"
                              << "exit 0\n";
  fs::permissions(bin / "sudo", fs::perms(0755));
}

TEST(RunStartup, BuildsTheWatchListAfterTheQuarantineSetUp) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
  TempHome tools("tools");
  writeSudoStandIn(tools.path() / "bin", tools.path() / "calls");
  home.dir(".config/app/Extensions");
  const std::string quarantine = home.str() + "/.config/vault/Extensions";
  EnvGuard homeEnv("HOME", home.str());
  EnvGuard path("PATH", (tools.path() / "bin").string() + ":/usr/bin:/bin");

  const StartupState got = RunStartup({"My Stuff/../x.y", "../..", "Desktop"}, quarantine);

  EXPECT_EQ(got.homeDir, home.str());
  const Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(got.rootDir, fs::path(*exe).parent_path().string());
  const Lines head = {"Downloads", "Desktop", "Documents", "Pictures",
                      "Videos",    "Music",   "MyStuffxy", "Desktop"};
  ASSERT_GE(got.scanDirList.size(), head.size());
  EXPECT_THAT(Lines(got.scanDirList.begin(), got.scanDirList.begin() + head.size()),
              ElementsAreArray(head));
  EXPECT_THAT(Lines(got.scanDirList.begin() + head.size(), got.scanDirList.end()),
              UnorderedElementsAreArray({".config/app/Extensions", ".config/vault/Extensions"}));
  std::ifstream calls(tools.path() / "calls");
  std::string first;
  std::getline(calls, first);
  EXPECT_EQ(first, "-n mkdir -p " + quarantine);
}

}  // namespace
}  // namespace vs::daemon
