#include "pipeline/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/private_folder.h"

namespace vs::pipeline {

Status WriteStateFile(const std::string& dir, const std::string& name, std::string_view content) {
  if (Status made = MakePrivateFolder(dir); !made) return made;
  const std::string path = dir + "/" + name;
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + temp));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error err = ErrnoError(n < 0 ? errno : EIO, "write " + temp);
      ::close(fd);
      return Fail(err);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without the sync, a crash soon after the rename can leave the new name
  // on an empty file (the data was not written yet), which reads as no mark.
  if (::fsync(fd) != 0) {
    const Error err = ErrnoError("fsync " + temp);
    ::close(fd);
    return Fail(err);
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename " + temp));
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(ErrnoError("open " + dir));
  const bool synced = ::fsync(dirFd) == 0;
  const Error err = ErrnoError("fsync " + dir);
  ::close(dirFd);
  if (!synced) return Fail(err);
  return Ok();
}

}  // namespace vs::pipeline
