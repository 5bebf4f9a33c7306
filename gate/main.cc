// virusscan-gate: the one program that the service's sudo rules let a user
// run as root. It reads its own argument vector, acts for the user who ran
// it (SUDO_UID) with that user's rights wherever it touches their files,
// never reads what a file holds, and refuses everything else with one line
// on standard error and the exit status of the refusal
// (gate/protocol/gate_protocol.h).
//   virusscan-gate setup              the quarantine folder, root's, and its modes
//   virusscan-gate move PATH          PATH, which standard input holds open, into
//                                     the quarantine; prints "moved to 'DEST'"
//   virusscan-gate restore NAME DEST  the caller's quarantined NAME back as DEST;
//                                     prints "restored to 'DEST'"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gate/caller.h"
#include "gate/move.h"
#include "gate/request.h"
#include "gate/restore.h"
#include "gate/setup.h"

namespace {

using namespace vs::gate;

int refuse(const vs::Error& error) {
  std::fprintf(stderr, "virusscan-gate: %s\n", error.message().c_str());
  return ExitStatusOf(error);
}

// Prints the line of a change that has happened. Whether the caller still
// reads it does not matter: the change is done, so the status says so, and
// the service confirms a lost line by looking at the file.
int done(std::string_view prefix, const std::string& path) {
  std::printf("%.*s%s'\n", static_cast<int>(prefix.size()), prefix.data(), path.c_str());
  (void)std::fflush(stdout);
  return 0;
}

// The caller reaches the gate through sudo with its own signals and limits:
// nothing of that may cut a change short. Every signal that can be blocked
// is, for the whole run (SIGKILL cannot reach a root process from a user),
// and the limits the work depends on are lifted (root may raise them).
void shieldFromTheCaller() {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_FSIZE, &unlimited);
  (void)::setrlimit(RLIMIT_CPU, &unlimited);
  const rlimit files{1024, 1024};
  (void)::setrlimit(RLIMIT_NOFILE, &files);
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
}

int run(int argc, char** argv) {
  shieldFromTheCaller();
  // What the gate makes in the quarantine is root's alone; a restored file
  // gets the mode the caller's own umask (as sudo passes it) would give.
  const mode_t callerUmask = ::umask(077);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vs::Result<Request> request = ParseRequest(args);
  if (!request) return refuse(request.error());
  const vs::Result<Caller> caller = FindCaller();
  if (!caller) return refuse(caller.error());
  ::clearenv();  // nothing of the caller's environment is used from here on

  switch (request->action) {
    case Action::kSetup: {
      const vs::Status made = SetUpQuarantine(kQuarantineDir);
      return made ? 0 : refuse(made.error());
    }
    case Action::kMove: {
      const vs::Result<std::string> dest = MoveToQuarantine(*caller, request->path, STDIN_FILENO);
      return dest ? done(kMovedTo, *dest) : refuse(dest.error());
    }
    case Action::kRestore: {
      const vs::Result<std::string> dest =
          RestoreFromQuarantine(*caller, request->name, request->path, 0666 & ~callerUmask);
      return dest ? done(kRestoredTo, *dest) : refuse(dest.error());
    }
  }
  return static_cast<int>(Refusal::kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {  // only an allocation can throw here: refuse, do nothing more
    std::fputs("virusscan-gate: out of memory\n", stderr);
    return static_cast<int>(Refusal::kSystem);
  }
}
