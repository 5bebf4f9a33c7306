/*
 * Checks the listing of quarantined files at two levels. The DescribeRecord tests pass record text
 * built with RecordLine and RestoreLine straight to the function and compare the whole text it
 * returns. The QuarantineCommand tests start the built program as a child process whose
 * environment points into a temporary folder, then look at its exit status and output. A test that
 * needs a listed file writes the record first, because the program's runs share nothing but the
 * files in that folder.
 */
#include "quarantine/quarantine_list.h"

#include "output/report_escape.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process/process.h"
#include "quarantine/sha256.h"
#include "test_support/quarantine_entry.h"
#include "test_support/test_util.h"

namespace vs::quarantine {
namespace {

using test_support::SampleEntry;

// The expected text holds local times, so TZ is set to UTC and tzset() makes the C library take it
// up before anything is formatted.
TEST(DescribeRecord, ListsEachEntryWithItsStateAndHowToRestoreIt) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // An entry with neither a name in the quarantine nor a size: the listing then shows "unknown"
  // and offers no restore command.
  QuarantineEntry unnamed = SampleEntry();
  unnamed.quarantineName.clear();
  unnamed.size.reset();
  const std::string record = RecordLine(SampleEntry()) + "garbage\n" + RecordLine(unnamed);
  EXPECT_EQ(DescribeRecord(record, "/r.log"),
            "2 files quarantined (record: /r.log).\n\n"
            "[1] 2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/it's bad.zip\n"
            "  size:     42 bytes\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  now:      /VirusScan/quarantine/it's bad.zip.001\n"
            "  state:    in the quarantine; put it back with: virusscan-quarantine restore 1\n"
            "\n"
            "line 2 of the record is not readable (not a quarantine record line): garbage\n\n"
            "[2] 2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/it's bad.zip\n"
            "  size:     unknown\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  now:      in the quarantine, under a name the scanner did not tell\n\n");
  // An empty record gives one sentence of its own and not a count of 0 files.
  EXPECT_EQ(DescribeRecord("", "/r.log"), "No file has been quarantined (record: /r.log).\n");
}

// A restored file is listed as restored, without a restore command that
// could only fail now.
TEST(DescribeRecord, ShowsWhenAndWhereAFileWasRestored) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Differs from the sample in its original path alone and shares even the name in the quarantine.
  // It must still be listed as not restored, so a restore has to be matched on the whole entry.
  QuarantineEntry other = SampleEntry();
  other.originalPath = "/home/u/Downloads/other.zip";
  // The time is 3600 seconds after the sample's, hence 23:13:20 in the expected text against
  // 22:13:20 for the move.
  const Restore restore{.time = 1'700'003'600, .restoredTo = "/home/u/kept/it's bad.zip", .entry = SampleEntry()};
  EXPECT_EQ(DescribeRecord(RecordLine(SampleEntry()) + RecordLine(other), "/r.log", RestoreLine(restore) + "junk\n"),
            "2 files quarantined, 1 of them restored since (record: /r.log).\n\n"
            "[1] 2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/it's bad.zip\n"
            "  size:     42 bytes\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  was:      /VirusScan/quarantine/it's bad.zip.001\n"
            "  state:    restored 2023-11-14 23:13:20 +0000 to /home/u/kept/it's bad.zip\n\n"
            "[2] 2023-11-14 22:13:20 +0000  Test.Marker.UNOFFICIAL\n"
            "  file:     /home/u/Downloads/other.zip\n"
            "  size:     42 bytes\n"
            "  sha256:   " + Sha256Hex("x") + "\n"
            "  now:      /VirusScan/quarantine/it's bad.zip.001\n"
            "  state:    in the quarantine; put it back with: virusscan-quarantine restore 2\n\n"
            "line 2 of the restore record is not readable (not a restore record line): junk\n\n");
}


// The built virusscan-quarantine beside this test binary, with a scratch
// state folder and, first in PATH, a stand-in for sudo that runs its command
// as the caller.
class QuarantineCommand : public ::testing::Test {
 protected:
  // The status stays -1 when the child did not start or was ended by a signal, so it can't be
  // mistaken for an exit code that a test expects.
  struct Ran {
    int status = -1;
    std::string output;  // standard output and error
  };

  void SetUp() override {
    ::mkdir(bin_.c_str(), 0755);
    test_support::WriteFile(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
    ::mkdir(state_.c_str(), 0700);
    ::mkdir((state_ + "/virusscan").c_str(), 0700);
  }

  // Returns the lister built beside this test.
  static std::string lister() {
    // The link /proc/self/exe names the running test binary, so the lister is found whatever the
    // working directory is.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    EXPECT_FALSE(error) << error.message();
    return error ? "" : (self.parent_path() / "virusscan-quarantine").string();
  }

  // Runs the lister with `args`, by its path, or by `name` through PATH.
  Ran run(const std::vector<std::string>& args, const std::string& name = "") {
    // env -i drops the caller's environment, so the real home and state folders stay out of the
    // test. The shell sends standard error into the one pipe that is read, then exec replaces it
    // with $0, the program, and its arguments. A `name` without a slash is looked up in the PATH
    // given here.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + dir_.path().string(),
                                     "XDG_STATE_HOME=" + state_, "PATH=" + bin_ + ":/usr/bin:/bin", "TZ=UTC0",
                                     "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", name.empty() ? lister() : name};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran;
    auto child = process::Start(argv, {.pipeStdout = true});
    EXPECT_TRUE(child.has_value());
    if (!child) return ran;
    // The output is read before Wait(): a child that fills the pipe blocks until someone reads it,
    // and would not end.
    ran.output = process::ReadOutputs(child->stdoutFd(), -1).out;
    const auto status = child->Wait();
    if (status && !status->signaled) ran.status = status->code;
    return ran;
  }

  TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay first and state_
  // must come before record_.
  std::string bin_ = dir_ / "bin";
  std::string state_ = dir_ / "state";
  std::string record_ = state_ + "/virusscan/quarantine.log";
};

// Exit status 0 means the request was met, 2 that the command line was wrong and the usage is
// shown, and 1 that a well-formed request could not be carried out. No record exists here, so
// number 3 is past the end of a list of 0.
TEST_F(QuarantineCommand, AnswersEachCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* output;  // a regular expression over the whole output
  };
  const Case cases[] = {
      {"list", {}, 0, "No file has been quarantined \\(record: .*quarantine.log\\)\\.\n"},
      {"help", {"--help"}, 0, "usage: virusscan-quarantine .*"},
      {"short_help", {"-h"}, 0, "usage: virusscan-quarantine .*"},
      {"version", {"--version"}, 0, "virusscan-quarantine [0-9]+\\.[0-9]+\\.[0-9]+\n"},
      {"unknown_word", {"list"}, 2, "usage: .*"},
      {"unknown_option", {"--all"}, 2, "usage: .*"},
      {"restore_without_number", {"restore"}, 2, "usage: .*"},
      {"restore_zero", {"restore", "0"}, 2, "usage: .*"},
      {"restore_not_a_number", {"restore", "1x"}, 2, "usage: .*"},
      {"restore_too_many", {"restore", "1", "/a", "/b"}, 2, "usage: .*"},
      {"restore_past_the_end", {"restore", "3"}, 1,
       "virusscan-quarantine: there is no file 3: the record lists 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.output;
    EXPECT_THAT(ran.output, ::testing::MatchesRegex(c.output));
  }
}

// The restore hint names a command that works: the plain name when that
// name, through PATH, runs this very lister; else the lister's absolute path
// (a build folder's lister is not on PATH, or another one is found first).
TEST_F(QuarantineCommand, TheRestoreHintNamesTheListerAsItCanBeRun) {
  test_support::WriteFile(record_, RecordLine(SampleEntry()), 0600);
  // Cuts the command out of the listing: 18 is the length of the text searched for, and the
  // command ends at the line feed. If the text is missing, the whole output comes back, so that
  // the failed comparison shows it.
  const auto hint = [&] {
    const Ran ran = run({});
    const std::size_t at = ran.output.find("put it back with: ");
    return at == std::string::npos ? ran.output : ran.output.substr(at + 18, ran.output.find('\n', at) - at - 18);
  };
  EXPECT_EQ(hint(), lister() + " restore 1");  // not on PATH
  // A link leads to the same file, so the plain name is good enough for the hint.
  ASSERT_EQ(::symlink(lister().c_str(), (bin_ + "/virusscan-quarantine").c_str()), 0);
  EXPECT_EQ(hint(), "virusscan-quarantine restore 1");
  // The link has to go first, since copy_file refuses a target that exists.
  ASSERT_EQ(::unlink((bin_ + "/virusscan-quarantine").c_str()), 0);
  std::filesystem::copy_file(lister(), bin_ + "/virusscan-quarantine");  // another lister by that name
  EXPECT_EQ(hint(), lister() + " restore 1");
  const std::string spaced = dir_ / "my tools";
  ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
  std::filesystem::copy_file(lister(), spaced + "/virusscan-quarantine");
  // The folder name holds a space, so the path must come back in single quotes to be usable in a
  // shell. ListerCommand is called directly with bin_ as the PATH value, where a different file
  // has the plain name.
  EXPECT_EQ(ListerCommand(spaced + "/virusscan-quarantine", bin_.c_str()), "'" + spaced + "/virusscan-quarantine'");
}

// A failed restore records nothing: the listing still offers it.
TEST_F(QuarantineCommand, FailedRestoreRecordsNothing) {
  QuarantineEntry entry = SampleEntry();
  entry.originalPath = dir_ / "Downloads-a.zip";
  // RestoreEntry turns down a name that does not start with the gate's quarantine folder, before
  // it asks the gate for anything.
  entry.quarantineName = dir_ / "gone.zip";  // no such copy
  test_support::WriteFile(record_, RecordLine(entry), 0600);
  const Ran failed = run({"restore", "1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.output.find("nothing was restored"), std::string::npos) << failed.output;
  EXPECT_NE(::access(entry.originalPath.c_str(), F_OK), 0);
  // A second run reads the files afresh, so this would fail if the first had noted a restore.
  EXPECT_NE(run({}).output.find("virusscan-quarantine restore 1"), std::string::npos);
}

}  // namespace
}  // namespace vs::quarantine
