#include "scan/scan_target.h"

#include <sys/stat.h>

#include <cerrno>

namespace vs::scan {

namespace {

// Returns the length of the longest root that `path` lies below, or 0.
std::size_t rootLength(const std::string& path, const std::vector<std::string>& roots) {
  std::size_t best = 0;
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root.size() <= best) continue;
    const bool below = root == "/" ? path.size() > 1 && path[0] == '/'
                                   : path.size() > root.size() + 1 && path.starts_with(root) &&
                                         path[root.size()] == '/';
    if (below) best = root == "/" ? 1 : root.size();
  }
  return best;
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

}  // namespace vs::scan
