#include "fs/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fs/path.h"

namespace vs::fs {
namespace internal {

namespace {

// getdents64 fills whole records into this much per call: a folder of a few
// hundred entries is read in one call (and the empty one that ends it).
constexpr std::size_t kDirBufferBytes = 32 * 1024;

}  // namespace

Result<std::vector<Entry>> ListFolder(const std::string& dir, bool followLink) {
  // getdents64 on a descriptor of our own, not readdir: fdopendir checks
  // and sets the descriptor's flags (two fcntl calls) and allocates its
  // buffer for every folder, which a walk of 50,000 folders notices.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return Fail(ErrnoError("open " + dir));
  // One buffer per thread, reused by every listing on it (a walk lists
  // folders one after another, never two at once on one thread); left
  // uninitialized, so only the pages a listing wrote take memory.
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kDirBufferBytes);
  std::vector<Entry> out;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::getdents64(fd.get(), buffer.get(), kDirBufferBytes); });
    if (n < 0) return Fail(ErrnoError("getdents64 " + dir));
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      dirent64 e;  // the record's head, copied out of the bytes rather than cast
      const std::size_t head = offsetof(dirent64, d_name);
      std::memcpy(&e, buffer.get() + pos, head);
      if (e.d_reclen <= head || pos + e.d_reclen > n) return Fail(ErrnoError(EIO, "getdents64 " + dir));
      const char* nameAt = buffer.get() + pos + head;
      pos += e.d_reclen;
      const std::string_view name(nameAt, ::strnlen(nameAt, e.d_reclen - head));
      if (name == "." || name == "..") continue;
      unsigned char type = e.d_type;
      struct stat st;
      if (type == DT_UNKNOWN && ::fstatat(fd.get(), nameAt, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      out.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
    }
  }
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
    const std::string path = internal::ChildPath(dir, e.name);
    if (e.folder) {
      walkChanged(path, /*followLink=*/false, since, fn);
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (internal::CtimeNanos(st) >= since) fn(path);
  }
}

}  // namespace

void ForEachFileChangedSince(const std::string& root, std::int64_t sinceNanos,
                             const std::function<void(const std::string&)>& fn) {
  // Children are joined to their folder without further cleaning.
  Result<std::string> clean = internal::MakeAbsolute(root);
  if (!clean) return;
  walkChanged(*clean, /*followLink=*/true, sinceNanos, fn);
}

}  // namespace vs::fs
