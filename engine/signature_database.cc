/*
 * Reads a signature folder's state from file metadata and from the headers of the daily files.
 * NewestDatabaseTime and DatabaseStamp share one folder walk, so both count the same files, while
 * FolderDailyVersion opens three fixed names itself. DatabaseNote touches no file: it turns a time
 * such as NewestDatabaseTime returns into a message. Nothing is cached, so each call sees the
 * folder as it is then.
 */
#include "engine/signature_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace vs::engine {
namespace {

// The file kinds that hold signatures; allow-lists and settings do not count.
constexpr std::array<std::string_view, 24> kDatabaseExtensions = {
    ".cvd", ".cld", ".cud", ".ndb", ".ndu", ".hdb", ".hdu", ".hsb",
    ".hsu", ".mdb", ".mdu", ".msb", ".msu", ".ldb", ".ldu", ".cdb",
    ".idb", ".pdb", ".gdb", ".wdb", ".ftm", ".crb", ".yar", ".yara"};

constexpr char kUpdateCommand[] = "sudo freshclam";

// Calls `fn` with the path and status of every regular signature file in
// `dir`; returns false when the folder could not be read to its end.
template <class Fn>
bool forEachDatabaseFile(const std::string& dir, Fn fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    // The match is exact and case-sensitive, on the last extension only: "main.cvd" counts,
    // "main.CVD" and "main.cvd.tmp" do not.
    if (std::find(kDatabaseExtensions.begin(), kDatabaseExtensions.end(), ext) ==
        kDatabaseExtensions.end()) {
      continue;
    }
    struct stat st {};
    // stat follows links, so a link to a regular file counts. A file that vanished since it was
    // listed is skipped and does not make the walk fail.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fn(it->path(), st);
  }
  return !ec;
}

}  // namespace

std::optional<std::time_t> NewestDatabaseTime(const std::string& dir) {
  std::optional<std::time_t> newest;
  (void)forEachDatabaseFile(dir, [&](const std::filesystem::path&, const struct stat& st) {
    if (!newest || st.st_mtime > *newest) newest = st.st_mtime;
  });
  // The walk's result is ignored, so a folder that fails midway still yields the newest time seen
  // up to then.
  return newest;
}

std::uint64_t DatabaseStamp(const std::string& dir) {
  // FNV-1a over every file's name, size and nanosecond mtime, in name order
  // (the folder's own order may change without a change of content).
  std::vector<std::string> rows;
  const bool read = forEachDatabaseFile(dir, [&](const std::filesystem::path& path, const struct stat& st) {
    // A file name cannot contain a zero byte, so the separators keep name "a1" with size 2 apart
    // from name "a" with size 12.
    rows.push_back(path.filename().string() + '\0' + std::to_string(st.st_size) + '\0' +
                   std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec));
  });
  if (!read) return 0;
  std::sort(rows.begin(), rows.end());
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::string& row : rows) {
    for (const char c : row + '\n') {
      // Without the cast, a name byte above 127 could be sign-extended and flip the upper bits of
      // the hash too.
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  }
  // 0 is kept for an unreadable folder, so a real hash of 0 becomes 1. A readable folder without
  // signatures gives the starting value.
  return hash == 0 ? 1 : hash;
}

Result<std::optional<clamd::DailyVersion>> FolderDailyVersion(const std::string& dir) {
  std::error_code ec;
  // Opened only for its error: in a missing folder all three opens below would give ENOENT and
  // pass for "no daily file".
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(ErrnoError(ec.value(), "read the signature folder " + dir));
  std::optional<clamd::DailyVersion> best;
  for (const char* name : {"daily.cvd", "daily.cld", "daily.cud"}) {
    const std::string path = dir + "/" + name;
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError("open " + path));
    }
    // The header is the first 512 bytes, padded with spaces.
    char header[512];
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd.get(), header, sizeof header, 0); });
    if (n < 0) return Fail(ErrnoError("read " + path));
    Result<clamd::DailyVersion> version =
        clamd::ParseDatabaseHeader(std::string_view(header, static_cast<std::size_t>(n)));
    if (!version) return Fail(TextError(path + ": " + version.error().message()));
    // On equal numbers the earlier name in the list wins.
    if (!best || version->number > best->number) best = *version;
  }
  return best;
}

std::optional<std::string> DatabaseNote(std::optional<std::time_t> newest, std::time_t now,
                                        std::string_view dir) {
  const std::string where(dir);
  if (!newest) {
    return "no ClamAV signature database in " + where +
           ": every scan fails until there is one; get it with: " + kUpdateCommand;
  }
  constexpr std::time_t kDay = 24 * 60 * 60;
  // Exactly 7 days (604800 s) gives no note; one second more does, and the division still prints
  // 7. A newest time in the future gives a negative age, hence no note.
  if (now - *newest <= kDatabaseMaxAgeDays * kDay) return std::nullopt;
  return "the ClamAV signature database in " + where + " is " +
         std::to_string((now - *newest) / kDay) + " days old (newest file from " +
         FormatLocalTime(*newest, "%Y-%m-%d") + "); update it with: " + kUpdateCommand;
}

}  // namespace vs::engine
