#include "clamd/internal/resolve.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vs::clamd::internal {

namespace {

// One name resolution, run on a thread of its own so that the caller can
// stop waiting for it: getaddrinfo itself has no time-out, and a resolver
// that does not answer holds it for the resolver's own retries (30 s and
// more). The thread owns its half of the state and frees the answer if
// nobody takes it any more.
struct Resolution {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;  // guarded by mu
  bool abandoned = false;  // guarded by mu: the caller stopped waiting
  int rc = 0;              // guarded by mu
  addrinfo* list = nullptr;  // guarded by mu; owned by whoever holds it last
};

}  // namespace

Result<addrinfo*> Resolve(const std::string& host, const std::string& port, const std::string& peer,
                          std::chrono::milliseconds timeout) {
  auto state = std::make_shared<Resolution>();
  std::thread([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard lock(state->mu);
    if (state->abandoned) {
      if (rc == 0) ::freeaddrinfo(list);
      return;
    }
    state->rc = rc;
    state->list = list;
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  if (!state->done.wait_for(lock, timeout, [&] { return state->finished; })) {
    state->abandoned = true;
    return Fail(ErrnoError(ETIMEDOUT, "clamd " + peer + ": resolve the name within " +
                                          std::to_string(timeout.count()) + " ms"));
  }
  if (state->rc != 0) return Fail(TextError("clamd " + peer + ": " + ::gai_strerror(state->rc)));
  return state->list;
}


}  // namespace vs::clamd::internal
