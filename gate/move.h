// The move: puts the very file that the caller judged infected, handed over
// as a descriptor, into the quarantine, wholly or not at all. Root only adds
// the quarantine's name for it; the original name is removed with the
// caller's own rights, so the kernel applies the folder's rights and the
// sticky rule, and the gate never moves anything the caller could not have
// removed, nor anything but that one file. Root never reads the content: a
// copy across file systems is written with the caller's rights, into a file
// of the caller's (their quota applies), and named only once it is whole.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "gate/caller.h"
#include "gate/protocol/gate_protocol.h"

namespace vs::gate {

// Moves the file open as `judgedFd` (a regular file), found at `path` (an
// accepted absolute path), into `quarantineDir` for `caller`:
//   - on the quarantine's file system, a new link to exactly that file;
//   - across file systems, an unnamed file in the quarantine, owned by the
//     caller, filled and fsync'd with the caller's rights, then linked;
// under the file's own name, else NAME.001, NAME.002 ... (the next number
// after the highest taken: a name is always free). Then, as the caller, the
// name `path` is removed if it still is that file. The move is undone and
// refused when the name is not, or no longer, that file (kChanged), when it
// has, or gets meanwhile, another link, or the caller may not remove it
// (kNotRemovable), or when the copy fails (kSystem: the file system full,
// the quota used up). Returns the path in the quarantine.
Result<std::string> MoveToQuarantine(const Caller& caller, const std::string& path, int judgedFd,
                                     const std::string& quarantineDir = kQuarantineDir);

// Returns the name for `name` with `number` ("NAME" for 0, else NAME.001 ...
// with at least three digits), cut so that it fits one folder entry.
std::string NumberedName(const std::string& name, unsigned long long number);

// Returns the highest number N for which NumberedName(`name`, N) is among
// `entries` (0 when none is).
unsigned long long HighestNumber(const std::string& name, const std::vector<std::string>& entries);

}  // namespace vs::gate
