// virusscand: starts the packages, runs the start-up sequence and hands the
// watch list to the watching stage, which keeps the process running.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "daemon/group_note.h"
#include "daemon/instance_lock.h"
#include "daemon/program_info.h"
#include "daemon/program_paths.h"
#include "daemon/start_sequence.h"
#include "engine/gate_note.h"
#include "engine/signature_database.h"
#include "gate/client/gate_client.h"
#include "gate/client/gate_path.h"
#include "gate/protocol/gate_protocol.h"
#include "output/dated_line.h"
#include "packages/packages.h"
#include "pipeline/stop_signal.h"
#include "pipeline/watching.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // --help and --version start nothing, not even the lock.
  if (const std::optional<std::string> info = vs::daemon::InfoRequested(args)) {
    std::fputs(info->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A report written to a closed standard output (a terminal that went away,
  // a reader that quit) must fail that write, not end the service. Children
  // get SIGPIPE back at its default (process::Start resets it).
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask and the
  // watching stage reads SIGTERM and SIGINT from a signalfd.
  vs::pipeline::BlockStopSignals();
  vs::daemon::HoldInstanceLock();  // a second copy of this user's service exits here
  vs::packages::StartPackages();
  const vs::daemon::StartupState state = vs::daemon::RunStartup(
      args, {.quarantineDir = vs::gate::kQuarantineDir, .databaseDir = vs::engine::kClamDatabaseDir});
  // Without the gate no detected file can be quarantined: say once, at
  // start, what is missing.
  const std::string gate = vs::gate_client::InstalledGatePath();
  if (const std::optional<std::string> note =
          vs::engine::GateNote(vs::gate_client::CheckGateAccess({.gate = gate}), gate)) {
    // Joined the rules' group, but this login's service manager predates it.
    const std::optional<std::string> stale =
        vs::daemon::StaleGroupNote("virusscan", vs::daemon::MembershipOf("virusscan", ::getuid()));
    vs::output::PrintDatedLine(stale.value_or(*note));
  }
  return vs::pipeline::RunWatching(state.scanDirList, state.homeDir, state.rootDir);
}
