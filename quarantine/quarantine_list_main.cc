// virusscan-quarantine: lists the files that the virusscan service moved
// into the quarantine, as its record says, and puts one back on request.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gate/client/gate_path.h"
#include "output/report_escape.h"
#include "quarantine/quarantine_list.h"
#include "quarantine/quarantine_record.h"
#include "quarantine/quarantine_restore.h"

namespace {

// Goes to standard output when asked for with --help, and to standard error with exit status 2
// when the command line is wrong.
constexpr char kUsage[] =
    "usage: virusscan-quarantine                  list the quarantined files\n"
    "       virusscan-quarantine restore N [PATH]  put file N back (at PATH: elsewhere)\n"
    "       virusscan-quarantine --help | --version\n"
    "Lists the files that the virusscan service moved into the quarantine (from\n"
    "$XDG_STATE_HOME/virusscan/quarantine.log, by default\n"
    "~/.local/state/virusscan/quarantine.log), each with its number, its state\n"
    "and the command that restores it. \"restore N\" gives your own file back\n"
    "through the service's gate (no password) and records it. A file restored\n"
    "into a watched folder is scanned again. See virusscan-quarantine(1).\n";

// Uses standard error, so that messages stay out of a listing sent to a file or a pipe.
void complain(const std::string& text) { std::cerr << "virusscan-quarantine: " << text << "\n"; }

// Reads the file at `path`; a missing file reads as empty.
std::optional<std::string> readRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream keeps no reason for a failed open, so errno is used; no other call may come between
  // the open and this test. An empty string lets the caller go on, while nullopt makes it stop.
  if (!in) {
    if (errno == ENOENT) return std::string();
    complain("cannot read " + vs::output::EscapeForReport(path) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts plain decimal digits only. from_chars itself refuses "", "-1", "+1", " 1" and a value
// too large for size_t; the test of `end` refuses "3x". Zero is refused because numbers start at
// 1.
std::optional<std::size_t> parseNumber(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

// Runs `restore N [PATH]`.
int restore(const vs::quarantine::RecordState& state, const std::string& restorePath, std::size_t number,
            const std::optional<std::string>& to) {
  using vs::output::EscapeForReport;
  if (number > state.entries.size()) {
    complain("there is no file " + std::to_string(number) + ": the record lists " +
             std::to_string(state.entries.size()));
    return 1;
  }
  // parseNumber gave at least 1, so the subtraction cannot wrap, and the check above keeps the
  // index within the list: of 5 entries, number 5 is index 4.
  const vs::quarantine::ListedEntry& listed = state.entries[number - 1];
  if (listed.restored) {
    complain("file " + std::to_string(number) + " was restored already, to " +
             vs::output::EscapeForReport(listed.restored->restoredTo));
    return 1;
  }
  const vs::quarantine::QuarantineEntry& entry = listed.entry;
  const std::string dest = to.value_or(entry.originalPath);
  std::cout << "Restoring " << EscapeForReport(entry.quarantineName) << " to " << EscapeForReport(dest) << "."
            << std::endl;
  // While the gate runs, Ctrl-C and Ctrl-\ reach sudo, not this process,
  // which then says what happened. The gate finishes what it began.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  // Both signals stay ignored until the program exits, so Ctrl-C cannot end it between the return
  // of the file and the line that records it.
  const vs::quarantine::RestoreOutcome outcome = vs::quarantine::RestoreEntry(
      entry, dest, {.sudo = "sudo", .gate = vs::gate_client::InstalledGatePath()});
  if (!outcome.restored) {
    complain(outcome.problem + "; nothing was restored");
    return 1;
  }
  int status = 0;
  // A restore can succeed and still report a problem. The file is back then, so the restore is
  // recorded all the same, and only the exit status tells of the trouble.
  if (!outcome.problem.empty()) {
    complain("the file is back at " + EscapeForReport(dest) + ", but " + outcome.problem);
    status = 1;
  }
  const vs::quarantine::Restore done{.time = std::time(nullptr), .restoredTo = dest, .entry = entry};
  // Comes after the gate has succeeded, so a failed restore leaves no line behind. If this append
  // fails, the file is not moved back; the entry just keeps its old state in the listing.
  if (vs::Status recorded = vs::quarantine::AppendRecordLine(restorePath, vs::quarantine::RestoreLine(done));
      !recorded) {
    complain("the file is back, but the restore could not be recorded (" + recorded.error().message() +
             "): the listing still shows it in the quarantine");
    status = 1;
  }
  std::cout << "Restored " << EscapeForReport(dest) << "." << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // With an argc of 0 both ends are argv, which gives an empty list instead of a range that starts
  // past its end. The views point into argv.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::size_t> number;
  std::optional<std::string> to;
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "virusscan-quarantine " VS_VERSION "\n";
    return 0;
  }
  if (!args.empty()) {
    // An unknown command, a wrong count of arguments and a bad number all leave `number` empty, so
    // the one test below handles them all.
    if (args[0] == "restore" && args.size() >= 2 && args.size() <= 3) number = parseNumber(args[1]);
    if (!number) {
      std::cerr << kUsage;
      return 2;
    }
    if (args.size() == 3) {
      // Recorded as an absolute path: the listing is read from anywhere.
      std::error_code ec;
      const std::filesystem::path given(args[2]);
      // absolute() puts the current folder in front and does not need the file to exist: from
      // /srv, "old/a" becomes /srv/old/a. Only this call can set `ec`.
      to = given.is_absolute() ? given.string() : std::filesystem::absolute(given, ec).string();
      if (ec) {
        complain("cannot make " + vs::output::EscapeForReport(args[2]) + " absolute: " + ec.message());
        return 1;
      }
    }
  }

  const std::string path =
      vs::quarantine::QuarantineRecordPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (path.empty()) {
    complain("neither $XDG_STATE_HOME nor $HOME is set");
    return 1;
  }
  const std::string restorePath = vs::quarantine::RestoreRecordPath(path);
  const std::optional<std::string> record = readRecord(path);
  const std::optional<std::string> restores = readRecord(restorePath);
  // Tested after both reads, so that one run complains about both files if neither can be read.
  if (!record || !restores) return 1;
  // The listing numbers its entries through the same ReadRecordState, so N means here what it
  // means there.
  if (number) return restore(vs::quarantine::ReadRecordState(*record, *restores), restorePath, *number, to);
  std::error_code ec;  // without /proc the hint names the lister as found through PATH
  // The link gives the program's full path, where argv[0] may be relative or a bare name. On
  // failure `self` is empty, and ListerCommand falls back on the plain name.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::cout << vs::quarantine::DescribeRecord(*record, path, *restores,
                                              vs::quarantine::ListerCommand(self, std::getenv("PATH")));
  return std::cout.good() ? 0 : 1;
}
