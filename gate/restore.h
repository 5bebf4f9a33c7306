// The restore: gives a quarantined file back to the user who owns it, as a
// new file of theirs. Root only opens the quarantined file and removes its
// name at the end; the new file is made and written with the caller's own
// rights, in a folder they may write, so a restore can do nothing the
// caller could not do with a copy of their own file.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "gate/caller.h"
#include "gate/protocol/gate_protocol.h"

namespace vs::gate {

// Opens `name` in `quarantineDir` without following a link and, when it is a
// regular file of `caller` with no other link, creates `dest` (an accepted
// absolute path) as the caller with O_EXCL and O_NOFOLLOW (an existing file
// or link there is never replaced) and mode `mode`, copies the content into
// it as the caller, fsyncs it, and only then removes the quarantined name.
// A failed copy removes the new file again. Fails with kCannotOpen (no such
// name; the destination exists or its folder cannot be written), kNotRegular,
// kNotYours (another user's file), kNotRemovable (other links), kChanged (a
// restore of the same file runs already) or kSystem. Returns `dest`.
Result<std::string> RestoreFromQuarantine(const Caller& caller, const std::string& name,
                                          const std::string& dest, mode_t mode,
                                          const std::string& quarantineDir = kQuarantineDir);

}  // namespace vs::gate
