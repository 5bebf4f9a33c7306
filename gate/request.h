// What the gate was asked to do, read from its own argument vector. The gate
// is the one program that the sudo rules let a user run as root, so its
// arguments are the user's: exactly one action word and, for the actions on
// a file, one absolute path, nothing else. Every refusal carries the exit
// status that tells it apart from the others and from the scanner's own.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace vs::gate {

// The gate's exit statuses beyond the scanner's (0 clean, 1 found, 2 error).
enum class Refusal {
  kUsage = 64,          // not one known action word with the arguments it takes
  kBadPath = 65,        // empty, relative, over-long, or naming no file in a folder
  kCannotOpen = 66,     // the caller could not open the file (or its folder)
  kNotRegular = 67,     // a symbolic link, or not a regular file
  kChanged = 68,        // not the file that was judged (standard input)
  kNotRemovable = 69,   // the caller could not remove it, or it has other links
  kNoCaller = 70,       // not run as root through sudo by a known user
  kSystem = 71,         // a system call failed (quarantine missing, copy failed)
};

// Returns the category of the gate's refusals ("virusscan-gate").
const std::error_category& RefusalCategory();
// Returns an error that carries `refusal` as its code, with `context`.
Error Refuse(Refusal refusal, std::string context);
// Returns the exit status for `error`: its refusal, else kSystem.
int ExitStatusOf(const Error& error);

enum class Action { kSetup, kCheck, kMove };

struct Request {
  Action action = Action::kSetup;
  std::string path;  // for kCheck and kMove: absolute, as given

  bool operator==(const Request&) const = default;
};

// The longest path accepted, in bytes (PATH_MAX less its terminating NUL).
inline constexpr std::size_t kMaxPath = 4095;

// Returns the request that `args` (argv without the program name) makes:
// "setup", "check PATH" or "move PATH". Fails with kUsage for another word
// or another number of arguments, and with kBadPath for a path that is
// empty, not absolute, longer than kMaxPath, or whose last component is
// empty, "." or ".." (so that it names a file inside a folder).
Result<Request> ParseRequest(const std::vector<std::string_view>& args);

// Splits an accepted path into its folder ("/" for "/f") and its last
// component.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts SplitPath(std::string_view path);

}  // namespace vs::gate
