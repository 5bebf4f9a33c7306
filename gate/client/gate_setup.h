// Makes sure that the quarantine folder exists and carries its modes, by
// having the root gate run its set-up once at start-up ("sudo -n GATE setup":
// make /VirusScan/quarantine, mode 0664 on /VirusScan, 2660 on the quarantine
// and on everything in it, in that order, stopping at the first failure).
#pragma once

#include <string>

#include "gate/protocol/gate_protocol.h"

namespace vs::gate_client {

using gate::kQuarantineDir;

// What one run of the set-up did. The service ignores it; tests read it.
struct QuarantineOutcome {
  bool skipped = false;  // the status query was refused: nothing ran
  bool ran = false;      // the gate's set-up ran and succeeded
  std::string failure;   // why the set-up failed; "" if it did not
};

// Queries the status of `folder` (following links). When the query is refused
// with EACCES, returns at once: the modes set by an earlier run deny this user
// the search of the parent, which only happens after a complete set-up.
// Otherwise runs `sudo` -n `gate` setup and waits for it. Never fails; the
// outcome says how it went.
QuarantineOutcome SetUpQuarantine(const std::string& folder, const std::string& sudo,
                                  const std::string& gate);

}  // namespace vs::gate_client
