// What `virusscan-quarantine` prints: the quarantine record in a form for
// people, with the exact command that puts each file back.
#pragma once

#include <string>
#include <string_view>

#include "daemon/quarantine_record.h"

namespace vs::daemon {

// Returns `text` quoted for a POSIX shell: in single quotes when it prints as
// it is, else in bash's $'...' form with \xHH escapes for every control
// byte, C1 control, line separator and byte that is not UTF-8, so that the
// printed command is plain text that copies back to the same bytes.
std::string ShellQuote(std::string_view text);

// Returns the command that restores `entry`: the quarantined copy
// is written back through the user's own redirection (so the file is theirs
// again, and an existing file at the old path is never overwritten), then the
// copy in the quarantine is removed.
std::string RestoreCommand(const QuarantineEntry& entry);

// Returns the block that lists one entry (time, signature, size, digest, the
// old path and the name in the quarantine, and the restore command), ending
// in an empty line. Paths are shown escaped; the command uses the real bytes.
std::string DescribeEntry(const QuarantineEntry& entry);

// Returns the whole listing of `record`, the record file's content, read from
// `recordPath`. A line that is not a record line is shown as such, never
// dropped in silence.
std::string DescribeRecord(std::string_view record, const std::string& recordPath);

}  // namespace vs::daemon
