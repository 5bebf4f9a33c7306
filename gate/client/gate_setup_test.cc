#include "gate/client/gate_setup.h"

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

namespace vs::gate_client {
namespace {

namespace fs = std::filesystem;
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
// system, while these tests must see the exact argument list of every call
// and steer which call fails. It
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

std::string gateCall(const std::string& gate) { return "-n " + gate + " setup"; }

// Folder states in which the status query does not refuse: the gate's set-up
// runs, once.
TEST(SetUpQuarantine, RunsTheGatesSetUpUnlessRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& base);
    const char* folder;  // below the temporary base
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "VirusScan/quarantine"},
      {"present_and_reachable",
       [](const fs::path& base) { fs::create_directories(base / "VirusScan/quarantine"); },
       "VirusScan/quarantine"},
      {"component_is_a_file",  // ENOTDIR is not a refusal
       [](const fs::path& base) { std::ofstream(base / "plain"); }, "plain/quarantine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.prepare(tmp.path());
    SudoStandIn sudo(tmp.path());
    PathGuard path(sudo.path());
    const QuarantineOutcome got = SetUpQuarantine((tmp.path() / c.folder).string(), "sudo", "/usr/bin/true");
    EXPECT_FALSE(got.skipped);
    EXPECT_TRUE(got.ran);
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(sudo.calls(), std::vector<std::string>{gateCall("/usr/bin/true")});
  }
}

TEST(SetUpQuarantine, TellsAFailedOrMissingSudo) {
  TempDir tmp;
  {
    SudoStandIn sudo(tmp.path(), 1);
    PathGuard path(sudo.path());
    const QuarantineOutcome got = SetUpQuarantine((tmp.path() / "q").string(), "sudo", "/usr/bin/true");
    EXPECT_FALSE(got.ran);
    EXPECT_EQ(got.failure, "exit status 1");
  }
  PathGuard path(tmp.path().string());  // no sudo anywhere
  const QuarantineOutcome got = SetUpQuarantine((tmp.path() / "q").string(), "sudo", "/usr/bin/true");
  EXPECT_FALSE(got.ran);
  EXPECT_THAT(got.failure, ::testing::HasSubstr("No such file or directory"));
}

// Runs SetUpQuarantine(folder) in a child process that has dropped to the
// unprivileged user nobody (root is never refused a status query), and
// returns the child's outcome encoded in its exit status: 100 for skipped,
// 1 when the set-up ran, 0 when it failed.
int setUpAsNobody(const std::string& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(101);
    }
    const QuarantineOutcome got = SetUpQuarantine(folder, "sudo", "/usr/bin/true");
    ::_exit(got.skipped ? 100 : got.ran ? 1 : 0);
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
  // The state a complete set-up leaves behind: the parent denies search to
  // all but root.
  const fs::path parent = tmp.path() / "VirusScan";
  fs::create_directories(parent / "quarantine");
  fs::permissions(parent, fs::perms(0664));

  EXPECT_EQ(setUpAsNobody((parent / "quarantine").string()), 100);
  EXPECT_THAT(sudo.calls(), IsEmpty());

  // The same user with a reachable folder runs the set-up, so the silence
  // above is the refusal and not a stand-in that nobody cannot run.
  const fs::path open = tmp.path() / "Open";
  fs::create_directory(open);
  EXPECT_EQ(setUpAsNobody((open / "quarantine").string()), 1);
  EXPECT_EQ(sudo.calls(), std::vector<std::string>{gateCall("/usr/bin/true")});

  // Root is never refused, so as root the set-up runs in the refusing state.
  const QuarantineOutcome asRoot = SetUpQuarantine((parent / "quarantine").string(), "sudo", "/usr/bin/true");
  EXPECT_FALSE(asRoot.skipped);
  EXPECT_TRUE(asRoot.ran);
}

}  // namespace
}  // namespace vs::gate_client
