#include "daemon/quarantine.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "base/temp_dir.h"

namespace vs::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;

// Puts PATH to `value` for the life of the guard.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in for sudo, put first on PATH. The real sudo would act on the real
// system and cannot be made to fail at a chosen step, while these tests must
// see the exact argument list of every call and steer which call fails. It
// appends its arguments as one line to a record file and exits with status 1
// (sudo's own failure status) on call number `failAt`; every other call
// succeeds without doing anything.
class SudoStandIn {
 public:
  SudoStandIn(const fs::path& base, int failAt = 0)
      : bin_(base / "bin"), recordDir_(base / "record"), path_(bin_.string() + ":/usr/bin:/bin") {
    fs::create_directory(bin_);
    fs::create_directory(recordDir_);
    // The record folder is open to all: a test may run the chain as nobody.
    fs::permissions(recordDir_, fs::perms(0777));
    const fs::path script = bin_ / "sudo";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$*\" >> '" << record().string() << "'\n"
                          << "n=$(wc -l < '" << record().string() << "')\n"
                          << "[ \"$n\" -eq " << failAt << " ] && exit 1\n"
                          << "exit 0\n";
    fs::permissions(script, fs::perms(0755));
  }
  fs::path record() const { return recordDir_ / "calls"; }
  const std::string& path() const { return path_; }
  std::vector<std::string> calls() const { return readLines(record()); }

 private:
  fs::path bin_;
  fs::path recordDir_;
  std::string path_;
};

std::vector<std::string> allFour(const std::string& folder, const std::string& parent) {
  return {"-n mkdir -p " + folder, "-n chmod 0664 " + parent, "-n chmod 2660 " + folder,
          "-n chmod -R 2660 " + folder};
}

TEST(QuarantineCommands, ChmodsTheParentFolder) {
  using Argv = std::vector<std::string>;
  EXPECT_THAT(QuarantineCommands(kQuarantineDir),
              ElementsAre(Argv{"sudo", "-n", "mkdir", "-p", "/VirusScan/quarantine"},
                          Argv{"sudo", "-n", "chmod", "0664", "/VirusScan"},
                          Argv{"sudo", "-n", "chmod", "2660", "/VirusScan/quarantine"},
                          Argv{"sudo", "-n", "chmod", "-R", "2660", "/VirusScan/quarantine"}));
  EXPECT_EQ(QuarantineCommands("/q")[1].back(), "/");
  EXPECT_EQ(QuarantineCommands("/a/b/")[1].back(), "/a");
}

// Folder states in which the status query does not refuse: the whole chain
// runs, in order.
TEST(SetUpQuarantine, RunsAllFourCommandsUnlessRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& base);
    const char* folder;  // below the temporary base
    const char* parent;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "VirusScan/quarantine", "VirusScan"},
      {"present_and_reachable",
       [](const fs::path& base) { fs::create_directories(base / "VirusScan/quarantine"); },
       "VirusScan/quarantine", "VirusScan"},
      {"component_is_a_file",  // ENOTDIR is not a refusal
       [](const fs::path& base) { std::ofstream(base / "plain"); }, "plain/quarantine", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.prepare(tmp.path());
    SudoStandIn sudo(tmp.path());
    PathGuard path(sudo.path());
    const std::string folder = (tmp.path() / c.folder).string();
    const QuarantineOutcome got = SetUpQuarantine(folder);
    EXPECT_FALSE(got.skipped);
    EXPECT_EQ(got.commandsSucceeded, 4);
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(sudo.calls(), allFour(folder, (tmp.path() / c.parent).string()));
  }
}

TEST(SetUpQuarantine, StopsAtTheFirstFailingCommand) {
  for (int failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE("failing call " + std::to_string(failAt));
    TempDir tmp;
    SudoStandIn sudo(tmp.path(), failAt);
    PathGuard path(sudo.path());
    const std::string folder = (tmp.path() / "VirusScan/quarantine").string();
    const std::vector<std::string> want = allFour(folder, (tmp.path() / "VirusScan").string());

    const QuarantineOutcome got = SetUpQuarantine(folder);
    EXPECT_EQ(got.commandsSucceeded, failAt - 1);
    EXPECT_EQ(got.failure, "sudo " + want[failAt - 1] + ": exit status 1");
    EXPECT_EQ(sudo.calls(), std::vector<std::string>(want.begin(), want.begin() + failAt));
  }
}

TEST(SetUpQuarantine, StopsWhenSudoCannotBeStarted) {
  TempDir tmp;
  PathGuard path(tmp.path().string());  // an empty folder: no sudo anywhere
  const QuarantineOutcome got = SetUpQuarantine((tmp.path() / "q").string());
  EXPECT_EQ(got.commandsSucceeded, 0);
  EXPECT_THAT(got.failure, ::testing::StartsWith("sudo -n mkdir -p "));
  EXPECT_THAT(got.failure, ::testing::HasSubstr("No such file or directory"));
}

// Runs SetUpQuarantine(folder) in a child process that has dropped to the
// unprivileged user nobody (root is never refused a status query), and
// returns the child's outcome encoded in its exit status: 100 for skipped,
// otherwise the number of commands that succeeded.
int setUpAsNobody(const std::string& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(101);
    }
    const QuarantineOutcome got = SetUpQuarantine(folder);
    ::_exit(got.skipped ? 100 : got.commandsSucceeded);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SetUpQuarantine, SkipsWhenTheQueryIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to the user nobody; as any other user the "
                    "refused query cannot be set up honestly";
  }
  TempDir tmp;
  SudoStandIn sudo(tmp.path());
  PathGuard path(sudo.path());
  // The state a complete chain leaves behind: the parent denies search to all
  // but root.
  const fs::path parent = tmp.path() / "VirusScan";
  fs::create_directories(parent / "quarantine");
  fs::permissions(parent, fs::perms(0664));

  EXPECT_EQ(setUpAsNobody((parent / "quarantine").string()), 100);
  EXPECT_THAT(sudo.calls(), IsEmpty());

  // The same user with a reachable folder runs the chain, so the silence
  // above is the refusal and not a stand-in that nobody cannot run.
  const fs::path open = tmp.path() / "Open";
  fs::create_directory(open);
  EXPECT_EQ(setUpAsNobody((open / "quarantine").string()), 4);
  EXPECT_EQ(sudo.calls(), allFour((open / "quarantine").string(), open.string()));

  // Root is never refused, so as root the chain runs in the refusing state.
  const QuarantineOutcome asRoot = SetUpQuarantine((parent / "quarantine").string());
  EXPECT_FALSE(asRoot.skipped);
  EXPECT_EQ(asRoot.commandsSucceeded, 4);
}

// The real sudo, mkdir and chmod on a temporary folder: the modes they leave.
TEST(SetUpQuarantine, RealCommandsSetTheModes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: sudo would ask a non-root user for a password";
  }
  if (::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "sudo is not installed";
  TempDir tmp;
  const fs::path parent = tmp.path() / "VirusScan";
  const fs::path folder = parent / "quarantine";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "old.bin") << "x";

  const QuarantineOutcome got = SetUpQuarantine(folder.string());
  ASSERT_EQ(got.failure, "");
  ASSERT_EQ(got.commandsSucceeded, 4);
  auto mode = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  };
  EXPECT_EQ(mode(parent), 0664u);
  EXPECT_EQ(mode(folder), 02660u);
  EXPECT_EQ(mode(folder / "inner"), 02660u);
  EXPECT_EQ(mode(folder / "inner" / "old.bin"), 02660u);
}

}  // namespace
}  // namespace vs::daemon
