// Where the running service finds itself and its user: the executable's path,
// the folder that holds its assets/, and the home folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
// The executable's own path and the gate's path found from it.
#include "gate/client/gate_path.h"  // IWYU pragma: export

namespace vs::daemon {

// Returns `exePath` without its last component and the slash before it, when
// that component is made only of ASCII letters, digits, "_", "-" and "."
// ("/opt/scan/daemon" gives "/opt/scan", "/daemon" gives ""); otherwise
// returns `exePath` unchanged.
std::string RootDirFrom(std::string_view exePath);

// Returns the home folder from the value of $HOME (`env` is null when unset).
// Fails with "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir(const char* env);

}  // namespace vs::daemon
