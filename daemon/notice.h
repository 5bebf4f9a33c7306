// Desktop notices through notify-send, with one shared time stamp of the last
// notice let through. Start and safe notices are rate-limited; the warnings
// (quarantined, infected but not moved) and the failure notice always pass,
// because they usually follow a start notice within the limit and must not
// be lost, and they still count as the last notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace vs::daemon {

enum class Notice {
  kStart,             // blue, before a scan of a download
  kSafe,              // green, a clean download
  kQuarantined,       // red, an infected file the scanner moved away
  kInfectedNotMoved,  // red, an infected file that is still in place
  kFailure,           // blue, a scan of a download that failed
  kWatchLimit,        // blue, once: folders left without a watch (the body says how many)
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

// Returns `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// per maximal invalid subpart (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::string ToValidUtf8(std::string_view bytes);

// Returns the notice body that shows `file` as it is named: invalid UTF-8
// repaired (notify-send aborts on it) and every backslash doubled, because
// notify-send reads C escapes such as "\n" or "\101" in the body.
std::string NoticeBody(std::string_view file);

struct NotifierOptions {
  std::string rootDir;                       // folder holding assets/
  std::string command = "notify-send";       // looked up in PATH
  std::uint64_t delayMs = 3000;              // a notice within this is dropped
  std::uint64_t displayMs = 3000;            // how long the notice stays up
};

// Owns lastNotify, shared by the scan worker and its report handling.
// Thread safety: safe. The check and the update of lastNotify are one atomic
// compare-and-set; notify-send runs outside it.
class Notifier {
 public:
  explicit Notifier(NotifierOptions options, const Clock& clock = WallClock());

  // Shows `notice` about `file` unless the rate limit drops it. Returns true
  // when it was let through, after notify-send has ended or failed to start
  // (its result is ignored).
  bool Send(Notice notice, const std::string& file);

  // Returns the argument list Send runs for `notice` about `file`.
  std::vector<std::string> Command(Notice notice, const std::string& file) const;

  // Returns the stamp of the last notice let through; 0 before the first.
  std::uint64_t lastNotify() const { return lastNotify_.load(); }

 private:
  bool admit(bool rateLimited);

  const NotifierOptions options_;
  const Clock& clock_;
  std::atomic<std::uint64_t> lastNotify_{0};  // sequentially consistent CAS
};

}  // namespace vs::daemon
