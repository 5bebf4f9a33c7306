// The protocol client against a real clamd of the test's own (tiny database,
// local socket and TCP) and against small peers of the test's own that
// misbehave in the ways a broken or hostile engine can.
#include "clamd/clamd.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "clamd/test_engine.h"
#include "clamd/test_peer.h"

namespace vs::clamd {
namespace {

using namespace std::chrono_literals;
using testing::kMarker;
using testing::kMarkerSignature;
using testing::TestPeer;

// One row of the address table. `want` is compared only when `ok` is true, and a null `text`
// stands for a path built in the loop.
struct AddressCase {
  const char* name;
  const char* text;
  bool ok;
  Address want;
};

TEST(ParseAddress, AcceptsSocketPathsAndHostPort) {
  const AddressCase cases[] = {
      {"socket", "/run/clamav/clamd.ctl", true, {.path = "/run/clamav/clamd.ctl"}},
      {"host_port", "scanner.lan:3310", true, {.host = "scanner.lan", .port = 3310}},
      {"ipv4", "127.0.0.1:1", true, {.host = "127.0.0.1", .port = 1}},
      {"ipv6", "[::1]:65535", true, {.host = "::1", .port = 65535}},
      {"relative_path", "clamd.sock", false, {}},
      {"no_host", ":3310", false, {}},
      {"port_zero", "h:0", false, {}},
      {"port_too_big", "h:65536", false, {}},
      {"port_junk", "h:33x", false, {}},
      {"bare_ipv6", "::1:3310", false, {}},
      {"brackets_around_a_name", "[scanner]:3310", false, {}},
      {"space_in_host", "scan ner:3310", false, {}},
      {"newline_in_host", "scanner\n:3310", false, {}},
      {"empty", "", false, {}},
      {"path_too_long", nullptr, false, {}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // "/" and 200 letters make 201 bytes, more than the 108 that sun_path holds on Linux.
    const std::string text = c.text ? c.text : "/" + std::string(200, 'a');
    const Result<Address> got = ParseAddress(text);
    // An ASSERT, because the lines below dereference `got` when the row expects success.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      // The accepted texts are already in the form text() prints, so parsing and printing must
      // give back the same bytes, brackets included.
      EXPECT_EQ(got->text(), text);
    }
  }
}

// One row of the reply table. `stream` picks the request the reply is supposed to answer, so the
// same text can be a verdict in one row and an error in another.
struct ReplyCase {
  const char* name;
  std::string reply;
  bool stream;
  bool ok;
  ScanReply want;
};

TEST(ParseScanReply, OnlyOkAndFoundAreVerdicts) {
  // The refused rows are near misses. In "found_without_name" the two spaces leave " FOUND" after
  // the prefix and so an empty name; "ok_with_tail" shows that the body must equal "OK", not just
  // begin with it.
  const ReplyCase cases[] = {
      {"fd_ok", "fd[11]: OK", false, true, {}},
      {"fd_found", "fd[5]: Win.Test.X-1 FOUND", false, true, {true, "Win.Test.X-1"}},
      {"stream_ok", "stream: OK", true, true, {}},
      {"stream_found", "stream: A.B FOUND", true, true, {true, "A.B"}},
      {"stream_reply_to_fildes", "stream: OK", false, false, {}},
      {"fd_reply_to_stream", "fd[3]: OK", true, false, {}},
      {"path_reply", "/etc/passwd: OK", false, false, {}},
      {"fd_without_number", "fd[]: OK", false, false, {}},
      {"error", "fd[3]: lstat() failed: No such file. ERROR", false, false, {}},
      {"size_limit", "INSTREAM size limit exceeded. ERROR", true, false, {}},
      {"ok_with_tail", "fd[3]: OK but not really", false, false, {}},
      {"lowercase_ok", "fd[3]: ok", false, false, {}},
      {"found_without_name", "fd[3]:  FOUND", false, false, {}},
      {"name_with_space", "fd[3]: a b FOUND", false, false, {}},
      {"name_with_newline", "fd[3]: a\nb FOUND", false, false, {}},
      {"empty", "", false, false, {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ScanReply> got = ParseScanReply(c.reply, c.stream);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // The reply is quoted, with control bytes escaped: never a raw newline.
      EXPECT_EQ(got.error().message().find('\n'), std::string::npos);
    }
  }
}

// A file of the test's own, opened the way a scanning service opens one.
class OpenFile {
 public:
  OpenFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below.
    std::ofstream(path, std::ios::binary) << content;
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Shares one engine among the tests of the suite, so it is started once. The tests also share its
// directory, so each needs file names of its own.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stream limit is lower than the file limit, so the two can be reached separately: a
    // stream is refused past 1 MiB, while a passed descriptor meets the 2 MiB bound.
    engine_ = new testing::TestEngine(
        {.tcp = true, .extraConfig = "StreamMaxLength 1M\nMaxFileSize 2M\nAlertExceedsMax yes\n"});
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so an engine that did not start is
  // reported with its own reason.
  void SetUp() override { ASSERT_TRUE(engine_->ok()) << engine_->failure(); }
  std::string path(const std::string& name) const { return engine_->dir() + "/" + name; }

  static testing::TestEngine* engine_;
  // The marker sits between other lines, so a finding shows that the engine looked beyond the
  // first bytes.
  const std::string infected_ = std::string("head\n") + kMarker + "\ntail\n";
};
testing::TestEngine* RealEngine::engine_ = nullptr;

// Each Ping opens a connection of its own, and VERSION needs another, since a connection is good
// for one command.
TEST_F(RealEngine, AnswersPingAndVersion) {
  EXPECT_TRUE(Ping(engine_->local()));
  EXPECT_TRUE(Ping(engine_->tcp()));
  Result<Connection> c = Connect(engine_->local());
  ASSERT_TRUE(c) << c.error().message();
  const Result<std::string> version = c->Command("VERSION");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("ClamAV ")) << *version;
}

TEST_F(RealEngine, JudgesAPassedDescriptor) {
  const OpenFile clean(path("clean.txt"), "nothing to see\n");
  const OpenFile bad(path("bad.txt"), infected_);
  for (const auto& [fd, want] : {std::pair{clean.fd(), ScanReply{}},
                                 std::pair{bad.fd(), ScanReply{true, kMarkerSignature}}}) {
    // A new connection for each file, because each carries a single request.
    Result<Connection> c = Connect(engine_->local());
    ASSERT_TRUE(c) << c.error().message();
    const Result<ScanReply> got = c->ScanDescriptor(fd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RealEngine, JudgesAStream) {
  // In chunks of 64 KiB, 300 KiB make four full chunks and one of 44 KiB, followed by the empty
  // one that ends the stream.
  const OpenFile clean(path("s-clean.txt"), std::string(300 * 1024, 'x'));  // several chunks
  // The 200 KiB of filler fill three chunks and 8 KiB of the fourth, so the marker is found only
  // if the later chunks arrive in order and undamaged.
  const OpenFile bad(path("s-bad.txt"), std::string(200 * 1024, 'y') + infected_);
  for (const auto& [fd, want] : {std::pair{clean.fd(), ScanReply{}},
                                 std::pair{bad.fd(), ScanReply{true, kMarkerSignature}}}) {
    Result<Connection> c = Connect(engine_->tcp());
    ASSERT_TRUE(c) << c.error().message();
    const Result<ScanReply> got = c->ScanStream(fd, 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RealEngine, AStreamPastTheLimitIsNeverClean) {
  // One byte past 1 MiB, the smallest file that breaks the limit.
  const OpenFile big(path("big.bin"), std::string((1 << 20) + 1, 'z'));
  {
    // Our own limit stops the stream before the engine sees all of it.
    Result<Connection> c = Connect(engine_->tcp());
    ASSERT_TRUE(c);
    // Sixteen full chunks reach exactly 1 MiB and are sent; the seventeenth read brings one byte,
    // and streamChunks fails before sending it.
    const Result<ScanReply> got = c->ScanStream(big.fd(), 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("stream limit"), std::string::npos) << got.error().message();
  }
  {
    // Told a larger limit than it has, the engine refuses the stream: too
    // large a file for this engine, not a fault of the engine's.
    Result<Connection> c = Connect(engine_->tcp());
    ASSERT_TRUE(c);
    // With 8 MiB allowed, the client's own check stays quiet and the refusal has to come from the
    // engine.
    const Result<ScanReply> got = c->ScanStream(big.fd(), 8 << 20);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("size limit exceeded"), std::string::npos)
        << got.error().message();
    // The refusal may show up as a failed send or as the final reply; streamChunks must turn both
    // into a file error.
    EXPECT_TRUE(IsFileError(got.error()));
  }
}

TEST_F(RealEngine, AFilePastMaxFileSizeIsALimitFinding) {
  // With AlertExceedsMax the engine says so instead of answering OK.
  const OpenFile big(path("huge.bin"), std::string((2 << 20) + 1, 'q'));
  // Uses the descriptor route, because a stream of this size would hit the 1 MiB stream limit
  // first.
  Result<Connection> c = Connect(engine_->local());
  ASSERT_TRUE(c);
  const Result<ScanReply> got = c->ScanDescriptor(big.fd());
  // The limit arrives as a finding with a signature, not as an error, so the call itself has to
  // succeed.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  EXPECT_TRUE(got->signature.starts_with("Heuristics.Limits.Exceeded")) << got->signature;
}

// One row for a misbehaving peer: what it does, the bytes it sends if it replies, and the text the
// error must contain.
struct PeerCase {
  const char* name;
  TestPeer::Act act;
  std::string reply;
  const char* says;  // part of the error message
};

TEST(BadPeer, EveryMisbehaviourIsAFailureThatSaysWhat) {
  // Lengths are given where a reply holds a NUL, which would otherwise end the string and be lost.
  // "too_long" needs none, since readReply gives up past 1024 bytes, and "cut_off" leaves it out
  // on purpose.
  const PeerCase cases[] = {
      {"garbage", TestPeer::Act::kReply, std::string("\x01\xffzz\0", 5), "reply for another scan"},
      {"too_long", TestPeer::Act::kReply, "fd[3]: " + std::string(5000, 'A') + " FOUND",
       "longer than"},
      {"other_kind", TestPeer::Act::kReply, std::string("stream: OK\0", 11), "reply for another scan"},
      {"error", TestPeer::Act::kReply, std::string("fd[3]: Can't open. ERROR\0", 25), "engine error"},
      {"cut_off", TestPeer::Act::kReply, "fd[3]: O", "cut off"},
      {"closed", TestPeer::Act::kClose, "", "closed without a reply"},
      {"silent", TestPeer::Act::kSilent, "", "no reply within 200 ms"},
  };
  const std::string dir = testing::MakeTempDir();
  const OpenFile file(dir + "/f", "content");
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer peer(c.act, c.reply);
    // Only the reply time-out is shortened, which keeps the silent case quick and gives the 200 ms
    // its message names; connect and send keep their defaults.
    Result<Connection> conn = Connect(peer.address(), {.reply = 200ms});
    ASSERT_TRUE(conn) << conn.error().message();
    const Result<ScanReply> got = conn->ScanDescriptor(file.fd());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.says), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << got.error().message();
  }
  std::filesystem::remove_all(dir);
}

TEST(Connect, FailsOnWhatIsNoEngine) {
  const std::string dir = testing::MakeTempDir();
  std::ofstream(dir + "/plain") << "not a socket";
  // A plain file, a missing path and a port without a listener each fail while connecting, before
  // any PING is sent.
  const Address cases[] = {
      {.path = dir + "/plain"},
      {.path = dir + "/missing.sock"},
      {.host = "127.0.0.1", .port = testing::FreePort()},  // nobody listens
  };
  for (const Address& a : cases) {
    SCOPED_TRACE(a.text());
    const Status pinged = Ping(a, {.connect = 500ms});
    ASSERT_FALSE(pinged);
    // The message must name the address, so that a user with several engines can tell which one
    // failed.
    EXPECT_NE(pinged.error().message().find(a.text()), std::string::npos) << pinged.error().message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vs::clamd
