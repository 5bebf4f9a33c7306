/*
 * Answers the informational requests from the argument list alone: it looks for a known flag and
 * returns ready text or nullopt, leaving it to the caller to print the text and end.
 */
#include "daemon/program_info.h"

#include <algorithm>

namespace vs::daemon {

namespace {

// The folder list, the one-second wait and the quarantine path are written out here as plain text,
// not derived from the code that uses them, so a change there needs a change here.
constexpr char kUsage[] =
    "usage: virusscand [FOLDER ...]\n"
    "       virusscand --help | --version\n"
    "Watches Downloads, Desktop, Documents, Pictures, Videos and Music in your home\n"
    "folder, each FOLDER named (a name below your home folder; only ASCII letters,\n"
    "digits, \"_\" and \"-\" are kept) and the browser-extension folders under\n"
    "~/.config, and scans each file that changed there with ClamAV once it has been\n"
    "quiet for a second. A file in which a signature matches is moved into\n"
    "/VirusScan/quarantine; virusscan-quarantine lists it. Reports go to standard\n"
    "output, start-up and failure lines to standard error; SIGTERM or SIGINT stops it.\n"
    "Run it as the desktop user whose folders it watches, usually as the systemd user\n"
    "service: systemctl --user enable --now virusscan. See virusscand(8).\n";

}  // namespace

std::optional<std::string> InfoRequested(const std::vector<std::string>& args) {
  // Compares whole arguments, so "--help=x" does not match. Each `arg` is a std::string, so ==
  // compares characters and not pointers.
  const auto given = [&](std::initializer_list<const char*> names) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
      return std::any_of(names.begin(), names.end(), [&](const char* name) { return arg == name; });
    });
  };
  if (given({"--help", "-h"})) return std::string(kUsage);
  // VS_VERSION must expand to a string literal: the compiler joins it with its neighbours into
  // one.
  if (given({"--version"})) return std::string("virusscand " VS_VERSION "\n");
  return std::nullopt;
}

}  // namespace vs::daemon
