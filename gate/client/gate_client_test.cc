/*
 * Tests the parsing of the gate's and sudo's output on fixed strings, then the move and the access
 * check against a shell script in sudo's place. Each case's script acts out one ending, so the
 * gate file is never executed and only its owner and mode matter. The fixture's tests share one
 * scratch folder for gate, script, log and judged file. They are skipped unless run as root, since
 * IsRootsAlone wants root as the owner; the two parsing tests run for any user.
 */
#include "gate/client/gate_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::gate_client {
namespace {

using test_support::ReadCalls;
using test_support::WriteFile;
using test_support::WriteRecorder;

// The path is what remains after the prefix, opening quote included, and the last two characters
// are cut. For "moved to '/q/it's'\n" that is 19 - 10 - 2 = 7 characters, so inner quotes survive.
// An empty path gives 12 characters, below the minimum of 10 + 3.
TEST(SuccessPath, TakesOnlyOneWholeLineOfTheGate) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"moved", "moved to '/VirusScan/quarantine/a b'\n", "/VirusScan/quarantine/a b"},
      {"quote_inside", "moved to '/q/it's'\n", "/q/it's"},
      {"no_line_feed", "moved to '/q/a'", std::nullopt},
      {"line_feed_in_the_name", "moved to '/q/a\nb.001'\n", "/q/a\nb.001"},
      {"empty_path", "moved to ''\n", std::nullopt},
      {"other_word", "restored to '/q/a'\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SuccessPath(c.out, gate::kMovedTo), c.want);
  }
}

// A line counts only with both a known beginning and a known refusal phrase. The host warning has
// just the beginning, so the search goes on to the next line; the gate's own message lacks the
// beginning.
TEST(SudoRefusal, TellsSudosOwnRefusalsFromItsWarnings) {
  EXPECT_EQ(SudoRefusal("sudo: a password is required\n"), "sudo: a password is required");
  EXPECT_EQ(SudoRefusal("sudo: unable to resolve host vm\nSorry, user u is not allowed to execute 'x'\n"),
            "Sorry, user u is not allowed to execute 'x'");
  EXPECT_EQ(SudoRefusal("sudo: The \"no new privileges\" flag is set, which prevents sudo from running as root.\n"),
            "sudo: The \"no new privileges\" flag is set, which prevents sudo from running as root.");
  EXPECT_EQ(SudoRefusal("sudo: unable to resolve host vm: Name or service not known\n"), std::nullopt);
  EXPECT_EQ(SudoRefusal("virusscan-gate: /h/x: not the file that was judged\n"), std::nullopt);
}

// A root-owned stand-in gate (the sudo stand-in never runs it) and a sudo
// stand-in that logs its calls and then does what a case says.
class GateClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the gate must be root's: needs root to make one";
    WriteFile(gate_, "", 0755);
    WriteFile(file_, "judged\n");
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // Also runs after a skip in SetUp, when fd_ is still -1.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Drops the log of the case before, so that ReadCalls sees this case's calls alone.
  GateCommand sudoDoing(const std::string& lines) {
    ::unlink((dir_ / "sudo.log").c_str());
    return {.sudo = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log", lines), .gate = gate_};
  }

  // Must stay the first member: the initializers of gate_ and file_ use it.
  TempDir dir_;
  std::string gate_ = dir_ / "gate";
  std::string file_ = dir_ / "bad.txt";
  int fd_ = -1;
};

TEST_F(GateClient, AMoveIsWhatTheGateSaysOrWhatTheFolderShowsWhenItsAnswerIsLost) {
  struct Case {
    const char* name;
    std::string sudo;  // shell lines; "$4" is the file
    bool moved;
    std::string quarantined;
    bool confirmed;
    std::string detail;
  };
  const Case cases[] = {
      {"moved", "rm \"$4\"; echo \"moved to '/q/bad.txt'\"", true, "/q/bad.txt", false, ""},
      // sudo killed, or the line lost: the file's absence tells.
      {"killed_after_the_move", "rm \"$4\"; kill -9 $$", true, "", true, ""},
      {"line_lost", "rm \"$4\"", true, "", true, ""},
      {"killed_before_the_move", "kill -9 $$", false, "", false, "signal: killed"},
      // A refusal is clear, whatever became of the file meanwhile.
      {"refused", "rm \"$4\"; echo 'virusscan-gate: x: not the file that was judged' >&2; exit 68", false, "",
       false, "virusscan-gate: x: not the file that was judged"},
      {"sudo_refused", "echo 'sudo: a password is required' >&2; exit 1", false, "", false,
       "sudo: a password is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have removed the file. The descriptor must then be reopened: the old one
    // would still refer to the removed inode, and a file left in place would look moved.
    WriteFile(file_, "judged\n");
    ::close(fd_);
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    const MoveResult got = MoveThroughGate(sudoDoing(c.sudo), file_, fd_);
    EXPECT_EQ(got.moved, c.moved);
    EXPECT_EQ(got.quarantined, c.quarantined);
    EXPECT_EQ(got.confirmed, c.confirmed);
    EXPECT_EQ(got.detail, c.detail);
    const auto calls = ReadCalls(dir_ / "sudo.log");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-n", gate_, "move", file_}));
  }
}

TEST_F(GateClient, AGateThatOthersMayChangeIsNeverRun) {
  // Group write (0775) and write for others (0757) each hit one bit of the 022 mask.
  for (const mode_t mode : {0775, 0757}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(gate_.c_str(), mode), 0);
    const MoveResult got = MoveThroughGate(sudoDoing("echo \"moved to '/q/x'\""), file_, fd_);
    EXPECT_FALSE(got.moved);
    EXPECT_NE(got.detail.find("is not root's alone: not run"), std::string::npos) << got.detail;
    EXPECT_TRUE(ReadCalls(dir_ / "sudo.log").empty() || ReadCalls(dir_ / "sudo.log")[0].empty());
    EXPECT_EQ(CheckGateAccess({.sudo = dir_ / "sudo", .gate = gate_}).access, GateAccess::kNotRoots);
  }
  // With the gate's own mode good again, only the folder can cause the answer. Mode 0777 lacks the
  // sticky bit that would excuse it.
  ASSERT_EQ(::chmod(gate_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // a folder above it
  EXPECT_FALSE(MoveThroughGate(sudoDoing("exit 0"), file_, fd_).moved);
  EXPECT_EQ(CheckGateAccess({.sudo = dir_ / "sudo", .gate = gate_}).access, GateAccess::kNotRoots);
}

TEST_F(GateClient, AccessAsksSudoToListTheMoveAndQuotesItsRefusal) {
  struct AccessCase {
    const char* name;
    const char* sudo;  // shell lines of the sudo stand-in
    GateAccess want;
    const char* said;
  };
  // For old_rules the first query has the gate's path as "$3" and fails; the second, for the
  // earlier command, has nice there and succeeds.
  const AccessCase cases[] = {
      {"allowed", "exit 0", GateAccess::kAllowed, ""},
      {"refused", "echo 'sudo: a password is required' >&2; exit 1", GateAccess::kRefused,
       "sudo: a password is required"},
      {"old_rules", "[ \"$3\" = nice ] && exit 0; exit 1", GateAccess::kOldRules, ""},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessCheck got = CheckGateAccess(sudoDoing(c.sudo));
    EXPECT_EQ(got.access, c.want);
    EXPECT_EQ(got.sudoSaid, c.said);
    // A refused query is followed by a second one for the old rules, so only the first call is
    // compared.
    const auto calls = ReadCalls(dir_ / "sudo.log");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-n", "-l", gate_, "move", "/"}));
  }
  EXPECT_EQ(CheckGateAccess({.sudo = dir_ / "sudo", .gate = dir_ / "missing"}).access, GateAccess::kMissing);
}

}  // namespace
}  // namespace vs::gate_client
