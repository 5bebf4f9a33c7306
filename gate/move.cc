#include "gate/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "gate/copy.h"
#include "gate/folders.h"
#include "gate/open.h"
#include "gate/request.h"

namespace vs::gate {
namespace {

// Tries a new name after a clash at most this often; each clash means that
// another move took the number just found, so this is never reached in use.
constexpr int kNameTries = 64;

std::vector<std::string> listFolder(int dir) {
  std::vector<std::string> names;
  UniqueFd walk(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!walk.valid()) return names;
  DIR* entries = ::fdopendir(walk.get());
  if (entries == nullptr) return names;
  (void)walk.Release();  // closedir closes it
  while (const dirent* e = ::readdir(entries)) names.emplace_back(e->d_name);
  ::closedir(entries);
  return names;
}

// Gives the file `link` makes (given a name in `quarantine`) the first free
// name for `name`. Returns the name used.
Result<std::string> linkUnderFreeName(int quarantine, const std::string& name,
                                      const std::function<int(const char*)>& link) {
  std::string candidate = name;
  for (int tries = 0; tries < kNameTries; ++tries) {
    if (link(candidate.c_str()) == 0) return candidate;
    if (errno == ENOSPC || errno == EDQUOT) {
      return Fail(Refuse(Refusal::kSystem, "the quarantine's file system is full"));
    }
    if (errno != EEXIST) return Fail(ErrnoError("link into the quarantine"));
    candidate = NumberedName(name, HighestNumber(name, listFolder(quarantine)) + 1);
  }
  return Fail(Refuse(Refusal::kSystem, "no free name in the quarantine for " + name));
}

// Fills an unnamed file in the quarantine with the content of `judgedFd`,
// as the caller, and returns it, still unnamed: nothing of a copy cut short
// is ever visible.
Result<UniqueFd> copyForCaller(const Caller& caller, int quarantine, int judgedFd, const struct stat& judged) {
  UniqueFd copy(::openat(quarantine, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!copy.valid()) return Fail(ErrnoError("create a file in the quarantine"));
  // The caller's file from its first block on: their quota applies, and
  // root's reserved blocks do not (no capability while the caller's ids are
  // taken below).
  if (::fchown(copy.get(), caller.uid, caller.gid) != 0) return Fail(ErrnoError("chown in the quarantine"));
  const AsCaller as(caller);
  if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
  const Result<std::uint64_t> copied = CopyWhole(judgedFd, copy.get(), "copy into the quarantine");
  if (!copied) return Fail(copied.error());
  struct stat now {};
  if (::fstat(judgedFd, &now) != 0 || *copied != static_cast<std::uint64_t>(now.st_size) ||
      now.st_size != judged.st_size || now.st_mtim.tv_sec != judged.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != judged.st_mtim.tv_nsec) {
    return Fail(Refuse(Refusal::kChanged, "the file changed during the copy"));
  }
  return copy;
}

int linkCount(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int>(st.st_nlink) : -1;
}

// Puts the name `name` in `dir` back for the file open as `fd`, as the
// caller, through the kernel's own link of an open file: best effort, for an
// undone move whose original name was already removed.
void relinkAsCaller(const Caller& caller, int dir, const std::string& name, int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const AsCaller as(caller);
  // Best effort: the refusal that follows is the answer either way.
  if (as.ok() && ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return;
}

}  // namespace

std::string NumberedName(const std::string& name, unsigned long long number) {
  if (number == 0) return name;
  char digits[32];
  std::snprintf(digits, sizeof digits, ".%03llu", number);
  const std::string suffix = digits;
  return name.substr(0, kMaxName - suffix.size()) + suffix;
}

unsigned long long HighestNumber(const std::string& name, const std::vector<std::string>& entries) {
  unsigned long long highest = 0;
  for (const std::string& e : entries) {
    const std::size_t dot = e.rfind('.');
    if (dot == std::string::npos || e.size() - dot < 4) continue;
    unsigned long long n = 0;
    const char* first = e.data() + dot + 1;
    const char* last = e.data() + e.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end != last || n == 0) continue;
    if (NumberedName(name, n) == e && n > highest) highest = n;
  }
  return highest;
}

Result<std::string> MoveToQuarantine(const Caller& caller, const std::string& path, int judgedFd,
                                     const std::string& quarantineDir) {
  struct stat judged {};
  if (::fstat(judgedFd, &judged) != 0 || !S_ISREG(judged.st_mode)) {
    return Fail(Refuse(Refusal::kChanged, "standard input is not the judged file"));
  }
  const PathParts parts = SplitPath(path);
  Result<UniqueFd> dir = OpenFolderAsCaller(caller, parts.folder);
  if (!dir) return Fail(dir.error());
  {
    const AsCaller as(caller);
    if (!as.ok()) return Fail(ErrnoError("taking the caller's ids"));
    struct stat st {};
    if (::fstatat(dir->get(), parts.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Refuse(Refusal::kChanged, path + " is gone"));
    }
    if (!SameFile(st, judged)) return Fail(Refuse(Refusal::kChanged, path));
  }
  // Another link would keep the content outside the quarantine.
  if (judged.st_nlink != 1) return Fail(Refuse(Refusal::kNotRemovable, path + ": it has other hard links"));

  Result<UniqueFd> quarantine = OpenQuarantine(quarantineDir);
  if (!quarantine) return Fail(quarantine.error());
  struct stat q {};
  if (::fstat(quarantine->get(), &q) != 0) return Fail(ErrnoError("fstat " + quarantineDir));

  // The one file the quarantine's new name stands for: the judged file
  // itself, or its complete copy.
  UniqueFd copy;
  int held = judgedFd;
  if (judged.st_dev != q.st_dev) {
    Result<UniqueFd> made = copyForCaller(caller, quarantine->get(), judgedFd, judged);
    if (!made) return Fail(made.error());
    copy = std::move(*made);
    held = copy.get();
  }
  const Result<std::string> dest = linkUnderFreeName(quarantine->get(), parts.name, [&](const char* name) {
    // AT_EMPTY_PATH links the open file, never whatever a name leads to.
    return ::linkat(held, "", quarantine->get(), name, AT_EMPTY_PATH);
  });
  if (!dest) return Fail(dest.error());
  const auto undo = [&](const Error& why) -> Result<std::string> {
    (void)::unlinkat(quarantine->get(), dest->c_str(), 0);  // root's own folder: cannot fail in use
    return Fail(why);
  };

  // The original name goes with the caller's rights, and only while it is
  // still the judged file.
  bool removed = false;
  std::optional<Error> refused;
  {
    const AsCaller as(caller);
    struct stat st {};
    if (!as.ok()) {
      refused = ErrnoError("taking the caller's ids");
    } else if (::fstatat(dir->get(), parts.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, judged)) {
      refused = Refuse(Refusal::kChanged, path + " was renamed or replaced during the move");
    } else if (::unlinkat(dir->get(), parts.name.c_str(), 0) != 0) {
      refused = Refuse(Refusal::kNotRemovable, path + ": " + std::generic_category().message(errno));
    } else {
      removed = true;
    }
  }
  if (refused) return undo(*refused);
  // A link made meanwhile keeps the content outside: the quarantine's name
  // goes again and the original name comes back.
  const int wantLinks = copy.valid() ? 0 : 1;
  if (linkCount(judgedFd) != wantLinks) {
    const Error why = Refuse(Refusal::kNotRemovable, path + ": it got another hard link during the move");
    (void)undo(why);
    if (removed) relinkAsCaller(caller, dir->get(), parts.name, judgedFd);
    return Fail(why);
  }
  return quarantineDir + "/" + *dest;
}

}  // namespace vs::gate
