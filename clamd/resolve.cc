#include "clamd/internal/resolve.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"

namespace vs::clamd::internal {

namespace {

// One name resolution, run on a thread of its own so that the caller can
// stop waiting for it: getaddrinfo itself has no time-out, and a resolver
// that does not answer holds it for the resolver's own retries (30 s and
// more). The thread owns its half of the state and frees the answer if
// nobody takes it any more.
struct Resolution {
  Mutex mu;
  std::condition_variable_any done;
  bool finished VS_GUARDED_BY(mu) = false;
  bool abandoned VS_GUARDED_BY(mu) = false;  // the caller stopped waiting
  int rc VS_GUARDED_BY(mu) = 0;
  addrinfo* list VS_GUARDED_BY(mu) = nullptr;  // owned by whoever holds it last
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
    MutexLock lock(state->mu);
    if (state->abandoned) {
      if (rc == 0) ::freeaddrinfo(list);
      return;
    }
    state->rc = rc;
    state->list = list;
    state->finished = true;
    state->done.notify_all();
  }).detach();
  MutexLock lock(state->mu);
  if (!state->done.wait_for(state->mu, timeout, [&]() VS_REQUIRES(state->mu) { return state->finished; })) {
    state->abandoned = true;
    return Fail(ErrnoError(ETIMEDOUT, "clamd " + peer + ": resolve the name within " +
                                          std::to_string(timeout.count()) + " ms"));
  }
  if (state->rc != 0) return Fail(TextError("clamd " + peer + ": " + ::gai_strerror(state->rc)));
  return state->list;
}

}  // namespace vs::clamd::internal
