// What `virusscan-quarantine` prints: the quarantine record in a form for
// people, with the command that puts each file back.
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

// The lister's name when it is found through PATH.
inline constexpr char kListerName[] = "virusscan-quarantine";

// Returns how the listing names the running lister, whose absolute path is
// `self`, in its restore hints: kListerName when the first kListerName found
// through `searchPath` (a PATH value, null when unset) is that same file,
// else `self` (quoted for the shell when it needs it), so that a lister run
// from a build folder names a command that works from any folder.
std::string ListerCommand(const std::string& self, const char* searchPath);

// Returns the block that lists one entry (its number, time, signature, size,
// digest, the old path, the name in the quarantine and its state: still
// there, with the restore command and the lister's own (`lister restore N`),
// or restored, when and to where), ending in an empty line. Paths are shown
// escaped.
std::string DescribeEntry(const ListedEntry& listed, std::string_view lister = kListerName);

// Returns the whole listing of `record`, the record file's content, read from
// `recordPath`, with the restores of `restores`, the restore record's
// content, naming the lister as `lister`. A line of either that is not
// readable is shown as such, never dropped in silence.
std::string DescribeRecord(std::string_view record, const std::string& recordPath,
                           std::string_view restores = {}, std::string_view lister = kListerName);

}  // namespace vs::quarantine
