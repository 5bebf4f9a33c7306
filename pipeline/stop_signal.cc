/*
 * Turns SIGTERM and SIGINT into callbacks on a reader thread. The thread blocks in poll on two
 * descriptors: a signalfd for the signals and an eventfd through which the destructor ends it.
 */
#include "pipeline/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "output/dated_line.h"

namespace vs::pipeline {

namespace {
// Shared by the mask and the signalfd, which must agree: a signalfd receives a signal only while
// it is blocked.
sigset_t stopSet() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onStop, std::function<void(int)> onAgain)
    : onStop_(std::move(onStop)), onAgain_(std::move(onAgain)) {
  const sigset_t set = stopSet();
  signalFd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
  wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!signalFd_.valid() || !wakeFd_.valid()) {
    output::PrintDatedLine("cannot read stop signals (" + std::to_string(errno) +
                "); SIGTERM ends the service without its orderly stop");
    // No thread was started, so the destructor finds reader_ not joinable and skips the join.
    return;
  }
  reader_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
  if (reader_.joinable()) {
    // The eventfd counter stays nonzero until read, so a wake written before the reader reaches
    // poll is not lost.
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    reader_.join();
  }
}

void StopSignals::run() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signalFd_.get(), &info, sizeof info) != sizeof info) continue;
    ++seen;
    // Runs on the reader thread, so a second signal is not read until onStop_ returns.
    if (seen == 1) onStop_(static_cast<int>(info.ssi_signo));
    if (seen == 2 && onAgain_) onAgain_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace vs::pipeline
