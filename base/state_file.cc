#include "base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/private_folder.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace vs {

Status WriteStateFile(const std::string& dir, const std::string& name, std::string_view content) {
  if (Status made = MakePrivateFolder(dir); !made) return made;
  const std::string path = dir + "/" + name;
  const std::string temp = path + ".new";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(ErrnoError("open " + temp));
  if (Status written = WriteAll(fd.get(), content, temp); !written) return written;
  // Without the sync, a crash soon after the rename can leave the new name
  // on an empty file (the data was not written yet), which reads as no mark.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("fsync " + temp));
  if (fd.Close() != 0) return Fail(ErrnoError("close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename " + temp));
  const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return Fail(ErrnoError("open " + dir));
  if (::fsync(dirFd.get()) != 0) return Fail(ErrnoError("fsync " + dir));
  return Ok();
}

Status RemoveStateFile(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink " + path));
  return Ok();
}

}  // namespace vs
