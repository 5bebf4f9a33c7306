// Path text helpers of the fs folder: the confined join, the op text of a set
// of inotify bits, and the lexical clean-up both rest on. None of them touches
// the file system except for reading the working folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::fs {

// Joins path elements to an absolute, lexically cleaned path that never
// leaves the path built so far: the first element is made absolute against
// the working folder, and each further one is appended ("/etc" too) and must
// give a path strictly inside the previous one. Fails with "path leaked
// outside of root" otherwise, with the getcwd error when the working folder is
// unknown, and with "no path elements" for an empty list.
Result<std::string> JoinPath(const std::vector<std::string>& elems);

// Returns the words of the change kinds in `inotifyMask`, in the order CREATE
// (IN_CREATE, IN_MOVED_TO), REMOVE (IN_DELETE, IN_DELETE_SELF), WRITE
// (IN_MODIFY), RENAME (IN_MOVED_FROM, IN_MOVE_SELF), CHMOD (IN_ATTRIB), joined
// by "|"; "[no events]" when none is present. Other bits are ignored.
std::string OpText(uint32_t inotifyMask);

namespace internal {

// Returns `path` (which must start with "/") with runs of "/" made one, "."
// dropped, each ".." removing the element before it (never above "/"), and
// no "/" at the end.
std::string CleanAbsolute(std::string_view path);
// Returns `path` made absolute against the working folder and cleaned.
Result<std::string> MakeAbsolute(const std::string& path);
// Returns whether the clean path `child` lies strictly inside the clean path
// `parent` (every longer path lies inside "/").
bool StrictlyInside(std::string_view child, std::string_view parent);
// Returns the clean path of the entry `name` of the clean folder `dir`, for a
// name read from the folder itself (never empty, ".", ".." or holding a
// "/"), which needs none of JoinPath's checks.
std::string ChildPath(std::string_view dir, std::string_view name);
// Returns whether `path` is already what CleanAbsolute makes of it.
bool IsCleanAbsolute(std::string_view path);
// Returns whether `path` is `folder` or lies inside it (both clean).
inline bool AtOrInside(std::string_view path, std::string_view folder) {
  return path == folder || StrictlyInside(path, folder);
}

}  // namespace internal
}  // namespace vs::fs
