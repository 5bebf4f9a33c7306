/*
 * Picks the state folder's path from two environment values, and creates a private folder level by
 * level, checking owner and mode on the last level only.
 */
#include "base/private_folder.h"

#include <unistd.h>

#include <cerrno>

namespace vs {

std::string StateDir(const char* xdgStateHome, const char* home) {
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/virusscan";
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/virusscan";
  return "";
}

bool IsPrivateFolder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status MakePrivateFolder(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return Fail(ErrnoError(EINVAL, "private folder \"" + dir + "\""));
  // For /a/b the passes make /a, then /a/b: the search starts at 1 to skip the root slash, and
  // npos makes substr return the whole path.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    // EEXIST lets existing parents pass; whether the last level is acceptable is settled after the
    // loop.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + part));
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + dir));
  if (!IsPrivateFolder(st, ::geteuid())) {
    return Fail(ErrnoError(EPERM, dir + " is not a folder of uid " + std::to_string(::geteuid()) +
                                      " that nobody else may write (or it is a link)"));
  }
  return Ok();
}

}  // namespace vs
