#include "gate/open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "gate/request.h"

namespace vs::gate {
namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a
// terminal must not become the gate's.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

Result<OpenedFile> openAt(const Caller& caller, int dir, const std::string& name,
                          const std::string& shown) {
  OpenedFile file;
  int err = 0;
  {
    const AsCaller as(caller);
    if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
    file.fd.Reset(RetryOnEintr([&] { return ::openat(dir, name.c_str(), kReadFlags); }));
    err = errno;
  }
  if (!file.fd.valid()) {
    // O_NOFOLLOW gives ELOOP for a link as the last component.
    if (err == ELOOP) return Fail(Refuse(Refusal::kNotRegular, shown + ": a symbolic link"));
    return Fail(Refuse(Refusal::kCannotOpen, shown + ": " + std::generic_category().message(err)));
  }
  if (::fstat(file.fd.get(), &file.st) != 0) return Fail(ErrnoError("fstat " + shown));
  if (!S_ISREG(file.st.st_mode)) return Fail(Refuse(Refusal::kNotRegular, shown));
  return file;
}

}  // namespace

Result<OpenedFile> OpenAsCaller(const Caller& caller, const std::string& path) {
  return openAt(caller, AT_FDCWD, path, path);
}

Result<OpenedFile> OpenInFolderAsCaller(const Caller& caller, int dir, const std::string& name) {
  return openAt(caller, dir, name, name);
}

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

Result<struct stat> JudgedFile() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Refuse(Refusal::kChanged, "standard input is not the judged file"));
  }
  return st;
}

}  // namespace vs::gate
