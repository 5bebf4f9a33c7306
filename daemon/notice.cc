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
constexpr NoticeLook kWatchLimitLook{"/assets/blue.png", "Warning: Some Folders Are Not Watched", false};

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

const NoticeLook& LookOf(Notice notice) {
  switch (notice) {
    case Notice::kStart: return kStartLook;
    case Notice::kSafe: return kSafeLook;
    case Notice::kQuarantined: return kQuarantinedLook;
    case Notice::kInfectedNotMoved: return kNotMovedLook;
    case Notice::kWatchLimit: return kWatchLimitLook;
    case Notice::kFailure: break;
  }
  return kFailureLook;
}

bool UnderDir(const std::string& downloadDir, const std::string& file) {
  return !downloadDir.empty() && file.starts_with(downloadDir);
}

std::string ToValidUtf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    // The allowed range of the second byte depends on the lead byte; it is
    // what rules out overlong forms, surrogates and values above U+10FFFF.
    int tail = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
      tail = 1;
    } else if (inRange(lead, 0xE0, 0xEF)) {
      tail = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
      tail = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool complete = tail > 0;
    for (int k = 0; k < tail; ++k) {
      if (i + len >= bytes.size() ||
          !inRange(static_cast<unsigned char>(bytes[i + len]), lo, hi)) {
        complete = false;
        break;
      }
      ++len;
      lo = 0x80;
      hi = 0xBF;
    }
    if (complete) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;  // one for the whole maximal invalid subpart
    }
    i += len;
  }
  return out;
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

Notifier::Notifier(NotifierOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

bool Notifier::admit(bool rateLimited) {
  std::uint64_t last = lastNotify_.load();
  for (;;) {
    // Reread on every retry: another caller won the race, and the decision
    // must be made against its stamp at a time after it.
    const std::uint64_t now = StampNow(clock_);
    if (rateLimited && now - last <= options_.delayMs) return false;
    if (lastNotify_.compare_exchange_weak(last, now)) return true;
  }
}

std::vector<std::string> Notifier::Command(Notice notice, const std::string& file) const {
  const NoticeLook& look = LookOf(notice);
  // Only the shown text is changed; the scan and the report keep the raw path.
  return {options_.command, "-i", options_.rootDir + look.iconFile, "-t",
          std::to_string(options_.displayMs), look.title, NoticeBody(file)};
}

bool Notifier::Send(Notice notice, const std::string& file) {
  if (!admit(LookOf(notice).rateLimited)) return false;
  (void)process::Run(Command(notice, file));  // a notice that fails is not reported
  return true;
}

}  // namespace vs::daemon
