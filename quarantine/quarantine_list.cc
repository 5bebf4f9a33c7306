/*
 * Turns the content of the quarantine and restore records into the text the lister prints.
 * DescribeRecord has ReadRecordState pair the two, formats the entries one by one through
 * DescribeEntry and sets the unreadable lines among them; the headline is built last, because its
 * counts are known only then. ListerCommand picks the command name for the restore hints and turns
 * to ShellQuote for a path that a shell might split or expand.
 */
#include "quarantine/quarantine_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "output/report_escape.h"
#include "output/utf8.h"

namespace vs::quarantine {
namespace {

std::string localTime(std::time_t t) { return FormatLocalTime(t, "%Y-%m-%d %H:%M:%S %z"); }

}  // namespace

std::string ShellQuote(std::string_view text) {
  // A name that prints as it is (EscapeForReport leaves it alone) goes in
  // single quotes. Any other, with a control byte, a C1 control (a CSI the
  // terminal would obey), a line separator or a byte that is not UTF-8 (a
  // terminal shows U+FFFD, and the copied line names another file), goes in
  // bash's $'...' with \xHH for those bytes: plain text that copies back.
  if (output::EscapeForReport(text) == text) {
    std::string out = "'";
    // Nothing is special inside single quotes, not even a backslash, so a quote has to close the
    // string, follow as \' and open it again: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const output::Utf8Unit unit = output::NextUtf8Unit(text, i);
    const std::string_view bytes = text.substr(i, unit.length);
    i += unit.length;
    // Within $'...' a bare quote would end the string and a backslash would start an escape, so
    // both get a backslash in front before the report escaping is asked.
    if (bytes == "\\" || bytes == "'") {
      out += '\\';
      out += bytes;
    } else if (unit.valid && output::EscapeForReport(bytes) == bytes) {
      out += bytes;
    } else {
      // One unit may span several bytes, and \xHH stands for one byte: U+009B gives two escapes,
      // for C2 and 9B. Bash reads at most two hex digits, so a digit that follows stays text.
      for (const char c : bytes) AppendHexEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out + "'";
}

std::string ListerCommand(const std::string& self, const char* searchPath) {
  if (self.empty()) return kListerName;  // no /proc: the name is the best guess
  struct stat mine {};
  if (::stat(self.c_str(), &mine) != 0) return kListerName;
  const std::string_view folders = searchPath == nullptr ? "" : searchPath;
  // The <= lets a trailing empty folder count: "/bin:" yields "/bin", then from = 5 equals the
  // size and yields "", which means the current folder. An unset PATH is searched as that one
  // empty folder.
  for (std::size_t from = 0; from <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', from), folders.size());
    const std::string_view folder = folders.substr(from, end - from);
    from = end + 1;
    const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + kListerName;
    struct stat found {};
    if (::stat(candidate.c_str(), &found) != 0 || ::access(candidate.c_str(), X_OK) != 0) continue;
    // Device and inode are compared, not paths, so a symbolic link in PATH that leads to this
    // program matches too.
    if (found.st_dev == mine.st_dev && found.st_ino == mine.st_ino) return kListerName;
    break;  // the name runs another lister
  }
  const bool plain = self.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
                     std::string::npos;
  return plain ? self : ShellQuote(self);
}

std::string DescribeEntry(const ListedEntry& listed, std::string_view lister) {
  const QuarantineEntry& entry = listed.entry;
  std::string out = "[" + std::to_string(listed.number) + "] " + localTime(entry.time) + "  " +
                    output::EscapeForReport(entry.signature) + "\n";
  out += "  file:     " + output::EscapeForReport(entry.originalPath) + "\n";
  // An empty file has a known size and shows "0 bytes"; only an absent size is "unknown".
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
    out += "  state:    in the quarantine; put it back with: " + std::string(lister) + " restore " +
           std::to_string(listed.number) + "\n";
  }
  return out + "\n";
}

std::string DescribeRecord(std::string_view record, const std::string& recordPath, std::string_view restores,
                           std::string_view lister) {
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
    out += DescribeEntry(listed, lister);
    if (listed.restored) ++restored;
  }
  for (; bad != state.unreadableRecord.end(); ++bad) unreadable(*bad, "record");
  for (const UnreadableLine& line : state.unreadableRestores) unreadable(line, "restore record");

  // Restored files stay in this count, while unreadable lines do not: "3 files quarantined, 1 of
  // them restored since".
  const std::size_t count = state.entries.size();
  std::string head = count == 0 ? "No file has been quarantined"
                                 : std::to_string(count) + (count == 1 ? " file" : " files") + " quarantined";
  if (restored > 0) head += ", " + std::to_string(restored) + " of them restored since";
  return head + " (record: " + output::EscapeForReport(recordPath) + ").\n" + (out.empty() ? "" : "\n") + out;
}

}  // namespace vs::quarantine
