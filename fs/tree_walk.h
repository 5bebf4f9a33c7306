// Reading folders for the watcher: one folder's entries with their own types,
// and a walk that finds the files of a tree changed since a moment (used to
// catch up on changes made while nothing watched).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vs::fs {

// Calls `fn` with the path of every file below `root` (the root itself may be
// a symbolic link; nothing below it is followed) whose status change time
// (ctime) is `sinceNanos` (wall-clock nanoseconds) or later. A link to a file
// counts with its target's ctime; a link to a folder, or a dangling one, is
// skipped. Unreadable folders are skipped with what lies below them.
void ForEachFileChangedSince(const std::string& root, std::int64_t sinceNanos,
                             const std::function<void(const std::string& path)>& fn);

namespace internal {

struct Entry {
  std::string name;
  bool folder = false;  // its own type: a link to a folder is no folder
  bool link = false;
};

// Lists `dir` sorted by name, with each entry's own type (links are not
// followed). With `followLink` false, `dir` itself must not be a link.
Result<std::vector<Entry>> ListFolder(const std::string& dir, bool followLink);

inline std::int64_t CtimeNanos(const struct stat& st) {
  return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace internal
}  // namespace vs::fs
