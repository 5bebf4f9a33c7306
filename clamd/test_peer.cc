/*
 * Binds a Unix socket in a fresh temporary folder and serves it from one background thread. The
 * accept loop hands each connection to serve, which reads a request up to its NUL, counts it and
 * acts on it, or passes an INSTREAM on to passProbe. Closing the descriptor at the end of a loop
 * turn is what ends a connection. The destructor stops the loop before it removes the folder.
 */
#include "clamd/test_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "clamd/test_engine.h"

namespace vs::clamd::testing {

TestPeer::TestPeer(Act act, std::string reply, bool answerPing, bool passProbe)
    : act_(act),
      reply_(std::move(reply)),
      answerPing_(answerPing),
      passProbe_(passProbe),
      dir_(MakeTempDir()),
      listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::string path = address().path;
  // No length check: the path must be shorter than sun_path, whose zeroed rest supplies the
  // closing NUL.
  std::memcpy(un.sun_path, path.data(), path.size());
  (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&un), sizeof un);
  (void)::listen(listener_.get(), 16);
  // Started after listen, so a client that connects as soon as the constructor returns waits in
  // the backlog.
  thread_ = std::thread([this] {
    for (;;) {
      const UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;  // shut down by the destructor
      serve(c.get());
    }
  });
}

// Shutting the listener down wakes accept4, but not a recv on an accepted connection. The join
// therefore waits for a silent or dripping exchange until its client closes.
TestPeer::~TestPeer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestPeer::serve(int c) {
  char buf[256];
  std::string got;
  // The request, and for FILDES the byte that carries the descriptor.
  while (got.find('\0') == std::string::npos || (got.starts_with("zFILDES") && got.size() < 9)) {
    // "zFILDES" and its NUL are 8 bytes, so 9 include the carrier byte. Plain recv takes no
    // ancillary data, so the descriptor itself is dropped.
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (passProbe_ && got.starts_with(std::string_view("zINSTREAM\0", 10))) {
    // Stream bytes that arrived together with the command go along, or the first chunk would lose
    // its start.
    passProbe(c, got.substr(10));
    return;
  }
  const bool ping = got.starts_with(std::string_view("zPING\0", 6));
  (ping ? pings_ : scans_).fetch_add(1);
  if (ping && answerPing_) {
    (void)::send(c, "PONG", 5, MSG_NOSIGNAL);
    return;
  }
  // A PING that is not to be answered is met with silence, whatever act_ says.
  const Act act = ping ? Act::kSilent : act_;
  if (act == Act::kReply) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  if (act == Act::kDrip) {
    for (const char byte : reply_) {
      if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // plays a slow engine
    }
  }
  if (act == Act::kSilent || act == Act::kDrip) {
    while (::recv(c, buf, sizeof buf, 0) > 0) {  // until the client gives up
    }
  }
}

void TestPeer::passProbe(int c, std::string got) {
  // Chunks of a 4-byte big-endian length and data, ended by a zero length.
  char buf[4096];
  for (;;) {
    while (got.size() < 4) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Through unsigned char, as a negative char would otherwise set the upper bits of the length.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])); };
    // Bytes 00 00 01 02 give 258.
    const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length == 0) break;
    while (got.size() < 4 + static_cast<std::size_t>(length)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // What remains is the beginning of the next chunk.
    got.erase(0, 4 + static_cast<std::size_t>(length));
  }
  // Counted before the answer goes out, so a client that has the answer finds the count already
  // raised.
  probes_.fetch_add(1);
  const std::string alert("stream: Heuristics.Limits.Exceeded.MaxRecursion FOUND\0", 54);  // with its NUL
  (void)::send(c, alert.data(), alert.size(), MSG_NOSIGNAL);
}

}  // namespace vs::clamd::testing
