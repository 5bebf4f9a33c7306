// Runs external programs without a shell: an explicit argument list, looked
// up in the folders of PATH, with the caller's environment and working folder.
// Standard input, output and error go to the null device unless a pipe from
// standard output is asked for. Children start with every signal at its
// default action and none blocked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vs::process {

// How a child ended.
struct ExitStatus {
  bool signaled = false;    // ended by a signal rather than by exiting
  int code = 0;             // exit status when !signaled
  int signal = 0;           // signal number when signaled
  bool coreDumped = false;  // the process left a core dump

  // Returns true for an exit with status 0.
  bool success() const { return !signaled && code == 0; }
  // Returns "exit status N" or "signal: NAME" (the signal's lower-case name,
  // e.g. "killed"), followed by " (core dumped)" when a core was left.
  std::string text() const;
};

struct Options {
  bool pipeStdout = false;  // give the parent the read end of a pipe from stdout
  bool pipeStderr = false;  // the same for standard error
  // When not -1: the child's standard input is a duplicate of this
  // descriptor (the caller keeps it), instead of the null device.
  int stdinFd = -1;
};

// A started child. Move-only; the destructor closes the pipe and reaps the
// child if Wait was not called, so no zombie is left behind.
// Thread safety: confined to the thread that owns it, except that the pipe
// descriptor may be handed to another thread for reading.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Returns the read end of the stdout pipe, or -1 without one. The Child
  // keeps owning it; TakeStdout hands ownership to the caller.
  int stdoutFd() const { return stdout_.get(); }
  int TakeStdout();
  // Returns the read end of the stderr pipe, or -1 without one (owned as above).
  int stderrFd() const { return stderr_.get(); }

  // Sends `sig` to the child. Fails when it has already been reaped.
  Status Signal(int sig) const;

  // Waits for the child to end and returns how it ended.
  Result<ExitStatus> Wait();

  // Waits at most `timeout` for the child to end, blocked in poll() on a
  // process descriptor (no polling loop). Returns nullopt when it is still
  // running at the deadline; the child is then left as it is.
  std::optional<Result<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

  // Waits at most `grace` for the child to end, then sends SIGTERM and waits
  // at most `grace` again, then sends SIGKILL and reaps it. Returns how it
  // ended; `timedOut` (optional) tells whether it had to be signalled.
  Result<ExitStatus> WaitOrEnd(std::chrono::milliseconds grace, bool* timedOut = nullptr);

 private:
  friend Result<Child> Start(const std::vector<std::string>&, const Options&);
  Child(pid_t pid, UniqueFd stdoutFd, UniqueFd stderrFd)
      : pid_(pid), stdout_(std::move(stdoutFd)), stderr_(std::move(stderrFd)) {}
  void reset();

  pid_t pid_ = -1;
  UniqueFd stdout_;  // read ends of the pipes; invalid without one
  UniqueFd stderr_;
};

// Starts argv[0], found in PATH, with argv as its arguments. Fails when the
// pipe cannot be made or the program cannot be started; the error names the
// program and the reason.
Result<Child> Start(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv and waits for it to end.
Result<ExitStatus> Run(const std::vector<std::string>& argv);

// Starts argv and waits for it to end, at most `limit` before it is ended
// (SIGTERM, then SIGKILL after the same time again). The error of a child
// that had to be ended says so ("... did not end within N ms").
Result<ExitStatus> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// What a child wrote to its two pipes, read to their ends.
struct Output {
  std::string out;         // standard output, whole
  std::string err;         // standard error, at most `errLimit` bytes of it
  bool errTruncated = false;
  bool timedOut = false;   // the deadline came before both ends
};

// Reads `outFd` and `errFd` (either may be -1) together until both reach
// their end, so that neither pipe can fill up and stall the child. Keeps the
// first `errLimit` bytes of standard error and drains the rest. `onOut`, when
// given, sees each piece of standard output as it arrives. With a
// `deadline`, stops reading there (timedOut). Closes neither fd.
Output ReadOutputs(int outFd, int errFd, std::size_t errLimit = 4096,
                   const std::function<void(std::string_view)>& onOut = {},
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// How RunCapturing runs a child.
struct CaptureOptions {
  int stdinFd = -1;                       // as Options::stdinFd
  std::chrono::milliseconds limit{0};     // 0: no limit
  std::size_t errLimit = 4096;
  // Called with the child once it runs and with nullptr before it is
  // reaped, so that another thread may signal it meanwhile (never a reused pid).
  std::function<void(const Child*)> onChild = {};
};

// What RunCapturing gives.
struct Captured {
  Result<ExitStatus> status = ExitStatus{};
  std::string out;   // standard output, whole
  std::string err;   // standard error, bounded
  bool timedOut = false;  // the limit passed: the child was killed (SIGKILL)
};

// Runs `argv` with both outputs read to their ends and waits for it. When
// it runs past `limit`, it is killed with SIGKILL and what it wrote until
// then is kept; its status is then the signal.
Captured RunCapturing(const std::vector<std::string>& argv, const CaptureOptions& options);

// Returns the text of a failed run: the start error's message, or the exit
// status text. Empty when the run succeeded.
std::string FailureText(const Result<ExitStatus>& run);

}  // namespace vs::process
