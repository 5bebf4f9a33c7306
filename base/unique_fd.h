// The one owner of a file descriptor: move-only, closes it exactly once, and
// hands it over with Release. Also the retry wrapper for system calls that
// an interrupting signal can end early with EINTR.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vs {

// Thread safety: compatible (a const UniqueFd may be read from any thread).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Returns the descriptor and stops owning it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and returns close's result, for a file
  // written, where a failed close can mean lost data.
  int Close() { return ::close(Release()); }
  // Closes the descriptor held (never retried: Linux frees it even when
  // close reports EINTR) and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Calls `call` again while it fails with EINTR; returns its last result.
template <class Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace vs
