// Desktop notices through notify-send, with one shared time stamp of the last
// notice let through. Start and safe notices are rate-limited; the warnings
// (quarantined, infected but not moved) and the failure notice always pass,
// because they usually follow a start notice within the limit and must not
// be lost, and they still count as the last notice. notify-send runs on a
// thread of its own (NoticeQueue), never on the sender's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "output/notice_queue.h"
#include "output/utf8.h"

namespace vs::output {

enum class Notice {
  kStart,             // blue, before a scan of a download
  kSafe,              // green, a clean download
  kQuarantined,       // red, an infected file the scanner moved away
  kInfectedNotMoved,  // red, an infected file that is still in place
  kFailure,           // blue, a scan of a download that failed
  kIncomplete,        // blue, a download the scanner stopped inside (a warning, not safe)
  kWatchLimit,        // blue, once: folders left without a watch (the body says how many)
  kEngineSetting,     // blue, once: a resident engine whose setting keeps its "OK" from counting
  kOwed,              // blue, once: files still without a verdict (the body says how many, and why)
  kBacklog,           // blue, once per backlog: many files wait (the title says how many)
};

// How a notice looks and whether the rate limit applies to it.
struct NoticeLook {
  const char* iconFile;  // below rootDir, e.g. "/assets/blue.png"
  const char* title;
  bool rateLimited;
};

// Returns the look of `notice`.
const NoticeLook& LookOf(Notice notice);

// Returns whether `file` lies under `downloadDir`: a plain text-prefix test,
// false for an empty `downloadDir` (no separator is needed after the prefix).
bool UnderDir(const std::string& downloadDir, const std::string& file);

// Returns the notice body that shows `file` as it is named: invalid UTF-8
// repaired (notify-send aborts on it) and every backslash doubled, because
// notify-send reads C escapes such as "\n" or "\101" in the body.
std::string NoticeBody(std::string_view file);

// Returns whether the environment leads D-Bus clients to a session bus: a
// DBUS_SESSION_BUS_ADDRESS, a socket at $XDG_RUNTIME_DIR/bus (used without
// the variable), or an X display through which one may be started. Any
// argument may be null (unset).
bool SessionBusExpected(const char* busAddress, const char* runtimeDir, const char* display);

// Returns whether notify-send's standard error `err` says it found no session
// bus to talk to (none named and none to autolaunch, or none listening).
bool SaysNoSessionBus(std::string_view err);

// Returns whether notify-send's standard error `err` says that the session
// bus has no notification server to pass a notice to (no program owns
// org.freedesktop.Notifications and none can be started for it).
bool SaysNoNotificationServer(std::string_view err);

struct DesktopNoticeOptions {
  std::string rootDir;                       // folder holding assets/
  std::string command = "notify-send";       // looked up in PATH
  std::uint64_t delayMs = 3000;              // a notice within this is dropped
  std::uint64_t displayMs = 3000;            // how long the notice stays up
  // How long a notice may hold up its caller. notify-send waits 25 s for a
  // notification server that does not answer; past this it is sent SIGTERM
  // (and SIGKILL after the same time again).
  std::chrono::milliseconds waitLimit{2000};
  // Takes each warning about notices (one line, without its end). Null: a
  // dated line on standard error.
  std::function<void(std::string_view)> warn = nullptr;
};

// Owns lastNotify, shared by the scan worker and its report handling, and
// the queue of notices admitted but not yet shown. Notices are best effort,
// but why they cannot be shown is said once per cause through `warn` (from
// the queue's thread): no session bus, no notification server on it, a
// server that does not answer in time, and a notice refused (any other
// failure of notify-send, with what it said).
// Thread safety: safe. The check and the update of lastNotify are one atomic
// compare-and-set, made under the queue's lock so that notices are shown in
// the order they were let through; notify-send runs on the queue's thread.
// The said-once flags are atomics.
class DesktopNotices {
 public:
  // Says at once (through `warn`) when the environment names no session bus.
  explicit DesktopNotices(DesktopNoticeOptions options, const Clock& clock = WallClock());

  // Queues `notice` about `file` (a path, or for kWatchLimit and kBacklog the
  // text) to be shown, unless the rate limit drops it, with `title` instead
  // of the notice's own when one is given. Returns whether it was let
  // through. Never waits for notify-send; a rate-limited notice is dropped
  // while kNoticeQueueCapacity notices wait to be shown, any other waits for
  // room then.
  bool Send(Notice notice, const std::string& file, std::string_view title = {});

  // Returns the argument list Send runs for `notice` about `file`.
  std::vector<std::string> Command(Notice notice, const std::string& file, std::string_view title = {}) const;

  // Waits until every notice let through so far has been shown (or given up).
  void Flush() { queue_.Flush(); }

  // Returns the stamp of the last notice let through; 0 before the first.
  std::uint64_t lastNotify() const { return lastNotify_.load(); }

 private:
  bool admit(bool rateLimited);
  void show(const std::vector<std::string>& argv);
  void sayOnce(std::atomic<bool>& said, std::string_view text) const;

  const DesktopNoticeOptions options_;
  const Clock& clock_;
  std::atomic<std::uint64_t> lastNotify_{0};  // sequentially consistent CAS
  std::atomic<bool> saidNoBus_{false};
  std::atomic<bool> saidNoServer_{false};
  std::atomic<bool> saidNoAnswer_{false};
  std::atomic<bool> saidRefused_{false};
  NoticeQueue queue_;  // declared last: its thread uses everything above
};

}  // namespace vs::output
