/*
 * Checks how a scan notice becomes a notify-send call: the path prefix test, the repair and
 * escaping of the body, the look of each notice and the limit on how closely notices may follow
 * one another. The tests that send use a ManualClock, so the 3000 ms window is stepped through by
 * hand without waiting. They run either a missing command or a recording script, and judge the
 * outcome by Send's result, lastNotify and the recorded calls.
 */
#include "output/notice.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::output {
namespace {

using test_support::ReadCalls;
using vs::TempDir;
using test_support::WriteRecorder;

struct Utf8Case {
  const char* name;
  std::string in;
  std::string want;
};

// The three UTF-8 bytes of U+FFFD, expected in place of each invalid sequence in a name.
const std::string kFffd = "\xEF\xBF\xBD";

struct UnderCase {
  const char* name;
  const char* dir;
  const char* file;
  bool want;
};

constexpr UnderCase kUnderCases[] = {
    {"inside", "/home/u/Downloads", "/home/u/Downloads/x.zip", true},
    {"deeper", "/home/u/Downloads", "/home/u/Downloads/a/b/x.zip", true},
    {"sibling_with_same_prefix", "/home/u/Downloads", "/home/u/Downloads2/x.zip", true},
    {"elsewhere", "/home/u/Downloads", "/home/u/Documents/x.pdf", false},
    {"no_download_dir", "", "/home/u/Downloads/x.zip", false},
};

// The match is on characters and not on whole path components, which is why a file in
// /home/u/Downloads2 counts as under /home/u/Downloads.
TEST(UnderDir, IsAPlainPrefixTest) {
  for (const UnderCase& c : kUnderCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnderDir(c.dir, c.file), c.want);
  }
}

TEST(DesktopNotices, CommandHasTheSixArgumentsWithAReadableBody) {
  const DesktopNotices notifier({.rootDir = "/opt/vs"});
  // Command's list starts with the program name, with the six arguments after it; the recorded
  // calls in the last test hold only those six.
  EXPECT_EQ(notifier.Command(Notice::kStart, "/h/Downloads/\xFF.zip"),
            (std::vector<std::string>{"notify-send", "-i", "/opt/vs/assets/blue.png", "-t",
                                      "3000", "Started Scanning File",
                                      "/h/Downloads/" + kFffd + ".zip"}));
  // A title of the sender's own (a count in it) replaces the notice's.
  EXPECT_EQ(notifier.Command(Notice::kBacklog, "most in /h/D\\x", "Scanning 412 New Files"),
            (std::vector<std::string>{"notify-send", "-i", "/opt/vs/assets/blue.png", "-t", "3000",
                                      "Scanning 412 New Files", "most in /h/D\\\\x"}));
}

// notify-send expands backslash escapes in the body, so without the doubling a name containing \n
// would be shown with a line break. Each backslash is doubled by itself: the two in a row before
// the y come out as four.
TEST(NoticeBody, DoublesBackslashesAfterRepairingUtf8) {
  const std::vector<Utf8Case> cases = {
      {"plain", "/h/Downloads/a b.zip", "/h/Downloads/a b.zip"},
      {"escape_like", R"(/h/x\n\101\\y)", R"(/h/x\\n\\101\\\\y)"},
      {"invalid_then_backslash", "/h/\xFF\\", "/h/" + kFffd + R"(\\)"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NoticeBody(c.in), c.want);
  }
}

TEST(DesktopNotices, LooksOfTheNotices) {
  struct LookCase {
    Notice notice;
    // Relative to rootDir: with the root /opt/vs the start notice gets the icon argument
    // /opt/vs/assets/blue.png.
    std::string icon;
    std::string title;
    bool rateLimited;
  };
  const std::vector<LookCase> cases = {
      {Notice::kStart, "/assets/blue.png", "Started Scanning File", true},
      {Notice::kSafe, "/assets/green.png", "File Is Safe", true},
      {Notice::kQuarantined, "/assets/red.png", "Warning: File Has Been Moved To Quarantine",
       false},
      {Notice::kInfectedNotMoved, "/assets/red.png",
       "Warning: Infected File Could Not Be Quarantined", false},
      {Notice::kFailure, "/assets/blue.png", "Error: Failed To Scan File", false},
      {Notice::kIncomplete, "/assets/blue.png", "Warning: File Not Scanned Completely", false},
      {Notice::kBacklog, "/assets/blue.png", "Scanning New Files", false},  // Send gives the count
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.title);
    const NoticeLook& look = LookOf(c.notice);
    EXPECT_EQ(look.iconFile, c.icon);
    EXPECT_EQ(look.title, c.title);
    EXPECT_EQ(look.rateLimited, c.rateLimited);
  }
}

// One step of a notice sequence: set the clock, send, check.
struct Step {
  std::int64_t atMs;
  Notice notice;
  bool wantShown;
  // What lastNotify returns after the step: atMs if the notice was let through, otherwise the
  // value it had before.
  std::int64_t wantLastMs;
};

struct RateCase {
  const char* name;
  std::vector<Step> steps;
};

// Far enough from zero that a first notice at this time comes more than 3000 ms after the initial
// lastNotify of 0.
constexpr std::int64_t kT = 1'700'000'000'000;

// A limited notice needs more than 3000 ms since the last one shown, of whatever kind. In
// quarantine_passes_and_counts the quarantine notice at kT + 25 moves the window, so a safe notice
// at kT + 3025 is exactly 3000 ms later and dropped, while one at kT + 3026 is shown. After the
// clock is set back, a notice is shown at once and lastNotify moves back with it.
TEST(DesktopNotices, RateLimitDropsOnlyStartAndSafeNotices) {
  const std::vector<RateCase> cases = {
      {"first_is_shown", {{kT, Notice::kSafe, true, kT}}},
      {"first_at_time_zero_is_dropped_like_any_within_3000",  // lastNotify starts at 0
       {{1, Notice::kStart, false, 0}, {3001, Notice::kStart, true, 3001}}},
      {"3000_after_is_dropped",
       {{kT, Notice::kStart, true, kT}, {kT + 3000, Notice::kStart, false, kT}}},
      {"3001_after_is_shown",
       {{kT, Notice::kStart, true, kT}, {kT + 3001, Notice::kSafe, true, kT + 3001}}},
      {"start_then_safe_of_the_same_scan",
       {{kT, Notice::kStart, true, kT}, {kT + 25, Notice::kSafe, false, kT}}},
      {"quarantine_passes_and_counts",
       {{kT, Notice::kStart, true, kT},
        {kT + 25, Notice::kQuarantined, true, kT + 25},
        {kT + 3025, Notice::kSafe, false, kT + 25},
        {kT + 3026, Notice::kSafe, true, kT + 3026}}},
      {"failure_and_not_moved_pass",
       {{kT, Notice::kStart, true, kT},
        {kT + 1, Notice::kFailure, true, kT + 1},
        {kT + 2, Notice::kInfectedNotMoved, true, kT + 2}}},
      {"clock_set_back",
       {{kT, Notice::kStart, true, kT}, {kT - 60'000, Notice::kStart, true, kT - 60'000}}},
  };
  // A missing notify-send: every let-through notice still sets lastNotify.
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // Each case needs its own notifier, because lastNotify carries over from one Send to the next.
    DesktopNotices notifier({.rootDir = "/nowhere", .command = "/nonexistent/notify-send"}, clock);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.atMs);
      clock.SetMillis(s.atMs);
      EXPECT_EQ(notifier.Send(s.notice, "/h/Downloads/x"), s.wantShown);
      EXPECT_EQ(notifier.lastNotify(), static_cast<std::uint64_t>(s.wantLastMs));
    }
  }
}

// notify-send itself can't show anything without a desktop session, so a
// recording stand-in shows exactly which arguments each notice hands it.
TEST(DesktopNotices, RunsNotifySendWithExactlyTheseArguments) {
  TempDir dir;
  const std::string log = dir / "calls";
  const std::string cmd = WriteRecorder(dir / "notify-send", log, "exit 3\n");  // ignored
  ManualClock clock;
  clock.SetMillis(kT);
  DesktopNotices notifier({.rootDir = "/opt/vs", .command = cmd}, clock);
  // The quotes, spaces and newline must arrive inside a single argument. 0xC3 asks for a
  // continuation byte and "(" is none, so only 0xC3 is replaced and the "(" stays.
  const std::string hostile = "/h/Downloads/-a \"b\" 'c'\n\xC3(.zip";
  EXPECT_TRUE(notifier.Send(Notice::kStart, hostile));
  EXPECT_FALSE(notifier.Send(Notice::kSafe, hostile));  // within 3000 ms: never runs
  EXPECT_TRUE(notifier.Send(Notice::kQuarantined, hostile));
  // The log is read only after Flush, as both calls have to be recorded by then.
  notifier.Flush();
  EXPECT_EQ(ReadCalls(log),
            (std::vector<std::vector<std::string>>{
                {"-i", "/opt/vs/assets/blue.png", "-t", "3000", "Started Scanning File",
                 "/h/Downloads/-a \"b\" 'c'\n" + kFffd + "(.zip"},
                {"-i", "/opt/vs/assets/red.png", "-t", "3000",
                 "Warning: File Has Been Moved To Quarantine",
                 "/h/Downloads/-a \"b\" 'c'\n" + kFffd + "(.zip"},
            }));
}

}  // namespace
}  // namespace vs::output
