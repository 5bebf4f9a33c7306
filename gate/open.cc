#include "gate/open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "gate/request.h"

namespace vs::gate {

Result<UniqueFd> OpenFolderAsCaller(const Caller& caller, const std::string& folder) {
  UniqueFd fd;
  int err = 0;
  {
    const AsCaller as(caller);
    if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
    fd.Reset(RetryOnEintr(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); }));
    err = errno;
  }
  if (!fd.valid()) {
    return Fail(Refuse(Refusal::kCannotOpen, folder + ": " + std::generic_category().message(err)));
  }
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace vs::gate
