// The service's private folders: where its state lives ($XDG_STATE_HOME or
// ~/.local/state), and the one rule for a folder of its own: made with mode
// 0700, never a link, never someone else's, never writable by others.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace vs {

// Returns the service's state folder from the values of $XDG_STATE_HOME and
// $HOME (null when unset): $XDG_STATE_HOME/virusscan when that is absolute
// (a relative one is invalid and ignored, as the XDG rules say), else
// $HOME/.local/state/virusscan; empty when $HOME is unset or empty too.
std::string StateDir(const char* xdgStateHome, const char* home);

// Returns whether `st` is a folder of `uid` that nobody else may write.
bool IsPrivateFolder(const struct stat& st, uid_t uid);

// Makes the absolute folder `dir` and every missing folder above it with
// mode 0700, then checks without following a link that `dir` is a folder of
// this process's user that nobody else may write. Fails when a folder cannot
// be made, or `dir` is a link or not private.
Status MakePrivateFolder(const std::string& dir);

}  // namespace vs
