#include "gate/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

constexpr mode_t kParentMode = 0664;
constexpr mode_t kQuarantineMode = 02660;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes `name` in `dir` unless it exists, and opens it as a folder.
Result<UniqueFd> makeFolder(int dir, const std::string& name, const std::string& shown) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + shown));
  UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags));
  if (!fd.valid()) return Fail(ErrnoError("mkdir " + shown));
  return fd;
}

// Sets `mode` on every entry below the folder `dir`, folders included, never
// through a link (links themselves have no mode of their own to set).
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
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), kFolderFlags));
      if (!sub.valid() || ::fchmod(sub.get(), kQuarantineMode) != 0) {
        result = Fail(ErrnoError("chmod -R " + shown + "/" + name));
        break;
      }
      result = chmodBelow(sub.get(), shown + "/" + name);
      if (!result) break;
    } else if (::fchmodat(dir, name.c_str(), kQuarantineMode, AT_SYMLINK_NOFOLLOW) != 0) {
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
  // Every folder on the way to the parent is made or opened without a link.
  UniqueFd dir(::open("/", kFolderFlags));
  if (!dir.valid()) return Fail(ErrnoError("open /"));
  std::string shown;
  for (std::size_t at = 1; at <= parent.size();) {
    std::size_t end = parent.find('/', at);
    if (end == std::string::npos) end = parent.size();
    const std::string part = parent.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    shown += "/" + part;
    Result<UniqueFd> next = makeFolder(dir.get(), part, shown);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
  }
  Result<UniqueFd> quarantine = makeFolder(dir.get(), quarantineDir.substr(slash + 1), quarantineDir);
  if (!quarantine) return Fail(quarantine.error());
  if (::fchmod(dir.get(), kParentMode) != 0) return Fail(ErrnoError("chmod 0664 " + parent));
  if (::fchmod(quarantine->get(), kQuarantineMode) != 0) return Fail(ErrnoError("chmod 2660 " + quarantineDir));
  if (::fchmod(quarantine->get(), kQuarantineMode) != 0) return Fail(ErrnoError("chmod -R 2660 " + quarantineDir));
  return chmodBelow(quarantine->get(), quarantineDir);
}

}  // namespace vs::gate
