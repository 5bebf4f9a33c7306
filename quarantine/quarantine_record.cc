/*
 * Turns quarantine entries into lines of text and back, and appends such lines to a log in the
 * user's state folder. RecordQuarantined ties the steps together: it takes size and digest from
 * the open descriptor, finds the log's path from the environment, formats the entry and appends
 * it. RecordLine and ParseRecordLine mirror each other, so a change to the fields or their order
 * must be made in both.
 */
#include "quarantine/quarantine_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/private_folder.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "output/dated_line.h"
#include "output/report_escape.h"
#include "output/report_unescape.h"
#include "quarantine/sha256.h"

namespace vs::quarantine {
namespace {

// Used both to write and to parse times, so the two can't drift apart. The offset (%z) keeps a
// stamp exact after the user changes time zone.
constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%S%z";
constexpr std::size_t kFields = 6;

// Returns one field more than there are tabs, so an empty line gives one empty field. The fields
// are views into the text of `line` and must not outlive it.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

}  // namespace

// Reads with pread at its own position, which leaves the descriptor's offset as it was. The size
// is the sum of the bytes hashed, so size and digest describe the same reading.
Result<FileFacts> ReadFileFacts(int fd) {
  Sha256 digest;
  FileFacts facts;
  std::vector<char> buf(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf.data(), buf.size(), at); });
    if (n < 0) return Fail(ErrnoError("read the quarantined file"));
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
    facts.size += static_cast<std::uint64_t>(n);
  }
  facts.sha256 = digest.HexDigest();
  return facts;
}

std::string QuarantineRecordPath(const char* xdgStateHome, const char* home) {
  const std::string dir = StateDir(xdgStateHome, home);
  // An empty folder stays empty; adding the name to it would give a path in the root folder.
  return dir.empty() ? dir : dir + "/quarantine.log";
}

std::string RecordTime(std::time_t t) { return FormatLocalTime(t, kTimeFormat); }

Result<std::time_t> ParseRecordTime(std::string_view field) {
  std::tm tm{};
  // strptime needs text that ends in a null byte, which a string_view does not promise.
  const std::string stamp(field);
  const char* end = ::strptime(stamp.c_str(), kTimeFormat, &tm);
  if (end == nullptr || *end != '\0') return Fail(TextError("bad time \"" + stamp + "\""));
  // The offset is saved first because timegm may overwrite it. For 13:05:07+0100, timegm reads
  // 13:05:07 as UTC, and taking off 3600 seconds gives the true 12:05:07 UTC.
  const long offset = tm.tm_gmtoff;
  return ::timegm(&tm) - offset;
}

std::string RecordLine(const QuarantineEntry& entry) {
  std::string line = RecordTime(entry.time);
  for (const std::string* field : {&entry.originalPath, &entry.signature}) {
    line += '\t';
    line += output::EscapeForReport(*field);
  }
  line += '\t';
  line += entry.size ? std::to_string(*entry.size) : "-";
  line += '\t';
  line += entry.sha256.empty() ? "-" : entry.sha256;
  line += '\t';
  line += output::EscapeForReport(entry.quarantineName);
  line += '\n';
  return line;
}

Result<QuarantineEntry> ParseRecordLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::vector<std::string_view> fields = splitTabs(line);
  if (fields.size() != kFields) return Fail(TextError("not a quarantine record line"));
  QuarantineEntry entry;
  const Result<std::time_t> time = ParseRecordTime(fields[0]);
  if (!time) return Fail(time.error());
  entry.time = *time;
  entry.originalPath = output::UnescapeReport(fields[1]);
  entry.signature = output::UnescapeReport(fields[2]);
  if (fields[3] != "-") {
    std::uint64_t size = 0;
    const auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
    // The number must fill the field: "12x" stops at the x, an empty field has no digits, and a
    // value beyond 64 bits sets ec.
    if (ec != std::errc() || ptr != fields[3].data() + fields[3].size()) {
      return Fail(TextError("bad size \"" + std::string(fields[3]) + "\""));
    }
    entry.size = size;
  }
  if (fields[4] != "-") entry.sha256 = std::string(fields[4]);
  entry.quarantineName = output::UnescapeReport(fields[5]);
  return entry;
}

Status AppendRecordLine(const std::string& path, std::string_view line) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A missing folder is made as the user's private state.
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    if (Status made = MakePrivateFolder(parent.string()); !made) return made;
  }
  // O_APPEND makes the kernel place each write at the current end of the file, even when another
  // process has just added a line.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return Fail(ErrnoError("open " + path));
  // One write, so that lines appended by two processes at once never mix.
  const ssize_t n = RetryOnEintr([&] { return ::write(fd.get(), line.data(), line.size()); });
  if (n < 0) return Fail(ErrnoError("write " + path));
  // Closed before the length check so that the result is at hand for both cases; a short write is
  // reported ahead of a failed close.
  const bool closed = fd.Close() == 0;
  // A short write leaves a cut line; say so rather than pretend it landed.
  if (static_cast<std::size_t>(n) != line.size()) {
    return Fail(TextError("write " + path + ": only " + std::to_string(n) + " of " +
                          std::to_string(line.size()) + " bytes written (disk full?)"));
  }
  // Some file systems report a failed write only at close.
  if (!closed) return Fail(ErrnoError("close " + path));
  return Ok();
}

Status RecordQuarantined(int heldFd, const std::string& file, const std::string& signature,
                         const std::string& quarantineName) {
  QuarantineEntry entry;
  entry.time = std::time(nullptr);
  entry.originalPath = file;
  entry.signature = signature;
  entry.quarantineName = quarantineName;
  // Unreadable content does not stop the record: size and digest stay unset and are written as
  // "-".
  if (const Result<FileFacts> facts = ReadFileFacts(heldFd)) {
    entry.size = facts->size;
    entry.sha256 = facts->sha256;
  }
  const std::string path = QuarantineRecordPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  // With no usable path this becomes an ordinary failure, so it is printed and returned below like
  // a failed append.
  Status written = path.empty() ? Status(Fail(TextError("neither $XDG_STATE_HOME nor $HOME is set")))
                                : AppendRecordLine(path, RecordLine(entry));
  if (!written) {
    output::PrintDatedLine("the quarantine record misses " + output::EscapeForReport(file) + ": " +
                    written.error().message());
  }
  return written;
}

}  // namespace vs::quarantine
