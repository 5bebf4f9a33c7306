/*
 * Calls write(2) on a view that shrinks by what each call took; an empty buffer succeeds without
 * any call.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace vs {

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return Fail(ErrnoError("write " + std::string(what)));
    // A return of zero does not set errno, so the code is passed explicitly.
    if (n == 0) return Fail(ErrnoError(EIO, "write " + std::string(what)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace vs
