// Where the running service finds itself and its user: the executable's path,
// the folder that holds its assets/, and the home folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::daemon {

// Returns the absolute path of the running executable (/proc/self/exe).
Result<std::string> ExecutablePath();

// Returns `exePath` without its last component and the slash before it, when
// that component is made only of ASCII letters, digits, "_", "-" and "."
// ("/opt/scan/daemon" gives "/opt/scan", "/daemon" gives ""); otherwise
// returns `exePath` unchanged.
std::string RootDirFrom(std::string_view exePath);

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

// Returns the home folder from the value of $HOME (`env` is null when unset).
// Fails with "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir(const char* env);

}  // namespace vs::daemon
