/*
 * Moves a quarantined file back by copying: it opens and checks the source with the process's own
 * rights, creates and fills the destination under the caller's ids, then unlinks the quarantined
 * name. The source's descriptor and its first fstat result run through the whole function, so
 * later steps refer to the file that was checked and not to whatever its name leads to by then.
 * Until the last step a failure leaves the quarantined name in place.
 */
#include "gate/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "gate/copy.h"
#include "gate/folders.h"
#include "gate/open.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

// Removes the destination made for a failed restore, as the caller, while
// the name still is the file made.
void removeMade(const Caller& caller, int dir, const std::string& name, const struct stat& made) {
  // The caller's ids must cover both the look and the unlink. If they cannot be taken, or the name
  // now leads to another file, nothing is removed.
  const AsCaller as(caller);
  struct stat now {};
  if (as.ok() && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, made)) {
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

Result<std::string> RestoreFromQuarantine(const Caller& caller, const std::string& name,
                                          const std::string& dest, mode_t mode,
                                          const std::string& quarantineDir) {
  Result<UniqueFd> quarantine = OpenQuarantine(quarantineDir);
  if (!quarantine) return Fail(quarantine.error());
  // Only root writes the quarantine, so nothing there is a device; O_NONBLOCK
  // and O_NOCTTY keep even that from mattering.
  UniqueFd held(RetryOnEintr([&] {
    return ::openat(quarantine->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  if (!held.valid()) {
    if (errno == ELOOP) return Fail(Refuse(Refusal::kNotRegular, name + ": a symbolic link"));
    if (errno == ENOENT) return Fail(Refuse(Refusal::kCannotOpen, "no " + name + " in the quarantine"));
    return Fail(ErrnoError("open " + name + " in the quarantine"));
  }
  // The checks read the open descriptor, not the name, so they describe the very file that is
  // copied below.
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return Fail(ErrnoError("fstat " + name));
  if (!S_ISREG(st.st_mode)) return Fail(Refuse(Refusal::kNotRegular, name));
  if (st.st_uid != caller.uid) {
    return Fail(Refuse(Refusal::kNotYours, name + " in the quarantine is another user's file"));
  }
  if (st.st_nlink != 1) return Fail(Refuse(Refusal::kNotRemovable, name + ": it has other hard links"));
  // Two restores of one file at once: the second is refused, not doubled.
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    return Fail(Refuse(Refusal::kChanged, name + " is being restored already"));
  }

  const PathParts parts = SplitPath(dest);
  Result<UniqueFd> dir = OpenFolderAsCaller(caller, parts.folder);
  if (!dir) return Fail(dir.error());
  struct stat made {};
  // Declared outside the block so that a failed copy is cleaned up after the block's AsCaller is
  // gone; removeMade takes the caller's ids itself.
  Status copied = Ok();
  {
    // Declared before `out`, so it is destroyed after it: the new file is opened, written and
    // closed while the caller's ids still hold.
    const AsCaller as(caller);
    if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
    UniqueFd out(RetryOnEintr([&] {
      return ::openat(dir->get(), parts.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      mode);
    }));
    if (!out.valid()) {
      return Fail(Refuse(Refusal::kCannotOpen, dest + ": " + std::generic_category().message(errno)));
    }
    if (::fstat(out.get(), &made) != 0) return Fail(ErrnoError("fstat " + dest));
    const Result<std::uint64_t> bytes = CopyWhole(held.get(), out.get(), "copy to " + dest);
    // The close is checked as well, because a file system may report a failed write only then.
    // Such a copy is treated like one that failed midway.
    if (!bytes) {
      copied = Fail(bytes.error());
    } else if (out.Close() != 0) {
      copied = Fail(ErrnoError("close " + dest));
    }
  }
  if (!copied) {
    removeMade(caller, dir->get(), parts.name, made);
    return Fail(copied.error());
  }
  // The quarantined name goes only now that the new file is whole.
  struct stat now {};
  // A name that is gone or now leads to another file is left alone, and the restore still
  // succeeds.
  if (::fstatat(quarantine->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st) &&
      ::unlinkat(quarantine->get(), name.c_str(), 0) != 0) {
    return Fail(ErrnoError("the file is back at " + dest + ", but remove " + name + " from the quarantine"));
  }
  return dest;
}

}  // namespace vs::gate
