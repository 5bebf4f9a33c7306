// virusscan-quarantine: lists the files that the virusscan service moved
// into the quarantine, as its record says, and how to restore each one.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "daemon/quarantine_list.h"
#include "daemon/quarantine_record.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    // Only the first argument is looked at. The usage is printed for whatever it holds; the exit
    // status alone tells a request for help (0) from a wrong call (2).
    const std::string arg = argv[1];
    std::cout << "usage: virusscan-quarantine\n"
                 "Lists the files that the virusscan service moved into the quarantine\n"
                 "(from $XDG_STATE_HOME/virusscan/quarantine.log, by default\n"
                 "~/.local/state/virusscan/quarantine.log) and the command that restores each.\n";
    return arg == "-h" || arg == "--help" ? 0 : 2;
  }
  const std::string path =
      vs::daemon::QuarantineRecordPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (path.empty()) {
    std::cerr << "virusscan-quarantine: neither $XDG_STATE_HOME nor $HOME is set\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno still holds the reason of the failed open, so no other call may come in between. A
    // missing record means that nothing was quarantined yet, which is a normal listing.
    if (errno == ENOENT) {
      std::cout << vs::daemon::DescribeRecord("", path);
      return 0;
    }
    std::cerr << "virusscan-quarantine: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream record;
  // For an empty file this sets failbit on `record`, but str() still gives "", so it lists like a
  // missing one.
  record << in.rdbuf();
  std::cout << vs::daemon::DescribeRecord(record.str(), path);
  return std::cout.good() ? 0 : 1;
}
