/*
 * Checks how the root folder and the home folder are derived: tables of inputs for the two text
 * functions, and one test on the running binary that ties its reported path to RootDirFrom.
 */
#include "daemon/program_paths.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::daemon {
namespace {

namespace fs = std::filesystem;

TEST(RootDirFrom, CutsTheExecutableName) {
  struct Case {
    const char* name;
    const char* exe;
    const char* want;
  };
  // The cut needs every character after the last separator to be an allowed one: the "+" in
  // "daemon+1" leaves that path whole, while a space or an invalid byte in an earlier folder does
  // not matter.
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
  const Result<std::string> exe = gate_client::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  // This is the test binary's own name, so renaming the build target means changing this line too.
  EXPECT_EQ(fs::path(*exe).filename(), "daemon_program_paths_test");
  EXPECT_EQ(RootDirFrom(*exe), fs::path(*exe).parent_path().string());
}

TEST(HomeDir, FailsWhenUnsetOrEmpty) {
  // The cast gives both elements the type const char*; a bare nullptr beside "" would not compile
  // here.
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(env == nullptr ? "unset" : "empty");
    const Result<std::string> got = HomeDir(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "$HOME is not defined");
  }
  // HomeDir passes on non-empty text unchanged, even a relative path or a single space.
  for (const char* env : {"/home/u", "/home/my user", "relative", " "}) {
    SCOPED_TRACE(env);
    const Result<std::string> got = HomeDir(env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, env);
  }
}

}  // namespace
}  // namespace vs::daemon
