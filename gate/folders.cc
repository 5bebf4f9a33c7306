/*
 * Walks an absolute path down from the root, opening each name relative to the folder opened
 * before it. Both public functions share this walk; they differ in the check run on each folder
 * and in whether missing ones may be made. The last folder's descriptor is the result.
 */
#include "gate/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "gate/request.h"

namespace vs::gate {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens every component of `path` below "/", calling `check` on each folder
// opened ("/" included) with the path shown so far.
Result<UniqueFd> walk(const std::string& path, Missing missing,
                      const std::function<Status(int, const std::string&)>& check) {
  if (path.empty() || path.front() != '/') return Fail(Refuse(Refusal::kBadPath, "folder " + path));
  UniqueFd dir(::open("/", kFolderFlags));
  if (!dir.valid()) return Fail(ErrnoError("open /"));
  if (Status ok = check(dir.get(), "/"); !ok) return Fail(ok.error());
  std::string shown;
  for (std::size_t at = 1; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    // Doubled and trailing slashes give empty parts: "/a//b/" opens /a, then /a/b.
    if (part.empty()) continue;
    shown += "/" + part;
    // EEXIST is no failure: whatever holds the name goes on to the open below, which refuses links
    // and non-folders.
    if (missing == Missing::kMake && ::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + shown));
    }
    UniqueFd next(::openat(dir.get(), part.c_str(), kFolderFlags));
    if (!next.valid()) {
      // ELOOP: a link (O_NOFOLLOW); ENOTDIR: a file of another kind.
      if (errno == ELOOP || errno == ENOTDIR) {
        return Fail(Refuse(Refusal::kInTheWay, shown + " is a link or not a folder: remove it"));
      }
      return Fail(ErrnoError("open " + shown));
    }
    // Runs before this folder becomes the parent, so nothing is made or opened below one that
    // failed.
    if (Status ok = check(next.get(), shown); !ok) return Fail(ok.error());
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Result<UniqueFd> OpenFolderChain(const std::string& path, Missing missing) {
  return walk(path, missing, [](int, const std::string&) { return Ok(); });
}

Result<UniqueFd> OpenQuarantine(const std::string& path) {
  return walk(path, Missing::kFail, [](int fd, const std::string& shown) -> Status {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat " + shown));
    // A root-owned folder of mode 02660 passes: the group's write bit is not tested.
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) {
      return Fail(Refuse(Refusal::kSystem, shown + " is not root's alone: run the gate's setup"));
    }
    return Ok();
  });
}

}  // namespace vs::gate
