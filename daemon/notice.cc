#include "daemon/notice.h"

#include "daemon/change_book.h"
#include "process/process.h"

namespace vs::daemon {

namespace {

constexpr NoticeLook kStartLook{"/assets/blue.png", "Started Scanning File", true};
constexpr NoticeLook kSafeLook{"/assets/green.png", "File Is Safe", true};
constexpr NoticeLook kQuarantinedLook{"/assets/red.png",
                                      "Warning: File Has Been Moved To Quarantine", false};
constexpr NoticeLook kNotMovedLook{"/assets/red.png",
                                   "Warning: Infected File Could Not Be Quarantined", false};
constexpr NoticeLook kFailureLook{"/assets/blue.png", "Error: Failed To Scan File", false};

}  // namespace

const NoticeLook& LookOf(Notice notice) {
  switch (notice) {
    case Notice::kStart: return kStartLook;
    case Notice::kSafe: return kSafeLook;
    case Notice::kQuarantined: return kQuarantinedLook;
    case Notice::kInfectedNotMoved: return kNotMovedLook;
    case Notice::kFailure: break;
  }
  return kFailureLook;
}

bool UnderDir(const std::string& downloadDir, const std::string& file) {
  return !downloadDir.empty() && file.starts_with(downloadDir);
}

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

DesktopNotices::DesktopNotices(DesktopNoticeOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

bool DesktopNotices::admit(bool rateLimited) {
  std::uint64_t last = lastNotify_.load();
  for (;;) {
    // Reread on every retry: another caller won the race, and the decision
    // must be made against its stamp at a time after it.
    const std::uint64_t now = StampNow(clock_);
    if (rateLimited && now - last <= options_.delayMs) return false;
    if (lastNotify_.compare_exchange_weak(last, now)) return true;
  }
}

std::vector<std::string> DesktopNotices::Command(Notice notice, const std::string& file) const {
  const NoticeLook& look = LookOf(notice);
  // Only the shown text is changed; the scan and the report keep the raw path.
  return {options_.command, "-i", options_.rootDir + look.iconFile, "-t",
          std::to_string(options_.displayMs), look.title, NoticeBody(file)};
}

bool DesktopNotices::Send(Notice notice, const std::string& file) {
  if (!admit(LookOf(notice).rateLimited)) return false;
  (void)process::Run(Command(notice, file));  // a notice that fails is not reported
  return true;
}

}  // namespace vs::daemon
