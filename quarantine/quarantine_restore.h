// Putting a quarantined file back, for `virusscan-quarantine restore N`
// (through the root gate, which gives a user back only their own file), and
// the record of what was put back.
//
// The quarantine record (quarantine_record.h) is the service's and keeps its
// six-field lines. Restores go to a file of their own beside it,
// quarantine-restored.log, one line per restore:
//   time of the restore (local, ISO 8601), the path written (escaped with
//   EscapeForReport), then the six fields of the record line it restored,
// all separated by tabs. A record entry counts as restored when a restore
// line carries its six fields. Lines are added as the service adds its own:
// one write() to a descriptor opened with O_APPEND.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gate/client/gate_client.h"
#include "quarantine/quarantine_record.h"

namespace vs::quarantine {

// One restore: when, where to, and the record entry it put back.
struct Restore {
  std::time_t time = 0;
  std::string restoredTo;
  QuarantineEntry entry;

  bool operator==(const Restore&) const = default;
};

// Returns the path of the restore record kept beside the quarantine record
// at `recordPath`.
std::string RestoreRecordPath(const std::string& recordPath);

// Returns the restore as one restore record line, its line feed included.
std::string RestoreLine(const Restore& restore);

// Returns the restore that a restore record line (with or without its line
// feed) holds.
Result<Restore> ParseRestoreLine(std::string_view line);

// One numbered entry of the quarantine record, as the listing shows it.
struct ListedEntry {
  std::size_t number = 0;            // 1, 2, ... over the readable lines, in record order
  std::size_t line = 0;              // its line in the record file, from 1
  QuarantineEntry entry;
  std::optional<Restore> restored;   // the first restore of this entry, if any
};

// A line of either file that is not readable, with the reason.
struct UnreadableLine {
  std::size_t line = 0;
  std::string text;
  std::string reason;
};

// The quarantine record with its restores applied.
struct RecordState {
  std::vector<ListedEntry> entries;
  std::vector<UnreadableLine> unreadableRecord;
  std::vector<UnreadableLine> unreadableRestores;
};

// Returns the entries of `record` (the quarantine record's content),
// numbered, each with its restore from `restores` (the restore record's
// content). Unreadable lines of both are returned too, never dropped.
RecordState ReadRecordState(std::string_view record, std::string_view restores);

// What a restore came to.
struct RestoreOutcome {
  bool restored = false;  // the file is back at its destination, and gone from the quarantine
  std::string problem;    // why not; or, when restored, what is amiss (another content than recorded)
};

// Gives the quarantined copy of `entry` back as `to`, a new file of the
// caller's (an existing file or link there is never replaced), through the
// gate's restore ("sudo -n GATE restore NAME TO"): no password is needed,
// and the gate gives back only the caller's own file. Then checks the
// restored content's size and SHA-256 against the record.
RestoreOutcome RestoreEntry(const QuarantineEntry& entry, const std::string& to,
                            const gate_client::GateCommand& gate);

}  // namespace vs::quarantine
