/*
 * Opens a socket to an engine, writes one request, reads one NUL-terminated reply and turns it
 * into a verdict or an error. Connect takes an Address and builds a Connection on a socket from
 * connectOne. The scan methods send through sendAll, collect the answer with readReply and pass it
 * to ParseScanReply. The sockets are non-blocking, so an operation that would block goes through
 * waitFor and its deadline. Failures that belong to the scanned file carry their own error
 * category, which keeps them apart from engine failures.
 */
#include "clamd/clamd.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "clamd/internal/resolve.h"

namespace vs::clamd {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline, std::string_view what) {
  // The deadline is a fixed point in time, so a retry after a signal or an early wake-up waits
  // only for what is left.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(ErrnoError(ETIMEDOUT, std::string(what)));
    pollfd p{fd, events, 0};
    // The cast above drops fractions of a millisecond, so one is added to avoid waking just before
    // the deadline. The cap keeps the value within int; when poll returns 0 the loop checks the
    // clock again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(std::string(what)));
    // An error or a hang-up on the socket counts as ready too; the caller's next socket call then
    // reports it.
    if (n > 0) return Ok();
  }
}

// Shows a reply in an error message: printable ASCII as it is, the rest as
// \xNN, so a hostile engine cannot put a line break into our output.
std::string quoted(std::string_view text) {
  // The cut counts raw bytes, before escaping, so the shown text can be longer than 200
  // characters.
  std::string out = "\"" + EscapeControls(text.substr(0, 200), "\"\\");
  if (text.size() > 200) out += "...";
  return out + "\"";
}

// clamd's reply to a stream past its StreamMaxLength, before it closes.
constexpr std::string_view kStreamLimitReply = "INSTREAM size limit exceeded";
// The largest 64-bit value: no running total can exceed it, so the length check in streamChunks
// never fires.
constexpr std::uint64_t kNoStreamLimit = ~std::uint64_t{0};

// Accepts one or more bytes from 0x21 to 0x7e. Spaces, control bytes, DEL and anything from 0x80
// up are refused, so "a b" is no name.
bool isSignatureName(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Starts a non-blocking connect, waits at most `timeout` for it to finish, then asks the socket
// how it ended. The returned descriptor stays non-blocking, which sendAll and readReply rely on.
Result<UniqueFd> connectOne(int family, const sockaddr* addr, socklen_t len, const std::string& peer,
                            std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(ErrnoError("clamd " + peer + ": socket"));
  if (::connect(fd.get(), addr, len) != 0) {
    // EINPROGRESS means the connect goes on in the background; any other errno is final.
    if (errno != EINPROGRESS) return Fail(ErrnoError("clamd " + peer + ": connect"));
    const Status ready = waitFor(fd.get(), POLLOUT, Clock::now() + timeout,
                                 "clamd " + peer + ": connect within " +
                                     std::to_string(timeout.count()) + " ms");
    if (!ready) return Fail(ready.error());
    // Writable only means that the attempt is over. A refused connection wakes poll as well, and
    // SO_ERROR holds the actual outcome.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    // If the query itself fails, its errno stands in, so that the zero above is not taken for
    // success.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
    if (soError != 0) return Fail(ErrnoError(soError, "clamd " + peer + ": connect"));
  }
  return fd;
}

// Errors of the file under scan, told apart from the engine's by category.
class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "clamd file"; }
  // The values are errno numbers, so the system's texts fit them; only the category differs.
  std::string message(int value) const override { return std::system_category().message(value); }
};

// Categories compare by address, so fileError and IsFileError must both use this one object.
const FileErrorCategory& fileCategory() {
  static const FileErrorCategory category;
  return category;
}

Error fileError(int err, std::string context) {
  return Error{.code = std::error_code(err, fileCategory()), .context = std::move(context)};
}

}  // namespace

bool IsFileError(const Error& error) { return error.code.category() == fileCategory(); }

// Comparing with std::errc goes through the category's mapping. FileErrorCategory keeps the
// default one, so a file error never counts as a time-out, whatever its errno.
bool IsTimeout(const Error& error) { return error.code == std::errc::timed_out; }

std::string Address::text() const {
  if (local()) return path;
  // Brackets keep the host's colons apart from the port's: "::1" with port 3310 becomes
  // "[::1]:3310", which ParseAddress reads back.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<Address> ParseAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(TextError("clamd address \"" + std::string(text) + "\": " + std::string(why)));
  };
  Address a;
  if (text.starts_with('/')) {
    // Equality is refused as well, which leaves a byte for the terminating NUL that Connect gets
    // from its zeroed structure.
    if (text.size() >= sizeof(sockaddr_un{}.sun_path)) return bad("socket path too long");
    a.path = std::string(text);
    return a;
  }
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  // "::1:3310" splits into "::1" and "3310" and is then refused for its missing brackets.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return bad("neither an absolute socket path nor HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    // The size check refuses "[]", which has both brackets but no address.
    if (!host.ends_with(']') || host.size() < 3) return bad("unbalanced brackets");
    host = host.substr(1, host.size() - 2);
    // Brackets hold an IPv6 literal and nothing else.
    if (host.find(':') == std::string_view::npos ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("brackets must hold an IPv6 address");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address needs brackets");
  } else if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
             std::string_view::npos) {
    return bad("a host name holds only letters, digits, '.', '-' and '_'");
  }
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first byte that is no digit, so "33x" yields 33 with `end` short of
  // the text's end. An empty port, a sign or an overflow fails through `ec`. Leading zeros pass:
  // "03310" is 3310.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad("port must be 1-65535");
  }
  a.host = std::string(host);
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

// Strips the prefix that belongs to the kind of request, then accepts the rest only as "OK" or as
// a valid name followed by " FOUND". Whatever matches neither falls through to an error.
Result<ScanReply> ParseScanReply(std::string_view reply, bool stream) {
  const auto bad = [&](std::string_view why) {
    return Fail(TextError(std::string(why) + ": " + quoted(reply)));
  };
  // Tested before the prefix, because an engine complaint may come without one, as "INSTREAM size
  // limit exceeded. ERROR" does.
  if (reply.ends_with("ERROR")) return bad("engine error");
  std::string_view body;
  if (stream) {
    if (!reply.starts_with("stream: ")) return bad("reply for another scan");
    body = reply.substr(8);
  } else {
    // "fd[N]: " where N is the descriptor's number inside the engine.
    std::size_t i = 3;
    while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') ++i;
    // starts_with must come first: it ensures at least three bytes, without which substr(i, 3)
    // could throw. For "fd[11]: OK", i stops at 5 and the body starts at 8. With i still 3 there
    // was no number.
    if (!reply.starts_with("fd[") || i == 3 || reply.substr(i, 3) != "]: ") {
      return bad("reply for another scan");
    }
    body = reply.substr(i + 3);
  }
  if (body == "OK") return ScanReply{};
  constexpr std::string_view kFound = " FOUND";
  if (body.ends_with(kFound)) {
    // "Win.Test.X-1 FOUND" has 18 bytes, so the name is the first 12. A bare " FOUND" gives an
    // empty name, which isSignatureName refuses.
    const std::string_view name = body.substr(0, body.size() - kFound.size());
    if (isSignatureName(name)) return ScanReply{.found = true, .signature = std::string(name)};
  }
  return bad("garbled reply");
}

Error Connection::error(std::string_view what) const {
  return TextError("clamd " + peer_ + ": " + std::string(what));
}

Status Connection::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes; the loop drops that part and goes on. MSG_NOSIGNAL
    // turns a write to a closed connection into an EPIPE error instead of a SIGPIPE that could end
    // the process.
    const ssize_t n =
        RetryOnEintr([&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each stall gets a fresh deadline, so the time-out bounds a standstill and not the whole
      // transfer.
      Status ready =
          waitFor(fd_.get(), POLLOUT, Clock::now() + timeouts_.send,
                  "clamd " + peer_ + ": send stalled for " + std::to_string(timeouts_.send.count()) + " ms");
      if (!ready) return ready;
      continue;
    }
    return Fail(ErrnoError("clamd " + peer_ + ": send"));
  }
  return Ok();
}

Result<std::string> Connection::readReply() {
  // Set once, before the loop, so that a reply arriving byte by byte cannot extend the wait.
  const Clock::time_point deadline = Clock::now() + timeouts_.reply;
  std::string reply;
  char buf[512];
  for (;;) {
    const Status ready = waitFor(fd_.get(), POLLIN, deadline,
                                 "clamd " + peer_ + ": no reply within " +
                                     std::to_string(timeouts_.reply.count()) + " ms");
    if (!ready) return Fail(ready.error());
    const ssize_t n = RetryOnEintr([&] { return ::recv(fd_.get(), buf, sizeof buf, 0); });
    // poll can report data that is gone by the time of the read; wait again under the same
    // deadline.
    if (n < 0 && errno == EAGAIN) continue;
    // An engine that dies with the request queued resets the connection.
    if (n < 0 && errno != ECONNRESET) return Fail(ErrnoError("clamd " + peer_ + ": read the reply"));
    if (n <= 0) break;  // the end of the connection ends the reply too
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t nul = got.find('\0');
    // Without a NUL, `nul` is npos and substr takes the whole piece. Bytes after a NUL are
    // dropped.
    reply.append(got.substr(0, nul));
    // Checked after every read and before the NUL is honoured, so an overlong reply fails even
    // when it is complete. The string never grows past 1024 + 512 bytes.
    if (reply.size() > kMaxReply) {
      return Fail(error("reply longer than " + std::to_string(kMaxReply) + " bytes"));
    }
    if (nul != std::string_view::npos) return reply;
  }
  // Only a reply ended by a NUL is whole; clamd ends some complaints with a
  // line feed and then closes, so keep those for the message.
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  if (reply.empty()) return Fail(error("connection closed without a reply"));
  // Even "stream: OK" fails here if its NUL is missing, since the rest of the line may have been
  // lost.
  return Fail(error("reply cut off: " + quoted(reply)));
}

Result<std::string> Connection::Command(std::string_view command) {
  std::string request = "z";
  request.append(command);
  request.push_back('\0');
  if (Status sent = sendAll(request); !sent) return Fail(sent.error());
  return readReply();
}

DescriptorMessage::DescriptorMessage(int fd) {
  msg_.msg_iov = &iov_;
  msg_.msg_iovlen = 1;
  msg_.msg_control = control_;
  msg_.msg_controllen = sizeof control_;
  // CMSG_FIRSTHDR looks at msg_controllen and returns null if no header fits, so the buffer must
  // be attached first.
  cmsghdr* c = CMSG_FIRSTHDR(&msg_);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted when sizing control_.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // Copies the descriptor's number, not the open file, so `fd` must stay open until sendmsg has
  // succeeded.
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

Result<ScanReply> Connection::ScanDescriptor(int fd) {
  // The explicit length keeps the NUL in the request; a string_view made from the bare literal
  // would stop before it.
  if (Status sent = sendAll(std::string_view("zFILDES\0", 8)); !sent) return Fail(sent.error());
  const DescriptorMessage message(fd);
  for (;;) {
    // The message has one data byte, so it goes out whole or not at all, and a retry can send it
    // again unchanged.
    if (RetryOnEintr([&] { return ::sendmsg(fd_.get(), message.get(), MSG_NOSIGNAL); }) == 1) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status ready = waitFor(fd_.get(), POLLOUT, Clock::now() + timeouts_.send, "clamd " + peer_ + ": send the descriptor");
          !ready) {
        return Fail(ready.error());
      }
      continue;
    }
    return Fail(ErrnoError("clamd " + peer_ + ": send the descriptor"));
  }
  Result<std::string> reply = readReply();
  if (!reply) return Fail(reply.error());
  Result<ScanReply> verdict = ParseScanReply(*reply, /*stream=*/false);
  if (!verdict) return Fail(error(verdict.error().message()));
  return verdict;
}

Result<ScanReply> Connection::ScanStream(int fd, std::uint64_t maxLength) {
  return streamChunks(
      [fd](char* buf, std::size_t size, std::uint64_t offset) -> Result<std::size_t> {
        // pread takes an explicit offset, so the scan starts at byte 0 wherever the descriptor
        // stands and leaves its position alone.
        const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf, size, static_cast<off_t>(offset)); });
        if (n < 0) return Fail(fileError(errno, "read the file"));
        return static_cast<std::size_t>(n);
      },
      maxLength);
}

Result<ScanReply> Connection::ScanBytes(std::string_view bytes) {
  return streamChunks(
      [bytes](char* buf, std::size_t size, std::uint64_t offset) -> Result<std::size_t> {
        // The clamp keeps substr from throwing. At the end `rest` is empty and the 0 returned ends
        // the stream.
        const std::string_view rest = bytes.substr(std::min<std::uint64_t>(offset, bytes.size()));
        const std::size_t n = std::min(size, rest.size());
        std::memcpy(buf, rest.data(), n);
        return n;
      },
      kNoStreamLimit);
}

// Sends the content as chunks, each with a 4-byte big-endian length in front, up to a chunk of
// length 0, then reads the verdict. An early return leaves the stream unfinished, so the
// connection cannot serve another request.
Result<ScanReply> Connection::streamChunks(const ChunkReader& read, std::uint64_t maxLength) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (Status sent = sendAll(std::string_view("zINSTREAM\0", 10)); !sent) return Fail(sent.error());
  // The first four bytes are kept for the length, so header and data go out from one buffer.
  std::vector<char> buf(4 + kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const Result<std::size_t> n = read(buf.data() + 4, kChunk, total);
    if (!n) return Fail(fileError(n.error().code.value(), n.error().context + " for clamd " + peer_));
    total += *n;
    // Checked before sending, so the chunk that crosses the limit never leaves. Content of exactly
    // `maxLength` bytes passes.
    if (total > maxLength) {
      return Fail(fileError(EFBIG, "clamd " + peer_ + ": file is past the engine's stream limit of " +
                                       std::to_string(maxLength) + " bytes"));
    }
    const auto len = static_cast<std::uint32_t>(*n);
    // A full chunk is 65536 bytes, 0x00010000, and goes out as 00 01 00 00.
    const std::uint32_t be = htonl(len);
    std::memcpy(buf.data(), &be, 4);
    Status sent = sendAll(std::string_view(buf.data(), 4 + *n));
    if (!sent) {
      // An engine that refuses the stream says so before it closes.
      Result<std::string> reply = readReply();
      if (reply) return Fail(refusal(*reply));
      return Fail(sent.error());
    }
    if (*n == 0) break;  // the zero-length chunk ends the stream
  }
  Result<std::string> reply = readReply();
  if (!reply) return Fail(reply.error());
  // Must precede ParseScanReply, which would see the closing "ERROR" and report an engine error
  // instead of a file error.
  if (reply->starts_with(kStreamLimitReply)) return Fail(refusal(*reply));
  Result<ScanReply> verdict = ParseScanReply(*reply, /*stream=*/true);
  if (!verdict) return Fail(error(verdict.error().message()));
  return verdict;
}

Error Connection::refusal(std::string_view reply) const {
  // Past its StreamMaxLength the engine stops reading: the file is too large
  // for this engine, which is no fault of the engine's.
  if (reply.starts_with(kStreamLimitReply)) {
    return fileError(EFBIG, "clamd " + peer_ + ": file is past the engine's stream limit (" + quoted(reply) + ")");
  }
  return error("engine error: " + quoted(reply));
}

Result<Connection> Connect(const Address& address, const Timeouts& timeouts) {
  const std::string peer = address.text();
  if (address.local()) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // An Address can also be filled in by hand, without ParseAddress, so the length is checked
    // again before the copy.
    if (address.path.size() >= sizeof un.sun_path) {
      return Fail(TextError("clamd " + peer + ": socket path too long"));
    }
    std::memcpy(un.sun_path, address.path.data(), address.path.size());
    Result<UniqueFd> fd = connectOne(AF_UNIX, reinterpret_cast<const sockaddr*>(&un), sizeof un, peer,
                                     timeouts.connect);
    if (!fd) return Fail(fd.error());
    return Connection(std::move(*fd), peer, timeouts);
  }
  Result<addrinfo*> resolved = internal::Resolve(address.host, std::to_string(address.port), peer, timeouts.connect);
  if (!resolved) return Fail(resolved.error());
  addrinfo* list = *resolved;
  // Reported only if the list is empty; otherwise the error of the last address tried replaces it.
  Error last = TextError("clamd " + peer + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> fd = connectOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, peer, timeouts.connect);
    if (fd) {
      ::freeaddrinfo(list);
      return Connection(std::move(*fd), peer, timeouts);
    }
    last = fd.error();
  }
  ::freeaddrinfo(list);
  return Fail(last);
}

Status Ping(const Address& address, const Timeouts& timeouts) {
  Result<Connection> c = Connect(address, timeouts);
  if (!c) return Fail(c.error());
  Result<std::string> reply = c->Command("PING");
  if (!reply) return Fail(reply.error());
  if (*reply != "PONG") return Fail(TextError("clamd " + address.text() + ": PING answered " + quoted(*reply)));
  return Ok();
}

}  // namespace vs::clamd
