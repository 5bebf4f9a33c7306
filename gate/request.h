// What the gate was asked to do, read from its own argument vector. The gate
// is the one program that the sudo rules let a user run as root, so its
// arguments are the user's: exactly one action word and the arguments that
// action takes, nothing else. Every refusal carries the exit status that
// tells it apart from the others (gate/protocol/gate_protocol.h).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "gate/protocol/gate_protocol.h"

namespace vs::gate {

// Returns the category of the gate's refusals ("virusscan-gate").
const std::error_category& RefusalCategory();
// Returns an error that carries `refusal` as its code, with `context`.
Error Refuse(Refusal refusal, std::string context);
// Returns the exit status for `error`: its refusal, else kSystem.
int ExitStatusOf(const Error& error);

enum class Action { kSetup, kMove, kRestore };

struct Request {
  Action action = Action::kSetup;
  std::string path;  // kMove: the file, absolute; kRestore: the destination, absolute
  std::string name;  // kRestore: the file's name in the quarantine

  bool operator==(const Request&) const = default;
};

// The longest path accepted, in bytes (PATH_MAX less its terminating NUL),
// and the longest name of one folder entry.
inline constexpr std::size_t kMaxPath = 4095;
inline constexpr std::size_t kMaxName = 255;

// Returns the request that `args` (argv without the program name) makes:
// "setup", "move PATH" or "restore NAME DEST". Fails with kUsage for another
// word or another number of arguments, and with kBadPath for a path that is
// empty, not absolute, longer than kMaxPath, or whose last component is
// empty, "." or ".." (so that it names a file inside a folder), or a NAME
// that is not one entry's name (empty, ".", "..", a "/", over kMaxName).
Result<Request> ParseRequest(const std::vector<std::string_view>& args);

// Splits an accepted path into its folder ("/" for "/f") and its last
// component.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts SplitPath(std::string_view path);

}  // namespace vs::gate
