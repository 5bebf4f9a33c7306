// The start-up line about the root gate: what is missing when sudo will not
// run it, told in the terms of the kind of install the service came from.
// Scans need no gate; without one, a detected file stays where it is.
#pragma once

#include <optional>
#include <string>

#include "gate/client/gate_client.h"

namespace vs::engine {

// Returns the dated line's text for `check` of the gate at `gate`, or
// nullopt when it is allowed. The package's gate (under /usr/lib/virusscan)
// is enabled by the group "virusscan" and a new login; a gate of a source
// install by the rules that scripts/start.sh installs. When sudo refused,
// its own first line is quoted.
std::optional<std::string> GateNote(const gate_client::AccessCheck& check, const std::string& gate);

}  // namespace vs::engine
