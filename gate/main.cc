// virusscan-gate: the one program that the service's sudo rules let a user
// run as root. It reads its own argument vector, acts for the user who ran
// it (SUDO_UID) with that user's rights wherever it touches their files, and
// refuses everything else with one line on standard error and the exit
// status of the refusal (gate/request.h).
//   virusscan-gate setup        the quarantine folder and its modes
//   virusscan-gate check PATH   the scanner's looking pass over PATH
//   virusscan-gate move PATH    PATH, which standard input holds open, into
//                               the quarantine; prints "moved to 'DEST'"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gate/caller.h"
#include "gate/check.h"
#include "gate/move.h"
#include "gate/open.h"
#include "gate/request.h"
#include "gate/setup.h"

namespace {

using namespace vs::gate;

// The programs the gate runs are found only in root's own folders.
constexpr char kSecurePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int refuse(const vs::Error& error) {
  std::fprintf(stderr, "virusscan-gate: %s\n", error.message().c_str());
  return ExitStatusOf(error);
}

int check(const Caller& caller, const std::string& path) {
  vs::Result<OpenedFile> file = OpenAsCaller(caller, path);
  if (!file) return refuse(file.error());
  // When the caller hands the file over on standard input, it must be the
  // one found at the path now.
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) == 0 && S_ISREG(in.st_mode) && !SameFile(in, file->st)) {
    return refuse(Refuse(Refusal::kChanged, path));
  }
  const vs::Result<ScannerEnd> end = RunScanner(CheckCommand(kQuarantineDir), file->fd.get());
  if (!end) return refuse(end.error());
  if (end->signaled) {
    // End the same way, so the caller sees the scanner's signal.
    (void)::signal(end->value, SIG_DFL);
    (void)::raise(end->value);
    return 128 + end->value;
  }
  return end->value;
}

int move(const Caller& caller, const std::string& path) {
  // A stop that arrives now waits until the file is wholly in the
  // quarantine or wholly where it was.
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  ::sigaddset(&stops, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const vs::Result<struct stat> judged = JudgedFile();
  if (!judged) return refuse(judged.error());
  const vs::Result<std::string> dest = MoveToQuarantine(caller, path, *judged);
  if (!dest) return refuse(dest.error());
  std::printf("moved to '%s'\n", dest->c_str());
  return std::fflush(stdout) == 0 ? 0 : static_cast<int>(Refusal::kSystem);
}

int run(int argc, char** argv) {
  // What the gate and the scanner create (the scanner's copy of the content
  // among it) is root's alone.
  ::umask(077);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vs::Result<Request> request = ParseRequest(args);
  if (!request) return refuse(request.error());
  const vs::Result<Caller> caller = FindCaller();
  if (!caller) return refuse(caller.error());
  // Nothing of the caller's environment reaches the scanner.
  ::clearenv();
  ::setenv("PATH", kSecurePath, 1);

  switch (request->action) {
    case Action::kSetup: {
      const vs::Status done = SetUpQuarantine(kQuarantineDir);
      return done ? 0 : refuse(done.error());
    }
    case Action::kCheck:
      return check(*caller, request->path);
    case Action::kMove:
      return move(*caller, request->path);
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
