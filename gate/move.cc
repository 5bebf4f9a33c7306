#include "gate/move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"
#include "gate/open.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

constexpr int kMaxSuffix = 999;
constexpr std::size_t kNameMax = 255;

// Opens `path`, a folder of root's, component by component without following
// a link (nobody but root can write on the way there).
Result<UniqueFd> openQuarantine(const std::string& path) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(ErrnoError("open /"));
  std::size_t at = 1;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Fail(ErrnoError("open the quarantine " + path));
    dir = std::move(next);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != 0) {
    return Fail(Refuse(Refusal::kSystem, "the quarantine " + path + " is not root's"));
  }
  return dir;
}

// The file's own name, else NAME.001 ... (cut to fit, as a name is at most
// kNameMax bytes).
std::string candidate(std::string name, int suffix) {
  if (suffix == 0) return name;
  if (name.size() > kNameMax - 4) name.resize(kNameMax - 4);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03d", suffix);
  return name + tail;
}

bool stillJudged(int dir, const std::string& name, const struct stat& judged) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, judged);
}

Status copyAll(int from, int to) {
  off_t offset = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::sendfile(to, from, &offset, 1 << 20); });
    if (n < 0) return Fail(ErrnoError("copy into the quarantine"));
    if (n == 0) break;
  }
  if (::fsync(to) != 0) return Fail(ErrnoError("fsync in the quarantine"));
  return Ok();
}

// Across file systems: a copy in the quarantine, then the caller's own unlink
// of the original, so that nothing is removed that the caller could not remove.
Result<std::string> copyThenUnlink(const Caller& caller, int dir, const std::string& name, int source,
                                   const struct stat& judged, int quarantine) {
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    const std::string dest = candidate(name, suffix);
    UniqueFd out(::openat(quarantine, dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno == EEXIST) continue;
    if (!out.valid()) return Fail(ErrnoError("create in the quarantine"));
    Status copied = copyAll(source, out.get());
    int unlinkErr = 0;
    if (copied) {
      const AsCaller as(caller);
      if (!as.ok() || !stillJudged(dir, name, judged)) {
        copied = Fail(Refuse(Refusal::kChanged, name + " was replaced during the move"));
      } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
        unlinkErr = errno;
        copied = Fail(Refuse(Refusal::kNotRemovable, name + ": " + std::generic_category().message(unlinkErr)));
      }
    }
    if (!copied) {
      (void)::unlinkat(quarantine, dest.c_str(), 0);  // the original stays where it was
      return Fail(copied.error());
    }
    return dest;
  }
  return Fail(Refuse(Refusal::kSystem, "no free name in the quarantine for " + name));
}

}  // namespace

Result<std::string> MoveToQuarantine(const Caller& caller, const std::string& path,
                                     const struct stat& judged, const std::string& quarantineDir) {
  const PathParts parts = SplitPath(path);
  Result<UniqueFd> dir = OpenFolderAsCaller(caller, parts.folder);
  if (!dir) return Fail(dir.error());
  Result<OpenedFile> file = OpenInFolderAsCaller(caller, dir->get(), parts.name);
  if (!file) return Fail(file.error());
  if (!SameFile(file->st, judged)) return Fail(Refuse(Refusal::kChanged, path));
  // Another link would keep the content outside, and the quarantine's modes
  // would be set on a file that also lives elsewhere.
  if (file->st.st_nlink != 1) return Fail(Refuse(Refusal::kNotRemovable, path + ": it has other hard links"));

  struct stat folder {};
  if (::fstat(dir->get(), &folder) != 0) return Fail(ErrnoError("fstat " + parts.folder));
  {
    const AsCaller as(caller);
    if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
    if (::faccessat(dir->get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return Fail(Refuse(Refusal::kNotRemovable, parts.folder + ": no write and search rights"));
    }
  }
  if ((folder.st_mode & S_ISVTX) != 0 && file->st.st_uid != caller.uid && folder.st_uid != caller.uid) {
    return Fail(Refuse(Refusal::kNotRemovable, path + ": another user's file in a sticky folder"));
  }

  Result<UniqueFd> quarantine = openQuarantine(quarantineDir);
  if (!quarantine) return Fail(quarantine.error());
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    const std::string dest = candidate(parts.name, suffix);
    if (::renameat2(dir->get(), parts.name.c_str(), quarantine->get(), dest.c_str(), RENAME_NOREPLACE) == 0) {
      // The name may have been swapped since the checks: put anything else back.
      if (!stillJudged(quarantine->get(), dest, judged)) {
        (void)::renameat2(quarantine->get(), dest.c_str(), dir->get(), parts.name.c_str(), RENAME_NOREPLACE);
        return Fail(Refuse(Refusal::kChanged, path + " was replaced during the move"));
      }
      return quarantineDir + "/" + dest;
    }
    if (errno == EEXIST) continue;
    if (errno == EXDEV) {
      Result<std::string> copied =
          copyThenUnlink(caller, dir->get(), parts.name, file->fd.get(), judged, quarantine->get());
      if (!copied) return Fail(copied.error());
      return quarantineDir + "/" + *copied;
    }
    if (errno == ENOENT) return Fail(Refuse(Refusal::kChanged, path + " is gone"));
    return Fail(ErrnoError("move " + path + " into the quarantine"));
  }
  return Fail(Refuse(Refusal::kSystem, "no free name in the quarantine for " + parts.name));
}

}  // namespace vs::gate
