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
#include "base/write_all.h"
#include "output/report_escape.h"
#include "output/report_unescape.h"
#include "process/process.h"
#include "quarantine/sha256.h"

namespace vs::quarantine {
namespace {

constexpr char kRestoreRecordName[] = "quarantine-restored.log";

// The new file at the restore's destination; removed again unless kept. It
// is removed only while the path still names the file this process made, so
// a file that the user put there meanwhile is never touched.
// Thread safety: confined to one thread.
class NewFile {
 public:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~NewFile() {
    if (!fd_.valid()) return;
    struct stat made {};
    struct stat now {};
    if (!kept_ && ::fstat(fd_.get(), &made) == 0 && ::lstat(path_.c_str(), &now) == 0 &&
        made.st_dev == now.st_dev && made.st_ino == now.st_ino) {
      (void)::unlink(path_.c_str());  // best effort: the failure is reported already
    }
    // fd_ closes here: a failed close of a file being removed loses nothing.
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  // Closes the file and keeps it; fails when the close reports a lost write.
  Status Keep() {
    kept_ = true;
    if (fd_.Close() != 0) return Fail(ErrnoError("close " + output::EscapeForReport(path_)));
    return Ok();
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Returns "sudo CMD -- NAME: STATUS: WHAT IT SAID" for a failed sudo run.
Error sudoError(const std::string& what, const Result<process::ExitStatus>& run, std::string said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  std::string text = what + ": " + process::FailureText(run);
  if (!said.empty()) text += ": " + output::EscapeForReport(said);
  return TextError(text);
}

// Splits `text` into its lines, numbered from 1; empty lines are skipped.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty()) fn(number, line);
  }
}

}  // namespace

std::string RestoreRecordPath(const std::string& recordPath) {
  return (std::filesystem::path(recordPath).parent_path() / kRestoreRecordName).string();
}

std::string RestoreLine(const Restore& restore) {
  return RecordTime(restore.time) + '\t' + output::EscapeForReport(restore.restoredTo) + '\t' +
         RecordLine(restore.entry);
}

Result<Restore> ParseRestoreLine(std::string_view line) {
  const std::size_t first = line.find('\t');
  const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  if (second == std::string_view::npos) return Fail(TextError("not a restore record line"));
  Restore restore;
  const Result<std::time_t> time = ParseRecordTime(line.substr(0, first));
  if (!time) return Fail(time.error());
  restore.time = *time;
  restore.restoredTo = output::UnescapeReport(line.substr(first + 1, second - first - 1));
  Result<QuarantineEntry> entry = ParseRecordLine(line.substr(second + 1));
  if (!entry) return Fail(entry.error());
  restore.entry = std::move(*entry);
  return restore;
}

RecordState ReadRecordState(std::string_view record, std::string_view restores) {
  RecordState state;
  std::vector<Restore> done;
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
      if (restore.entry == listed.entry) {
        listed.restored = restore;
        break;
      }
    }
    state.entries.push_back(std::move(listed));
  });
  return state;
}

Status CopyBack(const QuarantineEntry& entry, const std::string& to, const std::string& sudo) {
  if (entry.quarantineName.empty()) {
    return Fail(TextError("the record does not say under which name the file is in the quarantine"));
  }
  // O_EXCL with O_NOFOLLOW: neither a file nor a link that took the name
  // meanwhile is followed or replaced. 0666 less the umask, as a shell's
  // redirection would create it.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Fail(ErrnoError("create " + output::EscapeForReport(to)));
  NewFile out(to, fd);

  const std::string what = "sudo cat -- " + output::EscapeForReport(entry.quarantineName);
  Result<process::Child> child =
      process::Start({sudo, "cat", "--", entry.quarantineName}, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return Fail(child.error());
  Sha256 digest;
  std::uint64_t size = 0;
  std::optional<Error> writeError;
  const process::Output said =
      process::ReadOutputs(child->stdoutFd(), child->stderrFd(), 4096, [&](std::string_view piece) {
        if (writeError) return;  // keep reading, so that cat is not stopped by a full pipe
        if (Status written = WriteAll(out.fd(), piece, output::EscapeForReport(to)); !written) writeError = written.error();
        digest.Update(piece);
        size += piece.size();
      });
  const Result<process::ExitStatus> run = child->Wait();
  if (!run || !run->success()) return Fail(sudoError(what, run, said.err));
  if (writeError) return Fail(*writeError);

  const std::string sha256 = digest.HexDigest();
  if ((entry.size && *entry.size != size) || (!entry.sha256.empty() && entry.sha256 != sha256)) {
    return Fail(TextError(output::EscapeForReport(entry.quarantineName) + " holds another file than the record says (" +
                          std::to_string(size) + " bytes, sha256 " + sha256 + ")"));
  }
  return out.Keep();
}

Status RemoveCopy(const QuarantineEntry& entry, const std::string& sudo) {
  const std::string what = "sudo rm -- " + output::EscapeForReport(entry.quarantineName);
  Result<process::Child> child = process::Start({sudo, "rm", "--", entry.quarantineName}, {.pipeStderr = true});
  if (!child) return Fail(child.error());
  const process::Output said = process::ReadOutputs(-1, child->stderrFd());
  const Result<process::ExitStatus> run = child->Wait();
  if (!run || !run->success()) return Fail(sudoError(what, run, said.err));
  return Ok();
}

}  // namespace vs::quarantine
