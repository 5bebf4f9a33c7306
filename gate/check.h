// The looking pass: the scanner, at a lowered priority, judges the content
// of a file that the gate opened as the caller. The content reaches it on
// standard input, so it scans exactly what was opened: no name is ever
// looked up again, as root or otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vs::gate {

// The scanner's file size limit is 100 MiB: a file past it is not scanned,
// and with the limit alert on it is reported as such. Feeding a little more
// than the limit gives that report without copying a huge file whole into
// the scanner's temporary folder.
inline constexpr std::uint64_t kFeedLimit = (100ULL + 1) << 20;

// Returns the scanner's command: nice -n 15 clamscan -r --alert-exceeds-max=yes
// --exclude-dir=QUARANTINE --follow-dir-symlinks=0 --follow-file-symlinks=0 -
// ("-": standard input).
std::vector<std::string> CheckCommand(const std::string& quarantineDir);

// How the scanner ended.
struct ScannerEnd {
  bool signaled = false;
  int value = 0;  // the exit status, or the signal number
};

// Runs `argv` (found in PATH) with standard output and error inherited and
// the first kFeedLimit bytes of `fd`, read from its start, on its standard
// input. SIGTERM and SIGINT that reach the gate meanwhile are passed on to
// the scanner. Fails when the scanner cannot be started.
Result<ScannerEnd> RunScanner(const std::vector<std::string>& argv, int fd);

}  // namespace vs::gate
