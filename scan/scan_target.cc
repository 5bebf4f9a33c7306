#include "scan/scan_target.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace vs::scan {

namespace {

// Returns the length of the longest root that `path` lies below, or 0.
std::size_t rootLength(const std::string& path, const std::vector<std::string>& roots) {
  std::size_t best = 0;
  for (const std::string& named : roots) {
    std::string_view root = named;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.size() <= best) continue;
    const bool below = root == "/" ? path.size() > 1 && path[0] == '/'
                                   : path.size() > root.size() + 1 && path.starts_with(root) &&
                                         path[root.size()] == '/';
    if (below) best = root == "/" ? 1 : root.size();
  }
  return best;
}

// O_NONBLOCK: a FIFO put in the file's place must not stall the worker;
// O_NOCTTY: nor may a terminal become the service's.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

Target openError(int err) {
  switch (err) {
    case ELOOP:
      return Target::kLink;
    case ENOENT:
    case ENOTDIR:
      return Target::kGone;
    case ENXIO:  // a socket
    case EXDEV:  // ".." out of the root: no file below it
      return Target::kNotRegular;
    default:  // EACCES, EIO, EMFILE, ...
      return Target::kUnreadable;
  }
}

OpenedTarget failedOpen(int err) {
  OpenedTarget out;
  out.target = openError(err);
  out.error = err;
  return out;
}

// openat2 with RESOLVE_NO_SYMLINKS: a link anywhere in `below` fails with
// ELOOP. ENOSYS or EPERM (an old kernel, a seccomp filter) when the call
// is not there.
int openBelow(int dir, const char* below) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(RetryOnEintr([&] { return ::syscall(SYS_openat2, dir, below, &how, sizeof how); }));
}

Target examine(const std::string& path, bool last) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Target::kGone : Target::kNotRegular;
  }
  if (S_ISLNK(st.st_mode)) return Target::kLink;
  if (last) return S_ISREG(st.st_mode) ? Target::kRegular : Target::kNotRegular;
  return S_ISDIR(st.st_mode) ? Target::kRegular : Target::kGone;
}

}  // namespace

Target CheckTarget(const std::string& path, const std::vector<std::string>& roots) {
  std::size_t from = rootLength(path, roots);
  if (from == 0) from = path.rfind('/') == std::string::npos ? 0 : path.rfind('/');
  // Each folder between the root and the file, then the file itself.
  for (std::size_t slash = path.find('/', from + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == from + 1) continue;  // "//" repeats no component
    const Target t = examine(path.substr(0, slash), false);
    if (t != Target::kRegular) return t;
    from = slash;
  }
  return examine(path, true);
}

OpenedTarget OpenTarget(const std::string& path, const std::vector<std::string>& roots) {
  std::size_t from = rootLength(path, roots);
  if (from == 0) from = path.rfind('/') == std::string::npos ? 0 : path.rfind('/');
  // The root (or, outside every root, the file's folder) is opened as named,
  // links and all; what lies below it is resolved without links.
  const std::string top = from == 0 ? std::string(path.starts_with('/') ? "/" : ".") : path.substr(0, from);
  std::size_t rest = from;
  while (rest < path.size() && path[rest] == '/') ++rest;
  const UniqueFd dir(RetryOnEintr([&] { return ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  // A root that is gone, or a link loop, holds nothing to scan.
  if (!dir.valid()) return failedOpen(errno == ELOOP ? ENOENT : errno);
  OpenedTarget out;
  out.fd.Reset(openBelow(dir.get(), path.c_str() + rest));
  if (!out.fd.valid() && (errno == ENOSYS || errno == EPERM)) {
    // Without openat2: the walk by lstat, then the file itself without a
    // link; what is opened is checked below all the same.
    if (const Target t = CheckTarget(path, roots); t != Target::kRegular) {
      out.target = t;
      return out;
    }
    out.fd.Reset(RetryOnEintr([&] { return ::open(path.c_str(), kOpenFlags); }));
  }
  if (!out.fd.valid()) return failedOpen(errno);
  if (::fstat(out.fd.get(), &out.opened) != 0) return failedOpen(errno);
  if (!S_ISREG(out.opened.st_mode)) return failedOpen(ENXIO);
  out.target = Target::kRegular;
  return out;
}

}  // namespace vs::scan
