// Helpers for the end-to-end tests of the scanning service: each test runs in
// a sandbox of its own (sandbox.sh: private mount and PID namespaces, an
// overlay root, a generated signature database, a private session bus with a
// notification recorder), starts the real virusscand there and watches what
// it does: its standard output, the files it moves and the notices it sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_annotations.h"
#include "base/wait_until.h"
#include "process/process.h"

namespace vs::e2e {

using namespace std::chrono_literals;

// Long enough for a slow, loaded CI machine; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kDeadline = 60s;

// Where the service moves detected files.
inline constexpr char kQuarantine[] = "/VirusScan/quarantine";
// The user the tests run the service as when root will not do.
inline constexpr uid_t kNobody = 65534;

// The titles of the service's notices.
inline constexpr char kStart[] = "Started Scanning File";
inline constexpr char kFailure[] = "Error: Failed To Scan File";
inline constexpr char kSafe[] = "File Is Safe";
inline constexpr char kIncomplete[] = "Warning: File Not Scanned Completely";
inline constexpr char kQuarantined[] = "Warning: File Has Been Moved To Quarantine";
inline constexpr char kNotQuarantined[] = "Warning: Infected File Could Not Be Quarantined";

// Runs the current test inside a fresh sandbox. Outside one, re-runs this test
// binary under sandbox.sh with only the current test selected, records that
// run's outcome (failure with its output, or a skip with the reason when the
// sandbox cannot be made here) and returns false: the caller returns at once.
// Inside the sandbox it returns true and the test goes on.
bool EnterSandbox();

// The first statement of every end-to-end test.
#define VS_E2E_ENTER_SANDBOX()                \
  do {                                        \
    if (!::vs::e2e::EnterSandbox()) { \
      return;                                 \
    }                                         \
  } while (false)

// Returns the absolute path of the built service executable.
std::string DaemonPath();
// Returns the folder of the service executable, which holds assets/.
std::string DaemonDir();
// Returns where the sandbox installed this build's gate, root's own: the
// fixed path the service runs it from.
std::string GatePath();
// Installs the packaged sudo rules (packaging/sudoers.virusscan) for `user`
// (a name, or %group), naming GatePath(), and checks them with visudo.
void InstallRulesFor(const std::string& user);
// Returns the repository's root folder (for packaging/ files).
std::string RepoDir();
// Returns the text that the sandbox's signature database detects.
std::string Marker();

// Polls until the condition holds or a deadline passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
  return vs::WaitUntil(done, deadline);
}

// Creates `path` with `content` (replacing any old file) and, when `owner` is
// given, hands it to that uid/gid.
void WriteFile(const std::string& path, const std::string& content,
               std::optional<uid_t> owner = std::nullopt);
// Returns the file's content, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Returns true when `path` exists (a dangling link counts).
bool Exists(const std::string& path);

// What a command printed (standard output and error together) and whether
// it succeeded.
struct Ran {
  bool ok = false;
  std::string output;
};
// Runs `argv` to its end and returns whether it succeeded and what it printed.
Ran Capture(const std::vector<std::string>& argv);

// Makes `home` with the service's default folders (Downloads, Desktop,
// Documents, Pictures, Videos, Music), owned by `owner` when given.
void MakeHome(const std::string& home, std::optional<uid_t> owner = std::nullopt);

// Returns the report the service prints for one scanned file whose path, as
// printed (control characters escaped), is `path`.
std::string ReportText(const std::string& path, long long infected);

// One notice as the notification server received it.
struct Notice {
  std::string appIcon;
  std::string imagePath;  // the "image-path" hint; empty without one
  std::string summary;
  std::string body;
  long long expireTimeout = 0;
  // The icon as notify-send sent it: app_icon, else the image-path hint.
  const std::string& icon() const { return appIcon.empty() ? imagePath : appIcon; }
};

// Returns every notice received so far, in order.
std::vector<Notice> ReadNotices();
// Returns one "[icon] summary | body | timeout" line per notice, for failure messages.
std::string DescribeNotices(const std::vector<Notice>& notices);
// Waits until a notice with `summary` about `body` has arrived; returns whether one did.
bool WaitForNotice(const std::string& summary, const std::string& body);
// Returns whether any notice so far has `summary`.
bool AnyNotice(const std::string& summary);

// How to start the service beyond its home, user and arguments.
struct DaemonSetup {
  std::vector<std::string> env;      // further NAME=value entries
  std::vector<std::string> wrapper;  // a command line the service runs under (it must exec it)
  // The folders (below home) to wait for; empty: every folder of the
  // service's list that exists.
  std::vector<std::string> waitFor;
  std::string exe;  // the service to run; empty: the built one (DaemonPath)
};

// Returns whether the process `pid` has an inotify watch on the folder `dir`.
bool Watches(pid_t pid, const std::string& dir);

// Returns the ids of every process named clamd in the sandbox.
std::vector<pid_t> ClamdProcesses();

// The running service. Its standard output and standard error are each read
// to the end by a thread of their own; Stop (or the destructor) kills it.
// Thread safety: Output, Errors and the WaitFor calls may be called from any
// thread; the rest is confined to the thread that made it.
class Daemon {
 public:
  // Starts the service with HOME set to `home`, as uid and gid `user` when
  // given (else as root), with `args` as further folder names, and waits
  // until it watches every one of its folders (the default ones and `args`)
  // that exists in `home`. Fails the test when it cannot start or never
  // watches them.
  explicit Daemon(const std::string& home, std::optional<uid_t> user = std::nullopt,
                  const std::vector<std::string>& args = {}, const DaemonSetup& setup = {});
  // The same for the service `exe` instead of the built one.
  Daemon(const std::string& home, std::optional<uid_t> user, const std::vector<std::string>& args,
         const std::string& exe);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Returns everything the service printed so far.
  std::string Output() const;
  // Waits until the output contains `text`; returns whether it did.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline = kDeadline);
  // Returns everything the service wrote to standard error so far.
  std::string Errors() const;
  bool WaitForErrors(const std::string& text, std::chrono::milliseconds deadline = kDeadline);
  // Returns true while the process has not ended.
  bool Running() const;
  // Sends `sig` to the service.
  void Signal(int sig);
  // Waits for the service to end on its own; nullopt when it still runs at
  // the deadline.
  std::optional<process::ExitStatus> WaitForExit(std::chrono::milliseconds deadline = kDeadline);
  // Kills the service and waits for it.
  void Stop();

 private:
  struct Stream {
    std::string text;
    bool ended = false;
  };
  enum class Which { kOutput, kErrors };
  Stream& stream(Which which) VS_REQUIRES(mu_) { return which == Which::kOutput ? output_ : errors_; }
  void read(int fd, Which into) VS_EXCLUDES(mu_);
  bool waitFor(Which which, const std::string& text, std::chrono::milliseconds deadline) VS_EXCLUDES(mu_);

  std::optional<process::Child> child_;  // owned by the test's thread
  pid_t pid_ = -1;
  mutable Mutex mu_;
  std::condition_variable_any grew_;     // waits on mu_; signalled when a stream grows or ends
  Stream output_ VS_GUARDED_BY(mu_);
  Stream errors_ VS_GUARDED_BY(mu_);
  std::thread reader_;                   // declared last: start after the state they fill
  std::thread errorReader_;
};

// The fixture of the tests that run the service as root in a fresh home.
class ServiceTest : public ::testing::Test {
 protected:
  std::string home_ = "/home/vs-e2e";
  std::string downloads_ = home_ + "/Downloads";
  std::string documents_ = home_ + "/Documents";
  // A file the sandbox's signature database detects.
  std::string infected_ = "harmless test payload\n" + Marker() + "\nend of payload\n";
};

}  // namespace vs::e2e
