// The start-up line about the root gate: what is missing when sudo will not
// run it, told in the terms of the kind of install the service came from.
#pragma once

#include <optional>
#include <string>

#include "engine/command_engine.h"

namespace vs::engine {

// Returns the dated line's text for `access` to the gate at `gate`, or
// nullopt when it is allowed. The package's gate (under /usr/lib/virusscan)
// is enabled by the group "virusscan" and a new login; a gate of a source
// install by the rules that scripts/start.sh installs.
std::optional<std::string> GateNote(GateAccess access, const std::string& gate);

}  // namespace vs::engine
