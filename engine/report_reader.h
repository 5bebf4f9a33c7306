// Reads what the scanner prints and finds its summary: whether a summary
// header appeared, the infected-file count that follows the last header (the
// real summary is always printed last, so a file name holding a forged header
// or count cannot decide it), and whether the scanner said it moved the file.
// The output is read to its end: closing the pipe early would kill the
// scanner by SIGPIPE in the middle of a move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vs::engine {

// Largest single read from the scanner's pipe.
inline constexpr std::size_t kReadChunk = 1024;

// What the output of one scan says.
struct Report {
  bool summary = false;      // a summary header appeared
  bool countFound = false;   // a count line followed the last header
  std::int64_t infected = 0; // that count; 0 when absent or beyond 64 bits
  bool moved = false;        // a line says the scanned file was moved

  bool operator==(const Report&) const = default;
};

// Calls `fn` for each line of `output` that the scanner printed about `file`:
// a line that starts with "FILE: " or, for a link or relative name, with
// "FILE (real path: '...'): ". `fn` gets the rest after that prefix (up to
// the end of `output`) and returns true to stop.
void ForEachLineAbout(std::string_view output, const std::string& file,
                      const std::function<bool(std::string_view rest)>& fn);

// Returns what `output`, the whole output of a scan of `file`, says.
Report ParseReport(std::string_view output, const std::string& file);

// Collects a scan's output read by read; the verdict is taken from all of it
// (a header or count cut by a read boundary is still found).
// Thread safety: confined to one thread.
class ReportReader {
 public:
  explicit ReportReader(std::string file) : file_(std::move(file)) {}

  // Reads at most kReadChunk bytes from `fd` (retrying on EINTR). Returns
  // false at the end of the output or on a read error.
  bool ReadOnce(int fd);

  // Returns what the output read so far says.
  Report Finish() const { return ParseReport(output_, file_); }
  const std::string& output() const { return output_; }

 private:
  std::string file_;
  std::string output_;  // the output so far, or its last part when very long
};

// Reads `fd` to its end (without closing it) and returns what the output
// about `file` says; with `output`, also hands over the output read (its last
// part when very long).
Report ReadReport(int fd, const std::string& file, std::string* output = nullptr);

}  // namespace vs::engine
