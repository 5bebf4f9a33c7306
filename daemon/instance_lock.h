// One running copy of the service per user. Two copies would watch the same
// folders and scan every file twice, so each takes an exclusive flock on a
// file in a folder only its user can write; the kernel drops the lock when
// the process ends, however it ends.
//
// The folder is $XDG_RUNTIME_DIR/virusscan when XDG_RUNTIME_DIR names a
// folder of the user's own, else the service's state folder below the home
// folder ($XDG_STATE_HOME/virusscan, ~/.local/state/virusscan), which no
// other user can make first (a folder in /tmp anybody could, and so turn
// the guard off). Either is created 0700 and used only when it is a real
// folder (not a link) owned by the user that nobody else may write.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vs::daemon {

inline constexpr char kInstanceLockName[] = "virusscand.lock";

// The exit status of a second copy: not a failure to restart on (the unit
// says RestartPreventExitStatus= for it).
inline constexpr int kSecondCopyExitStatus = 3;

// Returns the lock folder for `uid`: below `runtimeDir` (null when unset) if
// that is a folder owned by `uid` that nobody else may write, else
// `stateDir`. Does not create it.
std::string InstanceLockFolder(const char* runtimeDir, uid_t uid, const std::string& stateDir);

// A taken lock, held until the object is destroyed. Move-only.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock() = default;

 private:
  friend Result<InstanceLock> TakeInstanceLock(const std::string&, uid_t);
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates `folder` and its parents (mode 0700) when missing, checks it as described above,
// and takes the lock on its kInstanceLockName, writing this process's id
// into it. Fails with EWOULDBLOCK when another process holds the lock; the
// message then names the lock file and the holder's process id.
Result<InstanceLock> TakeInstanceLock(const std::string& folder, uid_t uid);

// Takes the lock for the effective user and keeps it until the process ends.
// When another copy holds it, says so in one dated line on standard error
// and exits with kSecondCopyExitStatus. When no usable folder or lock file
// can be had (no home folder, one we cannot write), says that in one dated
// line and goes on without the lock: no other user can bring that about.
void HoldInstanceLock();

}  // namespace vs::daemon
