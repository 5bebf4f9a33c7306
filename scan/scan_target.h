// Decides, without following any link, whether a handed-over path is a file
// the service may have root's scanner read: a regular file reached from its
// watched root through real folders only. A root may itself be a link (a
// Downloads folder on another disk); everything below it may not, since a
// link there could point the scanner at any file of the machine.
#pragma once

#include <string>
#include <vector>

namespace vs::scan {

enum class Target {
  kRegular,     // scan it
  kGone,        // nothing there (deleted, renamed away)
  kLink,        // the file, or a folder between its root and it, is a symbolic link
  kNotRegular,  // a FIFO, socket, device or folder
};

// Examines `path` with lstat, component by component below the longest root
// of `roots` that it lies in ("/r/a" lies in "/r", not in "/r/a" itself nor
// in "/rx"). With no such root only the last component is examined.
Target CheckTarget(const std::string& path, const std::vector<std::string>& roots);

}  // namespace vs::scan
