// Where the root gate is: the places it is installed at, and the one the
// running executable uses, found from the executable's own path. The command
// engine runs the gate from here; the daemon reports it at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::gate_client {

// Returns the absolute path of the running executable (/proc/self/exe).
Result<std::string> ExecutablePath();

// The places the root gate is installed at: where this build installs it
// (PREFIX/lib/virusscan/virusscan-gate), then where the Debian package does.
std::vector<std::string> GateCandidates();

// Returns the gate for a service running as `exePath`: the candidate in the
// executable's own folder (an installed service uses its own gate), else the
// first candidate that exists, else the first. Never a path of the build
// tree or of PATH: the sudo rules name one fixed, root-owned file.
std::string GatePathFor(std::string_view exePath, const std::vector<std::string>& candidates);

// Returns GatePathFor the running executable and GateCandidates, found once.
std::string InstalledGatePath();

}  // namespace vs::gate_client
