#include "gate/copy.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

Error writeError(int err, const std::string& what) {
  if (err == ENOSPC) return Refuse(Refusal::kSystem, what + ": the file system is full");
  if (err == EDQUOT) return Refuse(Refusal::kSystem, what + ": the disk quota is used up");
  if (err == EFBIG) return Refuse(Refusal::kSystem, what + ": the file is over the size limit");
  return ErrnoError(err, what);
}

}  // namespace

Result<std::uint64_t> CopyWhole(int from, int to, const std::string& what) {
  off_t offset = 0;
  for (;;) {
    // sendfile between two regular files copies in the kernel; a short
    // count is simply continued from the new offset.
    const ssize_t n = RetryOnEintr([&] { return ::sendfile(to, from, &offset, 1 << 20); });
    if (n < 0) return Fail(writeError(errno, what));
    if (n == 0) break;
  }
  if (::fsync(to) != 0) return Fail(writeError(errno, what));
  return static_cast<std::uint64_t>(offset);
}

}  // namespace vs::gate
