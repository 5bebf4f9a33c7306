#include "daemon/start_sequence.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/program_paths.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_support/home_fixture.h"

namespace vs::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using test_support::EnvGuard;
using test_support::TempHome;
using Lines = std::vector<std::string>;

const std::string kKeepsOnly =
    " (a folder argument keeps only ASCII letters, digits, \"_\" and \"-\")";

constexpr char kStampRegex[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Returns `told` with the date and time cut from the start of every line,
// after checking that each line has one.
std::string undated(const std::string& told) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t lf; (lf = told.find('\n', at)) != std::string::npos; at = lf + 1) {
    const std::string line = told.substr(at, lf - at);
    EXPECT_THAT(line, ::testing::ContainsRegex(kStampRegex));
    out += line.substr(std::min(line.size(), std::size_t{20})) + "\n";
  }
  EXPECT_EQ(at, told.size()) << "an unterminated line";
  return out;
}

TEST(RunStartupDeathTest, HomeUnsetOrEmptyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pattern caches may own threads
  // The fatal path ends start-up before the quarantine set-up, so nothing is
  // run on the folder named here.
  const std::string q = "/nonexistent/quarantine";
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        (void)RunStartup({"Stuff"}, {q, "/nonexistent/db"});
      },
      ::testing::ExitedWithCode(1), std::string(kStampRegex) + "\\$HOME is not defined\n$");
  EXPECT_EXIT(
      {
        ::setenv("HOME", "", 1);
        (void)RunStartup({}, {q, "/nonexistent/db"});
      },
      ::testing::ExitedWithCode(1), std::string(kStampRegex) + "\\$HOME is not defined\n$");
}

// A stand-in for sudo on PATH. The real one would act on the real system as
// root; this test needs only to know that the set-up ran before discovery.
// The stand-in records its arguments and, for the gate's set-up, makes the
// quarantine folder `quarantine` (named like an extension folder), so that it
// appears for the discovery that follows.
void writeSudoStandIn(const fs::path& bin, const fs::path& record, const std::string& quarantine) {
  fs::create_directories(bin);
  std::ofstream(bin / "sudo") << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$*\" >> '" << record.string() << "'\n"
                              << "[ \"$3\" = setup ] && mkdir -p '" << quarantine << "'\n"
                              << "exit 0\n";
  fs::permissions(bin / "sudo", fs::perms(0755));
}

TEST(RunStartup, BuildsTheWatchListAfterTheQuarantineSetUp) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
  TempHome tools("tools");
  home.dir(".config/app/Extensions");
  const std::string quarantine = home.str() + "/.config/vault/Extensions";
  writeSudoStandIn(tools.path() / "bin", tools.path() / "calls", quarantine);
  EnvGuard homeEnv("HOME", home.str());
  EnvGuard path("PATH", (tools.path() / "bin").string() + ":/usr/bin:/bin");

  home.dir("db");
  std::ofstream(home.path() / "db/fresh.ndb") << "Test.Sig:0:*:414243\n";

  ::testing::internal::CaptureStderr();
  const StartupState got =
      RunStartup({"My Stuff/../x.y", "../..", "Desktop"}, {quarantine, home.str() + "/db", "sudo", "/usr/bin/true"});
  const std::string told = undated(::testing::internal::GetCapturedStderr());

  // One line for each changed or dropped argument, none for the fresh database.
  EXPECT_EQ(told, "folder argument \"My Stuff/../x.y\" is watched as " + home.str() +
                      "/MyStuffxy" + kKeepsOnly + "\n" +
                      "folder argument \"../..\" names no folder and is ignored" +
                      kKeepsOnly + "\n");

  EXPECT_EQ(got.homeDir, home.str());
  const Result<std::string> exe = gate_client::ExecutablePath();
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
  EXPECT_EQ(first, "-n /usr/bin/true setup");  // a root-owned stand-in path that sudo never runs
}

TEST(RunStartup, TellsOfAMissingDatabase) {
  TempHome home;
  SKIP_IF_UNDER_TMP(home);
  TempHome tools("tools");
  writeSudoStandIn(tools.path() / "bin", tools.path() / "calls", home.str() + "/q");
  home.dir("empty-db");
  EnvGuard homeEnv("HOME", home.str());
  EnvGuard path("PATH", (tools.path() / "bin").string() + ":/usr/bin:/bin");

  ::testing::internal::CaptureStderr();
  (void)RunStartup({"Projects"}, {home.str() + "/q", home.str() + "/empty-db", "sudo", "/usr/bin/true"});
  EXPECT_EQ(undated(::testing::internal::GetCapturedStderr()),
            "no ClamAV signature database in " + home.str() +
                "/empty-db: every scan fails until there is one; get it with: sudo freshclam\n");
}

}  // namespace
}  // namespace vs::daemon
