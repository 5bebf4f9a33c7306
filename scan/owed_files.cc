#include "scan/owed_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/private_folder.h"
#include "base/write_all.h"
#include "output/report_escape.h"
#include "output/report_unescape.h"
#include "base/state_file.h"

namespace vs::scan {

namespace {

// A log shorter than this is never written again whole; past it, once less
// than half of its lines still count.
constexpr std::size_t kRewriteAfter = 64;

using SteadyClock = std::chrono::steady_clock;

// Applies each whole line of `text` to `state`; returns how many lines it had.
std::size_t replay(std::string_view text, OwedState& state) {
  std::size_t lines = 0;
  for (std::size_t eol; (eol = text.find('\n')) != std::string_view::npos; text.remove_prefix(eol + 1)) {
    const std::string_view line = text.substr(0, eol);
    ++lines;
    if (line.starts_with('/')) {
      state.paths.insert(output::UnescapeReport(std::string(line)));
    } else if (line.starts_with("-/")) {
      state.paths.erase(output::UnescapeReport(std::string(line.substr(1))));
    } else if (line == "@") {
      state.since.reset();
    } else if (line.starts_with('@')) {
      std::int64_t nanos = 0;
      const std::string_view digits = line.substr(1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nanos);
      if (ec == std::errc() && end == digits.data() + digits.size()) state.since = nanos;
    }
    // Anything else is a line of a later version: skipped.
  }
  return lines;
}

Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return Fail(ErrnoError("read " + path));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sinceLine(std::int64_t nanos) { return "@" + std::to_string(nanos) + "\n"; }

}  // namespace

Result<OwedState> LoadOwed(const std::string& stateDir) {
  Result<std::string> text = readAll(stateDir + "/" + kOwedFileName);
  if (!text) return Fail(text.error());
  OwedState state;
  (void)replay(*text, state);
  return state;
}

OwedList::OwedList(std::string stateDir) : stateDir_(std::move(stateDir)) {
  if (stateDir_.empty()) return;
  Result<std::string> text = readAll(stateDir_ + "/" + kOwedFileName);
  if (!text) {
    loadError_ = text.error();
    return;
  }
  lines_ = replay(*text, state_);
  // A torn last line is dropped from the file too, so the next append
  // starts a line of its own.
  if (!text->empty() && text->back() != '\n') (void)rewrite();
}

Status OwedList::Add(const std::string& path) {
  if (!state_.paths.insert(path).second) return Ok();
  return append(output::EscapeForReport(path) + "\n");
}

Status OwedList::Remove(const std::string& path) {
  if (state_.paths.erase(path) == 0) return Ok();
  return append("-" + output::EscapeForReport(path) + "\n");
}

Status OwedList::MarkSince(std::int64_t wallNanos) {
  if (state_.since && *state_.since <= wallNanos) return Ok();
  state_.since = wallNanos;
  return append(sinceLine(wallNanos));
}

Status OwedList::ClearSince() {
  if (!state_.since) return Ok();
  state_.since.reset();
  return append("@\n");
}

Status OwedList::append(const std::string& line) {
  if (stateDir_.empty()) return Ok();
  ++lines_;
  const std::size_t live = state_.paths.size() + (state_.since ? 1 : 0);
  if (behind_ || (lines_ > kRewriteAfter && lines_ > 2 * live)) return rewrite();
  const std::string path = stateDir_ + "/" + kOwedFileName;
  if (!log_.valid()) {
    if (Status made = MakePrivateFolder(stateDir_); !made) {
      behind_ = true;
      return made;
    }
    log_.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log_.valid()) {
      behind_ = true;
      return Fail(ErrnoError("open " + path));
    }
  }
  if (Status written = WriteAll(log_.get(), line, path); !written) {
    // Part of the line may be there: the next change writes the list whole.
    log_.Reset();
    behind_ = true;
    return written;
  }
  written_ += line.size();
  const auto now = SteadyClock::now();
  if (!lastSync_ || now - *lastSync_ >= std::chrono::seconds(1)) {
    lastSync_ = now;
    if (::fdatasync(log_.get()) != 0) return Fail(ErrnoError("fdatasync " + path));
  }
  return Ok();
}

Status OwedList::rewrite() {
  std::string text;
  for (const std::string& path : state_.paths) text += output::EscapeForReport(path) + "\n";
  if (state_.since) text += sinceLine(*state_.since);
  log_.Reset();  // the file it holds is replaced
  if (Status stored = WriteStateFile(stateDir_, kOwedFileName, text); !stored) {
    behind_ = true;
    return stored;
  }
  behind_ = false;
  written_ += text.size();
  lines_ = state_.paths.size() + (state_.since ? 1 : 0);
  lastSync_ = SteadyClock::now();
  return Ok();
}

}  // namespace vs::scan
