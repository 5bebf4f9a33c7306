// The quarantine record: one line per file that the scanner moved into the
// quarantine, appended to $XDG_STATE_HOME/virusscan/quarantine.log (by
// default ~/.local/state/virusscan/quarantine.log), so that the user, who
// cannot list the quarantine folder, can see what was moved, when and why.
//
// A line holds six fields separated by tabs, each escaped with
// EscapeForReport (so no field holds a tab or a line feed):
//   time (local, ISO 8601), original path, signature name, size in bytes,
//   SHA-256 (hex), the name in the quarantine as the gate reported it.
// An unknown size or digest is "-". Each line is added with one write() to a
// descriptor opened with O_APPEND, so lines of two writers never mix and a
// full disk loses no line silently: the failure is reported.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs::quarantine {

struct QuarantineEntry {
  std::time_t time = 0;
  std::string originalPath;
  std::string signature;
  std::optional<std::uint64_t> size;  // absent when the file could not be read
  std::string sha256;                 // hex; empty when the file could not be read
  std::string quarantineName;

  bool operator==(const QuarantineEntry&) const = default;
};

// What the record keeps of a file's content.
struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

// Returns the size and SHA-256 of what the descriptor `fd` holds, read from
// its start whatever its offset. The worker's descriptor of the scanned file
// still reads after the move: a rename or link keeps the inode, and a copy
// across file systems unlinks an inode that the descriptor keeps alive.
Result<FileFacts> ReadFileFacts(int fd);

// Returns the record's path from the values of $XDG_STATE_HOME and $HOME
// (null when unset): $XDG_STATE_HOME/virusscan/quarantine.log when that is an
// absolute path, else $HOME/.local/state/virusscan/quarantine.log; empty when
// neither gives one.
std::string QuarantineRecordPath(const char* xdgStateHome, const char* home);

// Returns `t` in the record's time form (local time, ISO 8601 with its UTC
// offset, e.g. 2026-12-21T13:05:07+0100).
std::string RecordTime(std::time_t t);

// Returns the time that a field in the record's time form stands for.
Result<std::time_t> ParseRecordTime(std::string_view field);

// Returns the entry as one record line, its line feed included.
std::string RecordLine(const QuarantineEntry& entry);

// Returns the entry that a record line (with or without its line feed) holds.
Result<QuarantineEntry> ParseRecordLine(std::string_view line);

// Appends `line` to the file at `path` with one write, creating the file
// (mode 0600) and its missing parent folders (mode 0700) first.
Status AppendRecordLine(const std::string& path, std::string_view line);

// Records that `file`, open as `heldFd` since before the scan, was moved
// into the quarantine as `quarantineName` for `signature` (either may be
// empty when unknown), in the record named by the environment. A failure is
// also written to standard error, as one dated line.
Status RecordQuarantined(int heldFd, const std::string& file, const std::string& signature,
                         const std::string& quarantineName);

}  // namespace vs::quarantine
