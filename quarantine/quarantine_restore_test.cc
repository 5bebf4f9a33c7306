#include "quarantine/quarantine_restore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quarantine/sha256.h"
#include "test_support/test_util.h"

namespace vs::quarantine {
namespace {

using test_support::ReadFile;
using vs::TempDir;
using test_support::WriteFile;

QuarantineEntry entryFor(const std::string& original, const std::string& inQuarantine,
                         const std::string& content) {
  QuarantineEntry entry;
  entry.time = 1'700'000'000;
  entry.originalPath = original;
  entry.signature = "Test.Marker.UNOFFICIAL";
  entry.size = content.size();
  entry.sha256 = Sha256Hex(content);
  entry.quarantineName = inQuarantine;
  return entry;
}

TEST(RestoreLine, ParsesBackToTheSameRestore) {
  ::setenv("TZ", "CET-1", 1);  // an offset other than zero must survive too
  ::tzset();
  QuarantineEntry odd = entryFor("/h/tab\there\nnew line \\ back", "/q/x\ty.001", "c");
  odd.size.reset();
  odd.sha256.clear();
  const std::vector<Restore> cases = {
      {.time = 1'700'000'100, .restoredTo = "/h/Downloads/a.zip", .entry = entryFor("/h/a.zip", "/q/a.zip", "a")},
      {.time = 1'700'000'200, .restoredTo = "/elsewhere/\ttab\nline\x01", .entry = odd},
  };
  for (const Restore& c : cases) {
    const std::string line = RestoreLine(c);
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the names hold
    const Result<Restore> back = ParseRestoreLine(line);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
  }
}

TEST(RestoreLine, RefusesWhatIsNotARestoreLine) {
  const std::string record = RecordLine(entryFor("/h/a", "/q/a", "a"));
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no_tabs", "garbage"},
      {"a_bare_record_line", record},  // its old path would be taken for the time
      {"bad_time", "yesterday\t/h/a\t" + record},
      {"cut_record", "2023-11-14T22:13:20+0000\t/h/a\t" + record.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRestoreLine(c.line).has_value());
  }
}

TEST(RestoreRecordPath, LiesBesideTheQuarantineRecord) {
  EXPECT_EQ(RestoreRecordPath("/home/u/.local/state/virusscan/quarantine.log"),
            "/home/u/.local/state/virusscan/quarantine-restored.log");
}

TEST(ReadRecordState, NumbersReadableEntriesAndMarksOnlyTheRestoredOne) {
  // The scanner reuses a name in the quarantine once the file under it is
  // gone: the restore of the first entry must not mark the second.
  const QuarantineEntry first = entryFor("/h/a.zip", "/q/a.zip", "first");
  QuarantineEntry second = entryFor("/h/b/a.zip", "/q/a.zip", "second");
  second.time += 60;
  const Restore restore{.time = 1'700'000'030, .restoredTo = "/h/a.zip", .entry = first};
  const std::string record = RecordLine(first) + "\ngarbage\n" + RecordLine(second);
  const std::string restores = "not a restore\n" + RestoreLine(restore);

  const RecordState state = ReadRecordState(record, restores);
  ASSERT_EQ(state.entries.size(), 2u);
  EXPECT_EQ(state.entries[0].number, 1u);
  EXPECT_EQ(state.entries[0].line, 1u);
  EXPECT_EQ(state.entries[0].restored, restore);
  EXPECT_EQ(state.entries[1].number, 2u);  // the unreadable line takes no number
  EXPECT_EQ(state.entries[1].line, 4u);
  EXPECT_EQ(state.entries[1].entry, second);
  EXPECT_FALSE(state.entries[1].restored.has_value());
  ASSERT_EQ(state.unreadableRecord.size(), 1u);
  EXPECT_EQ(state.unreadableRecord[0].line, 3u);
  EXPECT_EQ(state.unreadableRecord[0].text, "garbage");
  ASSERT_EQ(state.unreadableRestores.size(), 1u);
  EXPECT_EQ(state.unreadableRestores[0].line, 1u);
}

// The restore through stand-ins for sudo and the gate (a root-owned file
// the stand-in never runs): these tests check what is asked and what is
// checked afterwards; the real gate is tested with real sudo in the sandbox.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs only a gate of root's: needs root to make one";
    WriteFile(gate_, "", 0755);
  }
  // A sudo stand-in that logs its arguments and runs `lines`.
  gate_client::GateCommand sudoDoing(const std::string& lines) {
    ::unlink((dir_ / "sudo.log").c_str());
    return {.sudo = test_support::WriteRecorder(dir_ / "sudo", dir_ / "sudo.log", lines), .gate = gate_};
  }
  QuarantineEntry entry(const std::string& content) {
    return {.time = 1, .originalPath = back_, .signature = "S", .size = content.size(),
            .sha256 = Sha256Hex(content), .quarantineName = "/VirusScan/quarantine/it's.001"};
  }

  TempDir dir_;
  std::string gate_ = dir_ / "gate";
  std::string back_ = dir_ / "it's\nback";
};

TEST_F(RestoreTest, AsksTheGateForTheNameAndChecksWhatCameBack) {
  const std::string gives = "printf %s \"$5\" > /dev/null; printf 'content' > \"$5\"; echo \"restored to '$5'\"";
  const RestoreOutcome ok = RestoreEntry(entry("content"), back_, sudoDoing(gives));
  EXPECT_TRUE(ok.restored);
  EXPECT_EQ(ok.problem, "");
  EXPECT_EQ(test_support::ReadCalls(dir_ / "sudo.log").at(0),
            (std::vector<std::string>{"-n", gate_, "restore", "it's.001", back_}));
  ::unlink(back_.c_str());
  // Back, but not the file the record names: restored, and said so.
  const RestoreOutcome other = RestoreEntry(entry("something else"), back_, sudoDoing(gives));
  EXPECT_TRUE(other.restored);
  EXPECT_NE(other.problem.find("holds another file than the record says (7 bytes"), std::string::npos)
      << other.problem;
}

TEST_F(RestoreTest, RefusalsRestoreNothing) {
  const RestoreOutcome refused = RestoreEntry(
      entry("c"), back_,
      sudoDoing("echo \"virusscan-gate: it's.001 in the quarantine is another user's file\" >&2; exit 72"));
  EXPECT_FALSE(refused.restored);
  EXPECT_EQ(refused.problem, "virusscan-gate: it's.001 in the quarantine is another user's file");
  // A record line naming something outside the quarantine never reaches the gate.
  for (const std::string& name : {std::string("/etc/shadow"), std::string("/VirusScan/quarantine/a/b"),
                                  std::string("/VirusScan/quarantine/"), std::string()}) {
    SCOPED_TRACE(name);
    QuarantineEntry e = entry("c");
    e.quarantineName = name;
    const RestoreOutcome out = RestoreEntry(e, back_, sudoDoing("exit 0"));
    EXPECT_FALSE(out.restored);
    EXPECT_FALSE(out.problem.empty());
    EXPECT_TRUE(test_support::ReadCalls(dir_ / "sudo.log").empty() ||
                test_support::ReadCalls(dir_ / "sudo.log")[0].empty());
  }
}

}  // namespace
}  // namespace vs::quarantine
