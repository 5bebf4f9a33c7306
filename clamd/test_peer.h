// Test support: a misbehaving engine of the test's own on a local socket.
// It takes connections one after another, answers PING with PONG (unless
// told not to), and meets every other request as told: the ways a broken or
// hostile clamd can fail a client. Told to pass the alert probe, it reads a
// stream (INSTREAM) to its end and answers it with a limit finding, as an
// engine that alerts on its limits would, so that the scans after it meet
// the misbehaviour.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "clamd/clamd.h"

namespace vs::clamd::testing {

// Thread safety: the counters may be read from any thread; the rest is
// confined to the thread that made it.
class TestPeer {
 public:
  enum class Act {
    kReply,   // sends `reply` as it is, then closes
    kSilent,  // reads until the client gives up, never answers
    kClose,   // closes without a word
    kDrip,    // sends `reply` one byte every 50 ms, and then nothing more
  };
  TestPeer(Act act, std::string reply, bool answerPing = true, bool passProbe = false);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  Address address() const { return {.path = dir_ + "/peer.sock"}; }
  // Returns how many requests other than PING (and a passed probe), how
  // many PINGs and how many passed probes came.
  int scans() const { return scans_.load(); }
  int pings() const { return pings_.load(); }
  int probes() const { return probes_.load(); }

 private:
  void serve(int connection);
  void passProbe(int connection, std::string got);

  const Act act_;
  const std::string reply_;
  const bool answerPing_;
  const bool passProbe_;
  std::string dir_;
  UniqueFd listener_;
  std::atomic<int> scans_{0};  // counters only; no ordering needed beyond their own
  std::atomic<int> pings_{0};
  std::atomic<int> probes_{0};
  std::thread thread_;  // last: starts after the state it uses
};

}  // namespace vs::clamd::testing
