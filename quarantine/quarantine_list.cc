#include "quarantine/quarantine_list.h"

#include "base/text.h"
#include "output/report_escape.h"
#include "output/utf8.h"

namespace vs::quarantine {
namespace {

std::string localTime(std::time_t t) { return FormatLocalTime(t, "%Y-%m-%d %H:%M:%S %z"); }

}  // namespace

std::string DescribeEntry(const ListedEntry& listed) {
  const QuarantineEntry& entry = listed.entry;
  std::string out = "[" + std::to_string(listed.number) + "] " + localTime(entry.time) + "  " +
                    output::EscapeForReport(entry.signature) + "\n";
  out += "  file:     " + output::EscapeForReport(entry.originalPath) + "\n";
  out += "  size:     " + (entry.size ? std::to_string(*entry.size) + " bytes" : "unknown") + "\n";
  out += "  sha256:   " + (entry.sha256.empty() ? std::string("unknown") : entry.sha256) + "\n";
  if (listed.restored) {
    if (!entry.quarantineName.empty()) out += "  was:      " + output::EscapeForReport(entry.quarantineName) + "\n";
    out += "  state:    restored " + localTime(listed.restored->time) + " to " +
           output::EscapeForReport(listed.restored->restoredTo) + "\n";
  } else if (entry.quarantineName.empty()) {
    out += "  now:      in the quarantine, under a name the scanner did not tell\n";
  } else {
    out += "  now:      " + output::EscapeForReport(entry.quarantineName) + "\n";
    out += "  state:    in the quarantine; put it back with: virusscan-quarantine restore " +
           std::to_string(listed.number) + "\n";
  }
  return out + "\n";
}

std::string DescribeRecord(std::string_view record, const std::string& recordPath, std::string_view restores) {
  const RecordState state = ReadRecordState(record, restores);
  std::string out;
  std::size_t restored = 0;
  auto unreadable = [&out](const UnreadableLine& bad, const char* file) {
    out += "line " + std::to_string(bad.line) + " of the " + file + " is not readable (" + bad.reason +
           "): " + output::EscapeForReport(bad.text) + "\n\n";
  };
  // Each unreadable record line is shown where it stands among the entries.
  auto bad = state.unreadableRecord.begin();
  for (const ListedEntry& listed : state.entries) {
    for (; bad != state.unreadableRecord.end() && bad->line < listed.line; ++bad) unreadable(*bad, "record");
    out += DescribeEntry(listed);
    if (listed.restored) ++restored;
  }
  for (; bad != state.unreadableRecord.end(); ++bad) unreadable(*bad, "record");
  for (const UnreadableLine& line : state.unreadableRestores) unreadable(line, "restore record");

  const std::size_t count = state.entries.size();
  std::string head = count == 0 ? "No file has been quarantined"
                                 : std::to_string(count) + (count == 1 ? " file" : " files") + " quarantined";
  if (restored > 0) head += ", " + std::to_string(restored) + " of them restored since";
  return head + " (record: " + output::EscapeForReport(recordPath) + ").\n" + (out.empty() ? "" : "\n") + out;
}

}  // namespace vs::quarantine
