// Opening the caller's folders with the caller's rights: the gate works only
// in a folder that the caller could have opened themselves, and on that
// descriptor from then on, never on the path again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "gate/caller.h"

namespace vs::gate {

// Opens the folder `folder` as `caller` (O_DIRECTORY, for the *at calls).
// Links on the way are followed with the caller's rights only, so they lead
// nowhere the caller could not go. Fails with kCannotOpen.
Result<UniqueFd> OpenFolderAsCaller(const Caller& caller, const std::string& folder);

// Returns whether `a` and `b` are the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

}  // namespace vs::gate
