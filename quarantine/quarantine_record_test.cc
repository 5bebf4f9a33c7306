/*
 * Tests the record's building blocks one by one: the choice of path, the line format in both
 * directions, the append, and the reading of a held descriptor. Tests that need files work in a
 * temporary folder, apart from the one that writes to /dev/full. Failures are checked as returned
 * results.
 */
#include "quarantine/quarantine_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "gtest/gtest.h"
#include "quarantine/sha256.h"
#include "test_support/quarantine_entry.h"
#include "test_support/test_util.h"

namespace vs::quarantine {
namespace {

using test_support::ReadFile;
using vs::TempDir;
using test_support::WriteFile;

// A relative or empty $XDG_STATE_HOME counts as unset and $HOME takes over; an empty $HOME gives
// no path.
TEST(QuarantineRecordPath, FollowsXdgStateHomeThenHome) {
  EXPECT_EQ(QuarantineRecordPath("/s", "/h"), "/s/virusscan/quarantine.log");
  EXPECT_EQ(QuarantineRecordPath(nullptr, "/h"), "/h/.local/state/virusscan/quarantine.log");
  EXPECT_EQ(QuarantineRecordPath("", "/h"), "/h/.local/state/virusscan/quarantine.log");
  EXPECT_EQ(QuarantineRecordPath("rel", "/h"), "/h/.local/state/virusscan/quarantine.log");
  EXPECT_EQ(QuarantineRecordPath(nullptr, nullptr), "");
  EXPECT_EQ(QuarantineRecordPath(nullptr, ""), "");
}

TEST(RecordLine, RoundTripsHostileNamesOnOneLine) {
  QuarantineEntry entry = test_support::SampleEntry();
  // Holds the two separators, a backslash, a control byte and a byte that is not valid UTF-8. The
  // space after \xff is needed: without it the compiler would read the e as one more hex digit.
  entry.originalPath = "/h/a\tb\nc\\d\x01\xff e";
  entry.signature = "Sig\tName";
  entry.quarantineName = "/q/a\tb\nc\\d\x01\xff e.001";
  const std::string line = RecordLine(entry);
  // The first line feed is also the last byte, so none from the names got through unescaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5);
  const Result<QuarantineEntry> back = ParseRecordLine(line);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, entry);

  // Absent size and digest are written as "-" and must come back absent, not as 0 or as the text
  // "-".
  QuarantineEntry unknown = entry;
  unknown.size.reset();
  unknown.sha256.clear();
  const Result<QuarantineEntry> unknownBack = ParseRecordLine(RecordLine(unknown));
  ASSERT_TRUE(unknownBack.has_value());
  EXPECT_EQ(*unknownBack, unknown);

  // The first two have one and two fields instead of six. The third has six and a good time, so it
  // gets as far as the size, where "big" is no number.
  for (const char* bad : {"", "a\tb", "2023-11-14T22:13:20+0000\t/a\tS\tbig\t-\t/q"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRecordLine(bad).has_value());
  }
}

// Neither folder exists at first, so the first call makes both and the second finds them. The
// modes are checked because the record names the user's files.
TEST(AppendRecordLine, MakesPrivateFoldersAndAppends) {
  TempDir dir;
  const std::string path = dir / "state/virusscan/quarantine.log";
  ASSERT_TRUE(AppendRecordLine(path, "one\n").has_value());
  ASSERT_TRUE(AppendRecordLine(path, "two\n").has_value());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendRecordLine, ReportsAFullDisk) {
  // /dev/full fails every write with ENOSPC, like a full file system.
  const Status got = AppendRecordLine("/dev/full", "line\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("No space left on device"), std::string::npos)
      << got.error().message();
}

// A plain file stands where a parent folder should be, so the folder below it can't be made and
// the call must fail.
TEST(AppendRecordLine, ReportsAnUnwritableFolder) {
  TempDir dir;
  WriteFile(dir / "state", "a file, not a folder");
  EXPECT_FALSE(AppendRecordLine(dir / "state/virusscan/quarantine.log", "line\n").has_value());
}

// The worker's descriptor, opened before the scan, is what the record reads
// after the move, from the start whatever an engine read through it.
TEST(ReadFileFacts, ReadsTheWholeContentAfterTheFileWasMovedOrUnlinked) {
  TempDir dir;
  const std::string content = "infected content\n";
  WriteFile(dir / "a", content);
  WriteFile(dir / "b", content);
  // Both descriptors are opened before the names change, since afterwards the old paths lead
  // nowhere.
  const UniqueFd renamed(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd unlinked(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "b").c_str()), 0);  // what a copy across file systems does
  char first[4];
  // This moves the offset to 4. Reading on from there would count 13 bytes, not the 17 of the
  // content, so the size check below catches it.
  ASSERT_EQ(::read(unlinked.get(), first, sizeof first), 4);  // an engine read some of it
  for (const UniqueFd* held : {&renamed, &unlinked}) {
    const Result<FileFacts> facts = ReadFileFacts(held->get());
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    EXPECT_EQ(facts->size, content.size());
    EXPECT_EQ(facts->sha256, Sha256Hex(content));
  }
  // A bad descriptor must give an error and not the facts of an empty file.
  EXPECT_FALSE(ReadFileFacts(-1).has_value());
}

}  // namespace
}  // namespace vs::quarantine
