#include "gate/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "gate/folders.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

constexpr mode_t kParentMode = 0664;
constexpr mode_t kQuarantineMode = 02660;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the folder open as `fd` root's when someone else owns it. Owner
// first: from then on its old owner can no longer change its mode.
Status makeRoots(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat " + shown));
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) return Fail(ErrnoError("chown root " + shown));
  return Ok();
}

// Sets the quarantine's mode on every single-link regular file below the
// folder `dir`, descending into real folders, never through a link. Each
// entry is judged on what is open, so a name swapped meanwhile is skipped.
Status chmodBelow(int dir, const std::string& shown) {
  UniqueFd walk(::dup(dir));
  if (!walk.valid()) return Fail(ErrnoError("chmod -R " + shown));
  DIR* entries = ::fdopendir(walk.get());
  if (entries == nullptr) return Fail(ErrnoError("chmod -R " + shown));
  (void)walk.Release();  // closedir closes it
  Status result = Ok();
  while (const dirent* e = ::readdir(entries)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), kFolderFlags));
      if (!sub.valid()) continue;  // replaced by a link meanwhile
      result = chmodBelow(sub.get(), shown + "/" + name);
      if (!result) break;
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (::fchmod(file.get(), kQuarantineMode) != 0) {
      result = Fail(ErrnoError("chmod -R " + shown + "/" + name));
      break;
    }
  }
  ::closedir(entries);
  return result;
}

}  // namespace

Status SetUpQuarantine(const std::string& quarantineDir) {
  const std::size_t slash = quarantineDir.rfind('/');
  if (quarantineDir.empty() || quarantineDir.front() != '/' || slash == 0 ||
      slash == std::string::npos || slash + 1 == quarantineDir.size()) {
    return Fail(Refuse(Refusal::kBadPath, "quarantine folder " + quarantineDir));
  }
  const std::string parent = quarantineDir.substr(0, slash);
  Result<UniqueFd> dir = OpenFolderChain(parent, Missing::kMake);
  if (!dir) return Fail(dir.error());
  if (Status roots = makeRoots(dir->get(), parent); !roots) return Fail(roots.error());
  const std::string name = quarantineDir.substr(slash + 1);
  if (::mkdirat(dir->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + quarantineDir));
  }
  UniqueFd quarantine(::openat(dir->get(), name.c_str(), kFolderFlags));
  if (!quarantine.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(Refuse(Refusal::kInTheWay, quarantineDir + " is a link or not a folder: remove it"));
    }
    return Fail(ErrnoError("open " + quarantineDir));
  }
  if (Status roots = makeRoots(quarantine.get(), quarantineDir); !roots) return Fail(roots.error());
  if (::fchmod(dir->get(), kParentMode) != 0) return Fail(ErrnoError("chmod 0664 " + parent));
  if (::fchmod(quarantine.get(), kQuarantineMode) != 0) return Fail(ErrnoError("chmod 2660 " + quarantineDir));
  return chmodBelow(quarantine.get(), quarantineDir);
}

}  // namespace vs::gate
