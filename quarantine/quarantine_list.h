// What `virusscan-quarantine` prints: the quarantine record in a form for
// people, with the exact command that puts each file back.
#pragma once

#include <string>
#include <string_view>

#include "quarantine/quarantine_record.h"
#include "quarantine/quarantine_restore.h"

namespace vs::quarantine {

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

// Returns the block that lists one entry (its number, time, signature, size,
// digest, the old path, the name in the quarantine and its state: still
// there, with the restore command, or restored, when and to where), ending
// in an empty line. Paths are shown escaped; the command uses the real bytes.
std::string DescribeEntry(const ListedEntry& listed);

// Returns the whole listing of `record`, the record file's content, read from
// `recordPath`, with the restores of `restores`, the restore record's
// content. A line of either that is not readable is shown as such, never
// dropped in silence.
std::string DescribeRecord(std::string_view record, const std::string& recordPath,
                           std::string_view restores = {});

}  // namespace vs::quarantine
