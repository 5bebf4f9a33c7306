/*
 * Keeps the quiet mark and the path lists in the state folder, and runs the thread that moves the
 * mark forward. Loading tells a missing file, which is a normal empty result, from one that cannot
 * be opened, which is an error. The keeper polls its hooks at a fixed interval and hands a time to
 * the store hook only once a second reading has confirmed the first.
 */
#include "pipeline/quiet_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

#include "base/state_file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "output/report_escape.h"
#include "output/report_unescape.h"

namespace vs::pipeline {

namespace {

constexpr char kFileName[] = "quiet-since";

}  // namespace

Result<std::optional<std::int64_t>> LoadQuietMark(const std::string& stateDir) {
  const std::string path = stateDir + "/" + kFileName;
  // With O_NOFOLLOW a symlink in place of the mark fails to open and is reported as an error, not
  // taken for a first start.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() && errno == ENOENT) return std::optional<std::int64_t>();  // first start
  if (!fd.valid()) return Fail(ErrnoError("open " + path));
  // The largest 64-bit value has 19 digits, so a stored mark and its newline fit easily.
  char buf[64];
  const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
  if (n < 0) return Fail(ErrnoError("read " + path));
  std::string_view text(buf, static_cast<std::size_t>(n));
  const std::string_view raw = text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end check;
  // "-5" and "0" parse and fail on the value, and too many digits set ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return Fail(TextError(path + " holds no time (\"" + EscapeControls(raw.substr(0, 30), "\"") + "\")"));
  }
  return std::optional<std::int64_t>(value);
}

Status StoreQuietMark(const std::string& stateDir, std::int64_t wallNanos) {
  return WriteStateFile(stateDir, kFileName, std::to_string(wallNanos) + "\n");
}

Status StoreStopMark(const std::string& stateDir, std::int64_t wallNanos, const std::set<std::string>& pending) {
  Status listed =
      pending.empty() ? RemoveStateFile(stateDir, kPendingFileName) : StorePathList(stateDir, kPendingFileName, pending);
  // If the list cannot be written or removed, the old mark stays in force.
  if (!listed) return listed;
  return StoreQuietMark(stateDir, wallNanos);
}

Result<std::set<std::string>> LoadPathList(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::set<std::string>();
    return Fail(ErrnoError("read " + path));
  }
  std::set<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.insert(output::UnescapeReport(line));
  }
  return paths;
}

Status StorePathList(const std::string& dir, const std::string& name, const std::set<std::string>& paths) {
  std::string text;
  // Escaping keeps a name with a newline in it on one line; otherwise loading would split it into
  // two paths.
  for (const std::string& path : paths) text += output::EscapeForReport(path) + "\n";
  return WriteStateFile(dir, name, text);
}

QuietKeeper::QuietKeeper(Hooks hooks, std::chrono::milliseconds interval,
                         std::optional<std::uint64_t> storedActivity)
    : hooks_(std::move(hooks)), interval_(interval), storedActivity_(storedActivity),
      thread_([this] { run(); }) {}

QuietKeeper::~QuietKeeper() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
    // and its sleep. The lock is released before the join, as the thread needs it to leave its
    // wait.
    MutexLock lock(mu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  thread_.join();
}

void QuietKeeper::run() {
  bool wasQuiet = false;
  std::uint64_t lastActivity = 0;
  std::int64_t lastTime = 0;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopCv_.wait_for(mu_, interval_, [this]() VS_REQUIRES(mu_) { return stop_; })) return;
    }
    // The time is read before the hooks, so a change that arrives while they run is later than the
    // time that may be stored.
    const std::int64_t now = WallNanos();
    const bool quiet = hooks_.quiet();
    const std::uint64_t activity = hooks_.activity();
    // Quiet readings at 10 s and 40 s, both with count 7, store 10 s; at 70 s the count is still 7
    // and nothing is stored. An empty storedActivity_ differs from every count, so the first such
    // pair stores.
    if (quiet && wasQuiet && activity == lastActivity && storedActivity_ != activity) {
      hooks_.store(lastTime);
      storedActivity_ = activity;
    }
    wasQuiet = quiet;
    lastActivity = activity;
    lastTime = now;
  }
}

}  // namespace vs::pipeline
