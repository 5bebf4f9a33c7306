// The default engine: the root gate (virusscan-gate) through sudo, one
// process per pass. The gate opens the file with the user's own rights and
// has clamscan, at nice 15, look at exactly the content it opened; the
// service hands it its own descriptor of the file, so the gate can tell
// when the name now leads elsewhere. The looking pass has the scanner's
// limit alerts on, so a file the scanner stopped inside (too large, too
// deep, too much to unpack) is told apart from a clean one and is never
// moved for that alone; only a file in which a signature matched is moved,
// by the gate, without a second scan. The exit status is the verdict; the
// text supplies the count, the signature names and the error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "engine/engine.h"
#include "engine/gate_path.h"
#include "engine/report_reader.h"
#include "process/process.h"

namespace vs::engine {

// How one pass of the scanner ended and what it printed.
struct ScanRun {
  Result<process::ExitStatus> status = process::ExitStatus{};
  std::string out;  // standard output, whole
  std::string err;  // standard error, bounded
};

// How the scanner names the content it reads from standard input.
inline constexpr char kScannedName[] = "stdin";

// Returns the signature names that `out` reports FOUND for the content
// scanned (lines "stdin: NAME FOUND"), in order.
std::vector<std::string> FoundNames(std::string_view out);

// Returns `err` as one short line: control bytes (the bell among them)
// dropped, line ends turned into " / ", at most about 300 bytes.
std::string OneLine(std::string_view err);

// Returns the failure's detail for what sudo, the gate or the scanner wrote
// on standard error: "sudo refused: ..." only for sudo's own refusals (a
// password or terminal required, not allowed, no such command), so that a
// warning of sudo's before a scanner error still shows the scanner's words.
std::string ErrorDetail(std::string_view err);

// Returns the verdict on the looking pass: kClean, kIncomplete when every
// name found is one of the scanner's limit alerts, kInfected (with the first
// signature) when a real signature matched, kSkipped when the gate found a
// link or no regular file, else kFailed. sudo's own refusals also exit with
// 1, but print no summary.
Outcome JudgeCheck(const ScanRun& run);

// Returns the verdict on the gate's moving pass over a file already found
// infected: kInfected, moved into the quarantine as the "moved to 'DEST'"
// line says, or not moved with the reason in `detail`.
Outcome JudgeMove(const ScanRun& run);

// Returns the looking command: `sudo` -n `gate` check `file`.
std::vector<std::string> CheckCommand(const std::string& sudo, const std::string& gate,
                                      const std::string& file);
// Returns the moving command: `sudo` -n `gate` move `file`.
std::vector<std::string> MoveCommand(const std::string& sudo, const std::string& gate,
                                     const std::string& file);

struct CommandEngineOptions {
  std::string sudo = "sudo";  // looked up in PATH
  std::string gate = InstalledGatePath();
};

// Whether this user may run the gate through sudo without a password.
enum class GateAccess {
  kAllowed,
  kMissing,    // no gate at the configured path
  kNotRoots,   // the gate or a folder above it is not root's alone: never run it
  kRefused,    // sudo -n -l refuses it
  kOldRules,   // refused, and sudo still allows the earlier rules' clamscan commands
};
// Checks that the gate and every folder above it belong to root and that no
// one else may write them (else any rule for it would be root for whoever
// can), then asks sudo ("sudo -n -l GATE check /", bounded in time) whether
// it may run.
GateAccess CheckGateAccess(const CommandEngineOptions& options);

// The scan child that runs now, so that a stop can end it.
// Thread safety: safe.
class RunningScan {
 public:
  // Lists `child` from its start until its output has ended; it is never
  // reaped while listed, so Cancel never signals a pid that may be reused.
  // A child listed after Cancel is signalled at once.
  void Set(const process::Child* child);
  void Cancel();

 private:
  Mutex mu_;
  const process::Child* child_ VS_GUARDED_BY(mu_) = nullptr;
  bool cancelled_ VS_GUARDED_BY(mu_) = false;
};

// Thread safety: Scan runs on one thread at a time; Cancel from any thread.
class CommandEngine final : public ScanEngine {
 public:
  explicit CommandEngine(CommandEngineOptions options = {}) : options_(std::move(options)) {}

  // Looks at `file`, and moves it when a signature matched; every output is
  // read to its end.
  Outcome Scan(const std::string& file) override;
  // Sends SIGTERM to the scan's sudo, which passes it on to the scanner
  // (SIGKILL would leave the scanner running without it).
  void Cancel() override { running_.Cancel(); }

  // Runs the moving pass alone over `file`, judged through `judgedFd`
  // (a resident engine has already looked).
  Outcome Quarantine(const std::string& file, int judgedFd) override;

 private:
  const CommandEngineOptions options_;
  RunningScan running_;
};

}  // namespace vs::engine
