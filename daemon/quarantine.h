// Makes sure that the quarantine folder exists and carries its modes, by
// running mkdir and chmod through sudo once at start-up. The folder is a
// parameter so that tests can point the chain at a temporary folder.
#pragma once

#include <string>
#include <vector>

namespace vs::daemon {

// The folder the scanner moves infected files into.
inline constexpr char kQuarantineDir[] = "/VirusScan/quarantine";

// What one run of the set-up did. The service ignores it; tests read it.
struct QuarantineOutcome {
  bool skipped = false;       // the status query was refused: no command ran
  int commandsSucceeded = 0;  // commands that ran and exited with status 0
  std::string failure;        // the first failed command and why; "" if none
};

// Returns the argument lists of the four commands of the chain, in the order
// they run: mkdir -p `folder`; chmod 0664 on the parent of `folder`; chmod 2660
// on `folder`; chmod -R 2660 on `folder`. Each list starts with "sudo", "-n".
std::vector<std::vector<std::string>> QuarantineCommands(const std::string& folder);

// Queries the status of `folder` (following links). When the query is refused
// with EACCES, returns at once: the modes set by an earlier run deny this user
// the search of the parent, which only happens after a complete chain.
// Otherwise runs the four QuarantineCommands one after another, each waited
// for, and stops at the first one that cannot be started or exits non-zero.
// Never fails; the outcome says how far the chain got.
QuarantineOutcome SetUpQuarantine(const std::string& folder);

}  // namespace vs::daemon
