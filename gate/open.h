// Opening what the caller names, with the caller's rights: the gate reads or
// moves only a regular file that the caller could have opened themselves, and
// works on the descriptor from then on, never on the path again.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "gate/caller.h"

namespace vs::gate {

// A file opened for reading, with what fstat said of it then.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens `path` for reading as `caller`, never following a link in its last
// component and never blocking (a FIFO), and checks that it is a regular
// file. Links on the way are followed with the caller's rights only, so they
// lead nowhere the caller could not go. Fails with kNotRegular for a link or
// a file of another kind, kCannotOpen when the caller cannot open it.
Result<OpenedFile> OpenAsCaller(const Caller& caller, const std::string& path);

// Opens the folder `folder` as `caller` (O_DIRECTORY, for the *at calls).
// Fails with kCannotOpen.
Result<UniqueFd> OpenFolderAsCaller(const Caller& caller, const std::string& folder);

// Opens `name` inside the folder `dir` as `caller`, as OpenAsCaller does.
Result<OpenedFile> OpenInFolderAsCaller(const Caller& caller, int dir, const std::string& name);

// Returns whether `a` and `b` are the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

// Returns what fstat says of standard input when it is a regular file: the
// file that the caller judged, handed over by descriptor.
Result<struct stat> JudgedFile();

}  // namespace vs::gate
