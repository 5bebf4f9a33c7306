/*
 * Keeps a second copy of the daemon from running for the same user by holding an flock on a file
 * in a private folder. HoldInstanceLock picks the folder, takes the lock and keeps it until the
 * process ends. A lock held elsewhere ends this process; any other failure is only reported.
 */
#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/private_folder.h"
#include "output/dated_line.h"
#include "output/fatal.h"
#include "output/report_escape.h"

namespace vs::daemon {

namespace {

// Returns the text of `fd` up to its first line end, without waiting.
std::string firstLine(int fd) {
  char buf[64];
  const ssize_t got = ::pread(fd, buf, sizeof buf, 0);
  if (got <= 0) return "";
  std::string text(buf, static_cast<std::size_t>(got));
  // Without a line feed, find returns npos and the whole text is kept.
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string InstanceLockFolder(const char* runtimeDir, uid_t uid, const std::string& stateDir) {
  struct stat st;
  // lstat looks at the path itself and not at a link's target. A runtime folder that is unset,
  // relative, missing or not private to uid leads to the state folder.
  if (runtimeDir && runtimeDir[0] == '/' && ::lstat(runtimeDir, &st) == 0 && IsPrivateFolder(st, uid)) {
    return std::string(runtimeDir) + "/virusscan";
  }
  return stateDir;
}

Result<InstanceLock> TakeInstanceLock(const std::string& folder, uid_t uid) {
  if (folder.empty() || folder[0] != '/') return Fail(TextError("no lock folder (no home folder?)"));
  if (Status made = MakePrivateFolder(folder); !made) return Fail(made.error());
  // Opened without following a link, then checked through the descriptor,
  // so the folder checked is the folder used.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(ErrnoError("open " + folder));
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || !IsPrivateFolder(st, uid)) {
    return Fail(TextError(folder + " is not a folder of uid " + std::to_string(uid) +
                          " that only it may write"));
  }
  const std::string path = folder + "/" + kInstanceLockName;
  // Opened relative to the checked descriptor, so a folder swapped in under the same name is not
  // used. O_CLOEXEC matters for the lock too: a program started later would otherwise inherit the
  // descriptor and could hold the lock after this process has ended.
  UniqueFd owned(::openat(dir.get(), kInstanceLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!owned.valid()) return Fail(ErrnoError("open " + path));
  const int fd = owned.get();
  InstanceLock lock(std::move(owned));  // closes fd on every failure below
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    return Fail(TextError(path + " is not a file of uid " + std::to_string(uid)));
  }
  if (RetryOnEintr([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    // Saved before other calls can change errno.
    const int err = errno;
    if (err != EWOULDBLOCK) return Fail(ErrnoError(err, "lock " + path));
    // The text is whatever the file holds, so it is escaped before it is printed. It is empty
    // while the holder has not yet written its number, and the message then shows "?".
    const std::string holder = output::EscapeForReport(firstLine(fd));
    return Fail(ErrnoError(err, path + " is held by process " + (holder.empty() ? "?" : holder)));
  }
  // Written only once the lock is held, so a copy that loses never overwrites the holder's number.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Only for the message of a later copy; the lock does not depend on it.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

void HoldInstanceLock() {
  const uid_t uid = ::geteuid();
  const char* home = std::getenv("HOME");
  const std::string stateDir =
      home != nullptr && home[0] == '/' ? StateDir(std::getenv("XDG_STATE_HOME"), home) : std::string();
  const std::string folder = InstanceLockFolder(std::getenv("XDG_RUNTIME_DIR"), uid, stateDir);
  Result<InstanceLock> lock = TakeInstanceLock(folder, uid);
  if (lock) {
    // Static, because destroying the lock when this function returns would release it.
    static std::optional<InstanceLock> held;  // kept until the process ends
    held.emplace(std::move(*lock));
    return;
  }
  // Only a lock held by another process gives this code; everything else falls through to the
  // warning below.
  if (lock.error().code == std::error_code(EWOULDBLOCK, std::system_category())) {
    output::Fatal("another virusscand of this user is already running (" + lock.error().context +
              "); this one exits",
          kSecondCopyExitStatus);
  }
  output::PrintDatedLine("cannot take the lock that keeps a second copy from running (" +
                 lock.error().message() + "); going on without it");
}

}  // namespace vs::daemon
