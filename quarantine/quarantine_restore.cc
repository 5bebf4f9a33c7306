/*
 * Works out which quarantined files have been restored, and restores one through the gate.
 * ReadRecordState joins two logs, the quarantine record and the restore record, by comparing whole
 * entries, and keeps unreadable lines aside with their numbers. RestoreEntry checks the recorded
 * name, asks the gate for the file and compares what came back with the recorded size and digest.
 * It writes no log itself; RestoreLine gives the line for that.
 */
#include "quarantine/quarantine_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "gate/protocol/gate_protocol.h"
#include "output/report_escape.h"
#include "output/report_unescape.h"

namespace vs::quarantine {
namespace {

constexpr char kRestoreRecordName[] = "quarantine-restored.log";

// Splits `text` into its lines, numbered from 1; empty lines are skipped.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  // The number also goes up for empty lines, so it matches the line in the file: "a\n\nb" gives 1
  // for a and 3 for b. A last line without a line feed is passed on too.
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty()) fn(number, line);
  }
}

}  // namespace

// The restore record lies in the same folder as the quarantine record, so one path is enough to
// find both.
std::string RestoreRecordPath(const std::string& recordPath) {
  return (std::filesystem::path(recordPath).parent_path() / kRestoreRecordName).string();
}

// Puts time and target in front of a full record line, which brings its own line feed.
std::string RestoreLine(const Restore& restore) {
  return RecordTime(restore.time) + '\t' + output::EscapeForReport(restore.restoredTo) + '\t' +
         RecordLine(restore.entry);
}

Result<Restore> ParseRestoreLine(std::string_view line) {
  const std::size_t first = line.find('\t');
  // When there is no first tab the search stops here; npos + 1 would wrap to 0 and start again at
  // the beginning.
  const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  if (second == std::string_view::npos) return Fail(TextError("not a restore record line"));
  Restore restore;
  const Result<std::time_t> time = ParseRecordTime(line.substr(0, first));
  if (!time) return Fail(time.error());
  restore.time = *time;
  restore.restoredTo = output::UnescapeReport(line.substr(first + 1, second - first - 1));
  // Everything after the second tab, further tabs included, is the original record line, so its
  // own parser does the rest.
  Result<QuarantineEntry> entry = ParseRecordLine(line.substr(second + 1));
  if (!entry) return Fail(entry.error());
  restore.entry = std::move(*entry);
  return restore;
}

RecordState ReadRecordState(std::string_view record, std::string_view restores) {
  RecordState state;
  std::vector<Restore> done;
  // The restores are read first, because each entry of the record is then looked up among them.
  forEachLine(restores, [&](std::size_t number, std::string_view line) {
    if (Result<Restore> restore = ParseRestoreLine(line)) {
      done.push_back(std::move(*restore));
    } else {
      state.unreadableRestores.push_back({number, std::string(line), restore.error().message()});
    }
  });
  forEachLine(record, [&](std::size_t number, std::string_view line) {
    Result<QuarantineEntry> entry = ParseRecordLine(line);
    if (!entry) {
      state.unreadableRecord.push_back({number, std::string(line), entry.error().message()});
      return;
    }
    ListedEntry listed{
        .number = state.entries.size() + 1, .line = number, .entry = std::move(*entry), .restored = {}};
    for (const Restore& restore : done) {
      // Compares every field, so two files that share a path or a name are still told apart. The
      // earliest matching restore is the one shown.
      if (restore.entry == listed.entry) {
        listed.restored = restore;
        break;
      }
    }
    state.entries.push_back(std::move(listed));
  });
  return state;
}

// The outcome's two parts are independent: `restored` with a `problem` means that the file was
// given back but failed the check, and a problem alone that nothing was restored.
RestoreOutcome RestoreEntry(const QuarantineEntry& entry, const std::string& to,
                            const gate_client::GateCommand& gate) {
  RestoreOutcome outcome;
  const std::string prefix = std::string(gate::kQuarantineDir) + "/";
  const bool inside = entry.quarantineName.starts_with(prefix);
  // Position 0 is used when the prefix is missing, since substr throws if the name is shorter than
  // the position.
  const std::string_view name = std::string_view(entry.quarantineName).substr(inside ? prefix.size() : 0);
  // What follows the prefix must be a single name: an empty rest or one with a slash, such as a/b,
  // is refused before the gate is asked.
  if (!inside || name.empty() || name.find('/') != std::string_view::npos) {
    outcome.problem = entry.quarantineName.empty()
                          ? "the record does not say under which name the file is in the quarantine"
                          : output::EscapeForReport(entry.quarantineName) + " is not a name in " + prefix;
    return outcome;
  }
  const Result<std::string> back = gate_client::RestoreThroughGate(gate, std::string(name), to);
  if (!back) {
    outcome.problem = back.error().message();
    return outcome;
  }
  // Set before the check, because the file is already out at `to` whatever the check finds.
  outcome.restored = true;
  // Read back as the user, who owns the new file: a record line that named
  // another file of the user's gave back that one.
  const UniqueFd fd(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // A failed open is turned into a failed result, so it shares the message for a failed read. A
  // size or digest that the record lacks is left out of the comparison that follows.
  const Result<FileFacts> facts = fd.valid() ? ReadFileFacts(fd.get()) : Result<FileFacts>(Fail(ErrnoError("open")));
  if (!facts) {
    outcome.problem = "cannot read " + output::EscapeForReport(to) + " back to check it";
  } else if ((entry.size && *entry.size != facts->size) || (!entry.sha256.empty() && entry.sha256 != facts->sha256)) {
    outcome.problem = "it holds another file than the record says (" + std::to_string(facts->size) +
                      " bytes, sha256 " + facts->sha256 + ")";
  }
  return outcome;
}

}  // namespace vs::quarantine
