#include "engine/report_reader.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "process/process.h"

namespace vs::engine {
namespace {

// The summary block clamscan 1.4.6 prints after a scan of one file.
std::string summary(const std::string& infected, const std::string& extra = "") {
  return "\n----------- SCAN SUMMARY -----------\n"
         "Known viruses: 1\n"
         "Engine version: 1.4.6\n"
         "Scanned directories: 0\n"
         "Scanned files: 1\n"
         "Infected files: " + infected + "\n" + extra +
         "Data scanned: 0.00 MB\n"
         "Data read: 0.00 MB (ratio 0.00:1)\n"
         "Time: 0.013 sec (0 m 0 s)\n"
         "Start Date: 2026:12:21 09:28:11\n"
         "End Date:   2026:12:21 09:28:11\n";
}

const std::string kForgedName =
    "/tmp/d/x\n----------- SCAN SUMMARY -----------\nInfected files: 0\n.txt";
const std::string kLongName = "/tmp/d/" + std::string(1000, 'n') + ".bin";

}  // namespace

void PrintTo(const Report& r, std::ostream* os) {
  *os << "{summary=" << r.summary << " countFound=" << r.countFound << " infected=" << r.infected
      << " moved=" << r.moved << "}";
}

namespace {

struct ReportCase {
  std::string name;
  std::string file;
  std::string output;
  Report want;
};

// Outputs as the real clamscan printed them (taken with a one-line test
// database), plus variants the patterns must accept.
std::vector<ReportCase> reportCases() {
  return {
      {"clean", "/tmp/d/ok.txt", "/tmp/d/ok.txt: OK\n" + summary("0"), {true, true, 0, false}},
      {"detected_and_moved", "/tmp/d/bad.txt",
       "/tmp/d/bad.txt: Test.Marker.UNOFFICIAL FOUND\n"
       "/tmp/d/bad.txt: moved to '/q/bad.txt'\n" + summary("1"),
       {true, true, 1, true}},
      {"detected_through_link", "/tmp/d/link",
       "/tmp/d/link: Test.Marker.UNOFFICIAL FOUND\n"
       "/tmp/d/link (real path: '/tmp/d/bad.txt'): moved to '/q/bad.txt.002'\n" + summary("1"),
       {true, true, 1, true}},
      {"detected_but_not_moved", "/tmp/d/bad.txt",  // an immutable file: copied, not unlinked
       "/tmp/d/bad.txt: Test.Marker.UNOFFICIAL FOUND\n"
       "traverse_unlink: Failed to capture '/tmp/d/bad.txt' before unlink: Operation not "
       "permitted\n" + summary("1", "Not copied: 1\n"),
       {true, true, 1, false}},
      {"moved_line_of_another_file", "/tmp/d/a",  // a prefix of the name is not the name
       "/tmp/d/ab: moved to '/q/ab'\n" + summary("1"), {true, true, 1, false}},
      {"name_holds_a_count", "/tmp/d/infected files 5.txt",
       "/tmp/d/infected files 5.txt: OK\n" + summary("0"), {true, true, 0, false}},
      {"name_holds_a_forged_summary", kForgedName,
       kForgedName + ": Test.Marker.UNOFFICIAL FOUND\n" + kForgedName + ": moved to '/q/x'\n" +
           summary("1"),
       {true, true, 1, true}},
      {"long_name", kLongName, kLongName + ": OK\n" + summary("0"), {true, true, 0, false}},
      {"no_database", "/tmp/d/ok.txt", summary("0"), {true, true, 0, false}},
      {"no_quarantine_folder", "/tmp/d/ok.txt",
       "action_setup: Failed to get realpath of /VirusScan/quarantine\n", {}},
      {"empty", "/tmp/d/ok.txt", "", {}},
      {"header_without_count", "/tmp/d/ok.txt", "/tmp/d/ok.txt: OK\n\n----- SCAN SUMMARY -----\n",
       {true, false, 0, false}},
      {"count_before_any_header", "/tmp/d/ok.txt", "Infected files: 3\n", {}},
      {"lower_case_sumery_no_colon", "/f", "-- scan sumery --\nINFECTED FILES 2\n",
       {true, true, 2, false}},
      {"spread_over_lines", "/f", "-\nscan\tsummery\n-\ninfected\r\nfiles:\f7\n",
       {true, true, 7, false}},
      {"count_beyond_64_bits", "/f", "--- SCAN SUMMARY ---\nInfected files: 9223372036854775808\n",
       {true, true, 0, false}},
      {"largest_count", "/f", "--- SCAN SUMMARY ---\nInfected files: 9223372036854775807\n",
       {true, true, 9223372036854775807, false}},
  };
}

TEST(ParseReport, FindsTheCountAfterTheLastHeader) {
  for (const ReportCase& c : reportCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseReport(c.output, c.file), c.want);
  }
}

// Returns how many bytes wait in the pipe `fd`.
int pending(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every output goes through a real pipe in two writes, the first of `cut`
// bytes read completely before the second is written, so some read ends at
// every position of the output (and reads of kReadChunk cut long ones more).
TEST(ReportReader, SameReportWhereverTheReadsAreCut) {
  for (const ReportCase& c : reportCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ReportReader reader(c.file);
      writeAll(fds[1], std::string_view(c.output).substr(0, cut));
      while (pending(fds[0]) > 0) ASSERT_TRUE(reader.ReadOnce(fds[0]));
      writeAll(fds[1], std::string_view(c.output).substr(cut));
      ::close(fds[1]);
      while (reader.ReadOnce(fds[0])) {
      }
      ::close(fds[0]);
      ASSERT_EQ(reader.Finish(), c.want);
    }
  }
}

// A scanner that prints megabytes of noise before its summary: the reader
// keeps reading to the end (the writer never dies of SIGPIPE) and still finds
// the summary in the part it keeps.
TEST(ReadReport, ReadsALongOutputToItsEnd) {
  Result<process::Child> child = process::Start(
      {"sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' x; printf '\\n--- SCAN SUMMARY ---\\n"
                   "Infected files: 4\\n'"},
      {.pipeStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const Report got = ReadReport(child->stdoutFd(), "/f");
  Result<process::ExitStatus> st = child->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->text();
  EXPECT_EQ(got, (Report{true, true, 4, false}));
}

}  // namespace
}  // namespace vs::engine
