/*
 * Turns scan events into desktop notices by running a notify-send command for each. Send builds
 * the argument vector and pushes it with an admission check onto a queue, whose callback, show,
 * starts the command and waits for it up to a limit. When the command fails, its standard error is
 * sorted into no bus, no server or another refusal. Each kind of trouble has its own atomic flag,
 * so it is told once per DesktopNotices object and does not silence the others.
 */
#include "output/notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "output/dated_line.h"
#include "output/report_escape.h"
#include "process/process.h"

namespace vs::output {

namespace {

// The last value marks a notice as rate limited. Only the two routine ones, start and safe, are;
// warnings and errors must not be dropped because another notice came just before.
constexpr NoticeLook kStartLook{"/assets/blue.png", "Started Scanning File", true};
constexpr NoticeLook kSafeLook{"/assets/green.png", "File Is Safe", true};
constexpr NoticeLook kQuarantinedLook{"/assets/red.png",
                                      "Warning: File Has Been Moved To Quarantine", false};
constexpr NoticeLook kNotMovedLook{"/assets/red.png",
                                   "Warning: Infected File Could Not Be Quarantined", false};
constexpr NoticeLook kFailureLook{"/assets/blue.png", "Error: Failed To Scan File", false};
constexpr NoticeLook kIncompleteLook{"/assets/blue.png", "Warning: File Not Scanned Completely", false};
constexpr NoticeLook kWatchLimitLook{"/assets/blue.png", "Warning: Some Folders Are Not Watched", false};
constexpr NoticeLook kEngineSettingLook{"/assets/blue.png", "Warning: Virus Scanner Setting Missing", false};
constexpr NoticeLook kOwedLook{"/assets/blue.png", "Warning: Some Files Are Not Scanned Yet", false};
constexpr NoticeLook kBacklogLook{"/assets/blue.png", "Scanning New Files", false};

}  // namespace

// There is no default case, so a compiler can warn when a new Notice lacks a look. A value outside
// the enum gets the failure look.
const NoticeLook& LookOf(Notice notice) {
  switch (notice) {
    case Notice::kStart: return kStartLook;
    case Notice::kSafe: return kSafeLook;
    case Notice::kQuarantined: return kQuarantinedLook;
    case Notice::kInfectedNotMoved: return kNotMovedLook;
    case Notice::kIncomplete: return kIncompleteLook;
    case Notice::kWatchLimit: return kWatchLimitLook;
    case Notice::kEngineSetting: return kEngineSettingLook;
    case Notice::kOwed: return kOwedLook;
    case Notice::kBacklog: return kBacklogLook;
    case Notice::kFailure: break;
  }
  return kFailureLook;
}

// The empty check is needed because every string starts with the empty one: without it an unset
// folder would match all files.
bool UnderDir(const std::string& downloadDir, const std::string& file) {
  return !downloadDir.empty() && file.starts_with(downloadDir);
}

// notify-send expands backslash escapes in the body, so each backslash is doubled: a file name
// holding a backslash and an "n" is shown as such and not broken into two lines.
std::string NoticeBody(std::string_view file) {
  const std::string valid = ToValidUtf8(file);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// An address or a display is taken at its word, without connecting. Only the runtime folder is
// probed, and its "bus" entry must be a socket.
bool SessionBusExpected(const char* busAddress, const char* runtimeDir, const char* display) {
  if ((busAddress && *busAddress) || (display && *display)) return true;
  if (!runtimeDir || !*runtimeDir) return false;
  struct stat st;
  return ::stat((std::string(runtimeDir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SaysNoSessionBus(std::string_view err) {
  // GLib's texts: no address and no X11 display to autolaunch a bus through;
  // a display but no dbus-launch; an address with nothing listening.
  for (const std::string_view sign : {"Cannot autolaunch D-Bus", "dbus-launch",
                                      "Could not connect:"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

bool SaysNoNotificationServer(std::string_view err) {
  // The bus's own answers: nobody owns the name and no .service file names
  // it; or the program of that .service file could not be started.
  for (const std::string_view sign : {"org.freedesktop.DBus.Error.ServiceUnknown",
                                      "org.freedesktop.DBus.Error.Spawn.", "StartServiceByName"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// The queue's callback captures `this`, so the object must stay at its address while the queue can
// run it. A missing bus is only reported here; later notices are still tried.
DesktopNotices::DesktopNotices(DesktopNoticeOptions options, const Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      queue_([this](const std::vector<std::string>& argv) { show(argv); }) {
  if (!SessionBusExpected(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"),
                          std::getenv("DISPLAY"))) {
    sayOnce(saidNoBus_,
            "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set, there is no "
            "$XDG_RUNTIME_DIR/bus and no X display): desktop notices cannot be shown");
  }
}

void DesktopNotices::sayOnce(std::atomic<bool>& said, std::string_view text) const {
  // The exchange sets the flag and reads its old value in one step, so of several threads arriving
  // together just one speaks.
  if (said.exchange(true)) return;
  if (options_.warn) {
    options_.warn(text);
    return;
  }
  PrintDatedLine(text);
}

// Decides whether a notice may go out and, if so, records its time in lastNotify_. Notices without
// a limit record it too, so a warning also holds back a routine notice that follows closely. With
// delayMs 1000 and a last stamp of 5000, a limited notice at 6000 is refused and one at 6001
// admitted.
bool DesktopNotices::admit(bool rateLimited) {
  std::uint64_t last = lastNotify_.load();
  for (;;) {
    // Reread on every retry: another caller won the race, and the decision
    // must be made against its stamp at a time after it.
    const std::uint64_t now = StampNow(clock_);
    if (rateLimited && now - last <= options_.delayMs) return false;
    // On failure this loads the current stamp into `last`, which the next round compares against.
    // The weak form may also fail for no reason; the loop absorbs that.
    if (lastNotify_.compare_exchange_weak(last, now)) return true;
  }
}

std::vector<std::string> DesktopNotices::Command(Notice notice, const std::string& file,
                                                 std::string_view title) const {
  const NoticeLook& look = LookOf(notice);
  // Only the shown text is changed; the scan and the report keep the raw path.
  return {options_.command, "-i", options_.rootDir + look.iconFile, "-t",
          std::to_string(options_.displayMs), title.empty() ? std::string(look.title) : ToValidUtf8(title),
          NoticeBody(file)};
}

bool DesktopNotices::Send(Notice notice, const std::string& file, std::string_view title) {
  const bool rateLimited = LookOf(notice).rateLimited;
  // The check goes along as a callback, so the stamp is taken when the queue asks for it and not
  // while the arguments are built.
  return queue_.Push(Command(notice, file, title), rateLimited, [&] { return admit(rateLimited); });
}

void DesktopNotices::show(const std::vector<std::string>& argv) {
  Result<process::Child> child = process::Start(argv, {.pipeStderr = true});
  if (!child) return;  // a notice that fails is not reported
  bool timedOut = false;
  const Result<process::ExitStatus> st = child->WaitOrEnd(options_.waitLimit, &timedOut);
  // Looked at before the exit status, so that a command ended for taking too long is not reported
  // as a refusal.
  if (timedOut) {
    sayOnce(saidNoAnswer_, "the notification server did not answer within " +
                               std::to_string(options_.waitLimit.count()) +
                               " ms: notify-send was ended, and any notice that takes longer is given up");
    return;
  }
  if (!st || st->success()) return;
  // notify-send has ended, so all it wrote is in the pipe: one read without
  // waiting (a bus it autolaunched may still hold the pipe open).
  char buf[1024];
  const int fd = child->stderrFd();
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const ssize_t got = ::read(fd, buf, sizeof buf);
  // The buffer has no terminating NUL, so the length must come from read. A failed or empty read
  // gives an empty text, which ends in the last branch as "nothing said".
  const std::string_view err(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
  // Just the first line is quoted, escaped so that it stays on one output line; the tests below
  // search everything that was read.
  const std::string said = "\"" + EscapeForReport(err.substr(0, err.find('\n'))) + "\"";
  if (SaysNoSessionBus(err)) {
    // Shares its flag with the constructor's check: if the missing bus was told at start, it is
    // not told again here.
    sayOnce(saidNoBus_, "no D-Bus session bus: notify-send says " + said + "; desktop notices cannot be shown");
  } else if (SaysNoNotificationServer(err)) {
    sayOnce(saidNoServer_, "no notification server on the session bus: notify-send says " + said +
                               "; desktop notices cannot be shown until one runs (a desktop session starts one)");
  } else {
    sayOnce(saidRefused_, "a desktop notice was refused (notify-send: " + st->text() +
                              (err.empty() ? std::string(", nothing said") : ", " + said) +
                              "); later refusals are not told");
  }
}

}  // namespace vs::output
