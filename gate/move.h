// The moving pass: puts a file that was judged infected into the quarantine,
// only when it is still the file that was judged and the caller could have
// removed it from its folder themselves. So no verdict, right or wrong, lets
// the caller do more through the gate than they could alone, except put a
// file of theirs where they can no longer read it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/result.h"
#include "gate/caller.h"

namespace vs::gate {

// The folder detected files are moved into, and the folder that holds it.
inline constexpr char kQuarantineDir[] = "/VirusScan/quarantine";

// Moves `path` (an accepted absolute path) into `quarantineDir` as `caller`
// asked, when it is `judged` (device and inode), a regular file with no other
// hard link, and the caller may remove it (write and search rights on its
// folder, and the sticky-bit rule). The name in the quarantine is the file's
// own, or NAME.001, NAME.002 ... when taken; a move across file systems
// copies (mode 0600) and then unlinks with the caller's rights. Returns the
// path in the quarantine. Fails with kChanged, kNotRemovable, kCannotOpen,
// kNotRegular, or a system error.
Result<std::string> MoveToQuarantine(const Caller& caller, const std::string& path,
                                     const struct stat& judged,
                                     const std::string& quarantineDir = kQuarantineDir);

}  // namespace vs::gate
