#include "engine/report_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/unique_fd.h"
#include "regex/regex.h"

namespace vs::engine {

namespace {

// `\s` covers space, tab, line feed, form feed and carriage return, so both
// patterns match across line ends.
const regex::Regexp& summaryPattern() {
  static const regex::RegexpPtr re = regex::Comp(R"((?i)-+\s*scan\s+summ?[ae]ry\s*-+)");
  return *re;
}

const regex::Regexp& countPattern() {
  static const regex::RegexpPtr re = regex::Comp(R"((?i)infected\s+files:?\s*([0-9]+))");
  return *re;
}

// A runaway scanner could print without end. The summary is short and comes
// last, so only the newest part of a long output is kept.
constexpr std::size_t kKeepBytes = 1 << 20;

// Returns whether a line about `file` says it was moved. A failed move
// prints no such line.
bool saysMoved(std::string_view output, const std::string& file) {
  bool moved = false;
  ForEachLineAbout(output, file, [&](std::string_view rest) { return moved = rest.starts_with("moved to '"); });
  return moved;
}

}  // namespace

void ForEachLineAbout(std::string_view output, const std::string& file,
                      const std::function<bool(std::string_view rest)>& fn) {
  if (file.empty()) return;
  for (std::size_t at = output.find(file); at != std::string_view::npos;
       at = output.find(file, at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    std::string_view rest = output.substr(at + file.size());
    // A link's line names its target first: "FILE (real path: '...'): ...".
    static constexpr std::string_view kRealPath = " (real path: '";
    if (rest.starts_with(kRealPath)) {
      const std::size_t close = rest.find("'):");
      if (close == std::string_view::npos) continue;
      rest.remove_prefix(close + 2);
    }
    if (!rest.starts_with(": ")) continue;
    rest.remove_prefix(2);
    if (fn(rest)) return;
  }
}

Report ParseReport(std::string_view output, const std::string& file) {
  Report report;
  std::optional<std::size_t> afterLastHeader;
  regex::engine::ForEachMatch(summaryPattern().RE(), output, [&](std::size_t, std::size_t end) {
    afterLastHeader = end;
    return true;
  });
  report.moved = saysMoved(output, file);
  if (!afterLastHeader) return report;
  report.summary = true;
  // The first count after the last header; the walk ends at the first match
  // because the callback returns absent.
  (void)countPattern().RepFunc(
      output.substr(*afterLastHeader),
      [&](regex::GroupData& data) -> regex::MaybeBytes {
        const regex::MaybeBytes digits = data(1);
        report.countFound = true;
        std::int64_t n = 0;
        if (digits) {
          const char* end = digits->data() + digits->size();
          const auto [ptr, ec] = std::from_chars(digits->data(), end, n);
          if (ec != std::errc() || ptr != end) n = 0;  // beyond 64 bits counts as 0
        }
        report.infected = std::max(report.infected, n);
        return std::nullopt;
      },
      {true});
  return report;
}

bool ReportReader::ReadOnce(int fd) {
  char buf[kReadChunk];
  const ssize_t got = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
  if (got <= 0) return false;
  output_.append(buf, static_cast<std::size_t>(got));
  if (output_.size() > 2 * kKeepBytes) output_.erase(0, output_.size() - kKeepBytes);
  return true;
}

Report ReadReport(int fd, const std::string& file, std::string* output) {
  ReportReader reader(file);
  while (reader.ReadOnce(fd)) {
  }
  if (output != nullptr) *output = reader.output();
  return reader.Finish();
}

}  // namespace vs::engine
