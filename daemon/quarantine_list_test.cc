#include "daemon/quarantine_list.h"

#include "daemon/report_escape.h"

#include <stdlib.h>

#include <string>

#include "daemon/sha256.h"
#include "daemon/test_util.h"
#include "gtest/gtest.h"
#include "process/process.h"

namespace vs::daemon {
namespace {

// Returns what bash makes of `word`: the real shell is the judge of quoting.
std::string throughBash(const std::string& word) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  auto child = process::Start({"/bin/bash", "-c", "printf %s " + word + " > '" + out + "'"});
  EXPECT_TRUE(child.has_value());
  if (!child) return "";
  const auto status = child->Wait();
  EXPECT_TRUE(status.has_value() && status->success());
  return testing::ReadFile(out);
}

TEST(ShellQuote, BashGivesBackEveryByte) {
  const std::string cases[] = {
      "/h/plain",        "/h/it's",          "/h/$(rm -rf ~)`x` \"q\" \\", "/h/a\nb\tc\x01",
      "/h/\xff\xc3\xa9", "/h/-n",            "/h/a'\n'b",                  "",
      "/h/\xc2\x9b[31m red",  // a C1 CSI: a terminal would obey it
      "/h/line\xe2\x80\xa8sep", "/h/caf\xc3\xa9 \\ \\x41",  "/h/cut\xc3",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(EscapeForReport(ShellQuote(c)));
    EXPECT_EQ(throughBash(ShellQuote(c)), c);
    // Printed raw, the command is plain text (nothing for EscapeForReport
    // to escape but backslashes): what a terminal shows and a copy takes is
    // what was printed.
    std::string doubled;
    for (const char ch : ShellQuote(c)) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(EscapeForReport(ShellQuote(c)), doubled);
  }
}

QuarantineEntry sample() {
  QuarantineEntry entry;
  entry.time = 1'700'000'000;
  entry.originalPath = "/home/u/Downloads/it's bad.zip";
  entry.signature = "Test.Marker.UNOFFICIAL";
  entry.size = 42;
  entry.sha256 = Sha256Hex("x");
  entry.quarantineName = "/VirusScan/quarantine/it's bad.zip.001";
  return entry;
}

TEST(DescribeRecord, ListsEachEntryWithItsRestoreCommand) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  QuarantineEntry unnamed = sample();
  unnamed.quarantineName.clear();
  unnamed.size.reset();
  const std::string record = RecordLine(sample()) + "garbage\n" + RecordLine(unnamed);
  EXPECT_EQ(DescribeRecord(record, "/r.log"),
            "2 files quarantined (record: /r.log).\n\n"
            "2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/it's bad.zip\n"
            "  size:     42 bytes\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  now:      /VirusScan/quarantine/it's bad.zip.001\n"
            "  restore:  (set -C; sudo cat -- '/VirusScan/quarantine/it'\\''s bad.zip.001' > "
            "'/home/u/Downloads/it'\\''s bad.zip') && sudo rm -- "
            "'/VirusScan/quarantine/it'\\''s bad.zip.001'\n\n"
            "line 2 of the record is not readable (not a quarantine record line): garbage\n\n"
            "2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/it's bad.zip\n"
            "  size:     unknown\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  now:      in the quarantine, under a name the scanner did not tell\n\n");
  EXPECT_EQ(DescribeRecord("", "/r.log"), "No file has been quarantined (record: /r.log).\n");
}

// The printed command, run by a shell, puts the file back and never
// overwrites a file that took the old name meanwhile. `sudo` is a stand-in
// that runs its command as the caller: the test checks the command's shape,
// not sudo's rights.
TEST(RestoreCommand, PutsTheFileBackWithoutOverwriting) {
  testing::TempDir dir;
  const std::string bin = dir / "bin";
  ::mkdir(bin.c_str(), 0755);
  testing::WriteFile(bin + "/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
  QuarantineEntry entry = sample();
  entry.originalPath = dir / "it's\nback";
  entry.quarantineName = dir / "q.001";
  testing::WriteFile(entry.quarantineName, "content");
  auto run = [&] {
    auto child = process::Start(
        {"/usr/bin/env", "PATH=" + bin + ":/usr/bin:/bin", "/bin/bash", "-c", RestoreCommand(entry)});
    EXPECT_TRUE(child.has_value());
    const auto status = child->Wait();
    return status.has_value() && status->success();
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(testing::ReadFile(entry.originalPath), "content");
  EXPECT_NE(::access(entry.quarantineName.c_str(), F_OK), 0);

  testing::WriteFile(entry.quarantineName, "again");
  EXPECT_FALSE(run());  // the old path is taken: nothing is overwritten or removed
  EXPECT_EQ(testing::ReadFile(entry.originalPath), "content");
  EXPECT_EQ(testing::ReadFile(entry.quarantineName), "again");
}

}  // namespace
}  // namespace vs::daemon
