// What `virusscan-quarantine` prints: the quarantine record in a form for
// people, with the command that puts each file back.
#pragma once

#include <string>
#include <string_view>

#include "quarantine/quarantine_record.h"
#include "quarantine/quarantine_restore.h"

namespace vs::quarantine {

// Returns the block that lists one entry (its number, time, signature, size,
// digest, the old path, the name in the quarantine and its state: still
// there, with the restore command, or restored, when and to where), ending
// in an empty line. Paths are shown escaped.
std::string DescribeEntry(const ListedEntry& listed);

// Returns the whole listing of `record`, the record file's content, read from
// `recordPath`, with the restores of `restores`, the restore record's
// content. A line of either that is not readable is shown as such, never
// dropped in silence.
std::string DescribeRecord(std::string_view record, const std::string& recordPath,
                           std::string_view restores = {});

}  // namespace vs::quarantine
