// The blocks the service prints on standard output, one per scanned file: the
// verdict of a judged file and the note for a scan the scanner stopped
// inside. Every block starts with an empty line and names the file on a line
// "File/Dir: " + the path in the escaped form of report_escape.h + a space,
// so a file name cannot add or forge lines. Reading the scanner's own output
// is the engine's job (engine/report_reader.h).
#pragma once

#include <cstdint>
#include <string>

namespace vs::output {

// Returns the block for a judged `file`: the file line, then
// "  Infected files: " with `infected`.
std::string ReportText(const std::string& file, std::int64_t infected);

// Returns the block for a `file` the scanner stopped inside: the file line,
// then "  Not scanned completely: " with `why`.
std::string IncompleteText(const std::string& file, const std::string& why);

}  // namespace vs::output
