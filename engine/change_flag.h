// Whether a folder, or one file of it, changed since the last look: a look
// is one read of an inotify descriptor that finds nothing when nothing
// changed, so a resident engine's database folder and configuration need
// not be read again before every scan.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace vs::engine {

// Thread safety: confined (its owner's lock or thread).
class ChangeFlag {
 public:
  // Watches `folder` (a link to a folder is followed), or only the entry
  // `name` in it when `name` is given: a file that editors replace by a
  // rename is still seen.
  explicit ChangeFlag(std::string folder, std::string name = {});

  // Returns true when anything changed since the last call, and at the first
  // call. Also true at every call while the folder cannot be watched
  // (missing, unreadable, the watch limit reached) and at the first call
  // after a lost watch comes back: the caller then looks for itself.
  bool TakeChanged();

  // Returns whether the folder is under watch now.
  bool watching() const { return wd_ >= 0; }

 private:
  bool addWatch();
  bool dropWatch();  // returns true: a lost watch counts as a change

  const std::string folder_;
  const std::string name_;
  UniqueFd inotify_;
  int wd_ = -1;
  bool first_ = true;
};

}  // namespace vs::engine
