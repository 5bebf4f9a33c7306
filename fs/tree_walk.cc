#include "fs/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/unique_fd.h"
#include "fs/path.h"

namespace vs::fs {
namespace internal {

Result<std::vector<Entry>> ListFolder(const std::string& dir, bool followLink) {
  UniqueFd owned(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!owned.valid()) return Fail(ErrnoError("open " + dir));
  DIR* d = ::fdopendir(owned.get());
  if (d == nullptr) return Fail(ErrnoError("fdopendir " + dir));
  const int fd = owned.Release();  // closedir closes it from now on
  std::vector<Entry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    out.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
  }
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError(err, "readdir " + dir));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace internal

namespace {

void walkChanged(const std::string& dir, bool followLink, std::int64_t since,
                 const std::function<void(const std::string&)>& fn) {
  Result<std::vector<internal::Entry>> entries = internal::ListFolder(dir, followLink);
  if (!entries) return;
  for (const internal::Entry& e : *entries) {
    Result<std::string> path = JoinPath({dir, e.name});
    if (!path) continue;
    if (e.folder) {
      walkChanged(*path, /*followLink=*/false, since, fn);
      continue;
    }
    struct stat st;
    if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (internal::CtimeNanos(st) >= since) fn(*path);
  }
}

}  // namespace

void ForEachFileChangedSince(const std::string& root, std::int64_t sinceNanos,
                             const std::function<void(const std::string&)>& fn) {
  walkChanged(root, /*followLink=*/true, sinceNanos, fn);
}

}  // namespace vs::fs
