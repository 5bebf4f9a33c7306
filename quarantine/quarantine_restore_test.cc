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

// The restore with a stand-in for sudo that runs its command as the caller:
// these tests check what is read, written, checked and left, not sudo's rights.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(bin_.c_str(), 0755);
    WriteFile(sudo_, "#!/bin/sh\nexec \"$@\"\n", 0755);
    WriteFile(refusing_, "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n", 0755);
  }

  TempDir dir_;
  std::string bin_ = dir_ / "bin";
  std::string sudo_ = bin_ + "/sudo";
  std::string refusing_ = bin_ + "/refusing-sudo";
  std::string copy_ = dir_ / "q.001";
  std::string back_ = dir_ / "it's\nback";
};

TEST_F(RestoreTest, CopiesTheContentBackThenRemovesTheCopy) {
  // Larger than a pipe's buffer, so that it arrives in many pieces.
  std::string content(1 << 20, 'x');
  content += "end";
  WriteFile(copy_, content);
  const QuarantineEntry entry = entryFor("/unused", copy_, content);
  const Status copied = CopyBack(entry, back_, sudo_);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(ReadFile(back_), content);
  EXPECT_EQ(ReadFile(copy_), content);  // the copy stays until it is removed
  const Status removed = RemoveCopy(entry, sudo_);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_NE(::access(copy_.c_str(), F_OK), 0);
}

TEST_F(RestoreTest, FailuresLeaveTheCopyAndNoNewFile) {
  struct Case {
    const char* name;
    std::string inQuarantine;  // what the quarantine's copy holds; empty: no copy
    std::string recorded;      // what the record says the file held
    bool knownDigest = true;
    bool refused = false;      // sudo refuses
    std::string wantError;
  };
  const Case cases[] = {
      {"other_content", "other file", "recorded file", true, false, "holds another file than the record says"},
      {"other_size_without_digest", "other file", "short", false, false, "holds another file"},
      {"sudo_refuses", "content", "content", true, true, "sudo: a password is required"},
      {"copy_missing", "", "content", true, false, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(copy_.c_str());
    if (!c.inQuarantine.empty()) WriteFile(copy_, c.inQuarantine);
    QuarantineEntry entry = entryFor("/unused", copy_, c.recorded);
    if (!c.knownDigest) entry.sha256.clear();
    const Status copied = CopyBack(entry, back_, c.refused ? refusing_ : sudo_);
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().message().find(c.wantError), std::string::npos) << copied.error().message();
    EXPECT_NE(::access(back_.c_str(), F_OK), 0) << "the new file is left behind";
    if (!c.inQuarantine.empty()) {
      EXPECT_EQ(ReadFile(copy_), c.inQuarantine);
    }
  }
}

TEST_F(RestoreTest, NeverReplacesWhatHoldsTheName) {
  WriteFile(copy_, "content");
  const QuarantineEntry entry = entryFor("/unused", copy_, "content");
  const std::string target = dir_ / "target";

  WriteFile(back_, "the user's new file");
  EXPECT_FALSE(CopyBack(entry, back_, sudo_).has_value());
  EXPECT_EQ(ReadFile(back_), "the user's new file");

  // A link, even a dangling one, is neither followed nor replaced.
  ::unlink(back_.c_str());
  ASSERT_EQ(::symlink(target.c_str(), back_.c_str()), 0);
  EXPECT_FALSE(CopyBack(entry, back_, sudo_).has_value());
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(back_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(copy_), "content");
}

TEST_F(RestoreTest, RemoveCopySaysWhatFailed) {
  const QuarantineEntry entry = entryFor("/unused", copy_, "content");
  const Status gone = RemoveCopy(entry, sudo_);  // nothing to remove
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().message().find("sudo rm -- " + copy_), std::string::npos) << gone.error().message();
  WriteFile(copy_, "content");
  const Status refused = RemoveCopy(entry, refusing_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("a password is required"), std::string::npos);
  EXPECT_EQ(ReadFile(copy_), "content");
}

TEST(CopyBack, NeedsTheNameInTheQuarantine) {
  QuarantineEntry entry = entryFor("/h/a", "", "a");
  TempDir dir;
  const std::string to = dir / "a";
  EXPECT_FALSE(CopyBack(entry, to, "/bin/false").has_value());
  EXPECT_NE(::access(to.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vs::quarantine
