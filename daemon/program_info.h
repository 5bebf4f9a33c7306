// What virusscand prints for --help and --version: the two arguments that
// start nothing (no lock, no watch, no state written) and exit 0. Every other
// argument is a folder name (watch_list.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vs::daemon {

// Returns the text for standard output when `args` (the arguments after the
// program name) hold "--help" or "-h" (the usage) or "--version" (the
// version), wherever they stand; nullopt when they hold neither. The usage
// wins when both are given.
std::optional<std::string> InfoRequested(const std::vector<std::string>& args);

}  // namespace vs::daemon
