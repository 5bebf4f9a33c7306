// A client of clamd's own protocol: one null-terminated z-command per
// connection (PING, VERSION, FILDES, INSTREAM), every wait bounded by poll().
// A scan reply is either clean or a signature name; everything else (an ERROR
// reply, a size limit, a closed or silent connection, garbage, too long a
// reply, a reply meant for another scan) is an error, never a clean file.
// It depends on nothing but base/, so any program can speak to clamd with it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vs::clamd {

// Where an engine listens: a local socket, or a TCP host and port.
struct Address {
  std::string path{};  // a local socket; empty for TCP
  std::string host{};  // for TCP
  std::uint16_t port = 0;

  bool local() const { return !path.empty(); }
  // Returns the path, or HOST:PORT.
  std::string text() const;
  bool operator==(const Address&) const = default;
};

// Parses "/absolute/path" (a local socket) or "HOST:PORT" ("[::1]:PORT" for
// an IPv6 literal). Fails on anything else, naming the text.
Result<Address> ParseAddress(std::string_view text);

struct Timeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds send{10000};    // for each write to make progress
  // From the end of the request to the reply; above clamd's own default
  // limit of 120 s a scan, so the engine's verdict on a slow file comes first.
  std::chrono::milliseconds reply{180000};
};

// Returns whether `error` comes from the file being scanned (it could not be
// read, or grew past the stream limit while it was sent), not from the
// engine: another engine would fail on it as well.
bool IsFileError(const Error& error);

// Returns whether `error` is a wait that ran out of time.
bool IsTimeout(const Error& error);

// A reply longer than this is garbage: real replies are a name and a verdict.
inline constexpr std::size_t kMaxReply = 1024;

// Where Debian's clamav-daemon installs clamd: run by this path, never looked
// up in PATH, which lacks /usr/sbin for a desktop user.
inline constexpr char kClamdProgram[] = "/usr/sbin/clamd";

// What a completed scan found.
struct ScanReply {
  bool found = false;
  std::string signature{};  // when found
  bool operator==(const ScanReply&) const = default;
};

// Returns the verdict in `reply` (its text without the terminating NUL) for a
// FILDES request (`stream` false: "fd[N]: ...") or an INSTREAM one ("stream:
// ..."). Fails, quoting the reply, on an ERROR reply, a reply for another
// kind of request and anything that is not exactly OK or NAME FOUND.
Result<ScanReply> ParseScanReply(std::string_view reply, bool stream);

// One connection to an engine, good for one command.
// Thread safety: confined.
// The message that carries a descriptor to clamd after "zFILDES": one byte
// of data of its own and `fd` as SCM_RIGHTS, ready for sendmsg(2). Points
// into itself, so it is neither copied nor moved.
class DescriptorMessage {
 public:
  explicit DescriptorMessage(int fd);
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
  const msghdr* get() const { return &msg_; }

 private:
  char byte_ = 0;
  iovec iov_{&byte_, 1};
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg_{};
};

class Connection {
 public:
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Sends "z" + `command` + NUL and returns the reply without its NUL.
  Result<std::string> Command(std::string_view command);

  // Passes `fd` (an open regular file) with SCM_RIGHTS and returns the
  // verdict. Local sockets only.
  Result<ScanReply> ScanDescriptor(int fd);

  // Streams the content of `fd` from offset 0 in chunks and returns the
  // verdict. Fails without asking for a verdict once the content passes
  // `maxLength` bytes (the engine's StreamMaxLength). A file the engine
  // refuses as past its own stream limit fails with a file error
  // (IsFileError): too large for this engine, not a fault of it.
  Result<ScanReply> ScanStream(int fd, std::uint64_t maxLength);

  // Streams `bytes` (content built in memory, such as the alert probe) the
  // same way and returns the verdict.
  Result<ScanReply> ScanBytes(std::string_view bytes);

  // Returns the socket, so that another thread may shut it down (which ends
  // a request in progress with an error) while this one is using it.
  int socketFd() const { return fd_.get(); }

  // Sets how long the next request waits for its reply, from the end of the
  // request; a whole bound that a dripping reply cannot stretch.
  void SetReplyTimeout(std::chrono::milliseconds reply) { timeouts_.reply = reply; }

 private:
  friend Result<Connection> Connect(const Address&, const Timeouts&);
  Connection(UniqueFd fd, std::string peer, Timeouts timeouts)
      : fd_(std::move(fd)), peer_(std::move(peer)), timeouts_(timeouts) {}
  // Reads up to `size` bytes of the content at `offset` into the buffer;
  // 0 at its end.
  using ChunkReader = std::function<Result<std::size_t>(char* buf, std::size_t size, std::uint64_t offset)>;
  Result<ScanReply> streamChunks(const ChunkReader& read, std::uint64_t maxLength);
  Error refusal(std::string_view reply) const;
  Status sendAll(std::string_view bytes);
  Result<std::string> readReply();
  Error error(std::string_view what) const;

  UniqueFd fd_;
  std::string peer_;
  Timeouts timeouts_;
};

// Connects to the engine at `address` within the connect time-out; for
// HOST:PORT the name's resolution counts against it too (a resolver that
// does not answer is a time-out, never a hang).
Result<Connection> Connect(const Address& address, const Timeouts& timeouts = {});

// Succeeds when the engine answers PING with PONG.
Status Ping(const Address& address, const Timeouts& timeouts = {});

}  // namespace vs::clamd
