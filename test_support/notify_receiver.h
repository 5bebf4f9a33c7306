// Test support: the service manager's end of the notification protocol, a
// datagram socket of the test's own that NOTIFY_SOCKET can name, keeping
// every message that arrives, in order.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace vs::test_support {

// Thread safety: safe; Messages may be polled from any thread.
class NotifyReceiver {
 public:
  // Binds a datagram socket at `path` (which must not exist yet).
  explicit NotifyReceiver(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) return;
    path_.copy(addr.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyReceiver() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Returns every message received so far (each "NAME=value" lines).
  std::vector<std::string> Messages() VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got_.emplace_back(buf, static_cast<std::size_t>(n));
    return got_;
  }

  // Returns the index of the first message from `from` on that holds the
  // line `line` (e.g. "READY=1"), or -1.
  int Find(const std::string& line, int from = 0) {
    const std::vector<std::string> all = Messages();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
      if (("\n" + all[i] + "\n").find("\n" + line + "\n") != std::string::npos) return i;
    }
    return -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  Mutex mu_;
  std::vector<std::string> got_ VS_GUARDED_BY(mu_);
};

}  // namespace vs::test_support
