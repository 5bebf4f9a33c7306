// Decides, without following any link, whether a handed-over path is a file
// the service may judge: a regular file reached from its watched root through
// real folders only. A root may itself be a link (a Downloads folder on
// another disk); everything below it may not, since a link there could point
// the scanner at any file the user can read, and its report and quarantine
// move at a file the user never put in a watched folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace vs::scan {

enum class Target {
  kRegular,     // scan it
  kGone,        // nothing there (deleted, renamed away)
  kLink,        // the file, or a folder between its root and it, is a symbolic link
  kNotRegular,  // a FIFO, socket, device or folder
  kUnreadable,  // OpenTarget only: a file it could not open or look at (see `error`)
};

// Examines `path` with lstat, component by component below the longest root
// of `roots` that it lies in ("/r/a" lies in "/r", not in "/r/a" itself nor
// in "/rx"). With no such root only the last component is examined.
Target CheckTarget(const std::string& path, const std::vector<std::string>& roots);

// A file opened for its scan: `fd` (read-only, never blocking) and its fstat
// when `target` is kRegular; otherwise no descriptor, and for kUnreadable
// the errno of the failed call (EACCES: the user may not read it).
struct OpenedTarget {
  Target target = Target::kGone;
  UniqueFd fd;
  struct stat opened {};
  int error = 0;
};

// Opens `path` as CheckTarget judges it, once: the descriptor is what the
// engines read and the gate moves, so no later look by name can be answered
// by another file. Below the root no link is followed, resolved by the
// kernel in one call; what is opened is then checked, not the name. A FIFO
// opens without blocking and is then refused. A file that is there but
// cannot be opened (no right to read it, or below a folder the user may not
// enter) is kUnreadable: a scan that failed, never one skipped in silence.
OpenedTarget OpenTarget(const std::string& path, const std::vector<std::string>& roots);

}  // namespace vs::scan
