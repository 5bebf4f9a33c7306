#include "daemon/startup.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "daemon/quarantine.h"
#include "process/process.h"
#include "regex/regex.h"

namespace vs::daemon {
namespace {

// A slash or backslash and a final name of word characters, "-" and ".".
constexpr std::string_view kExeNamePattern = R"([\\\/][\w_\-\.]+$)";
// Every run of characters that may not appear in a folder argument.
constexpr std::string_view kArgumentJunkPattern = R"([^\w_-]+)";

// find's output is read at most this many bytes at a time; a line may span reads.
constexpr std::size_t kReadSize = 1024;

const regex::Regexp& exeNameRE() {
  static const regex::RegexpPtr re = regex::Comp(kExeNamePattern);
  return *re;
}

const regex::Regexp& argumentJunkRE() {
  static const regex::RegexpPtr re = regex::Comp(kArgumentJunkPattern);
  return *re;
}

}  // namespace

StartupState RunStartup(const std::vector<std::string>& args, const std::string& quarantineDir) {
  StartupState state;
  const Result<std::string> exe = ExecutablePath();
  if (!exe) Fatal(exe.error().message());
  state.rootDir = RootDirFrom(*exe);
  const Result<std::string> home = HomeDir(std::getenv("HOME"));
  if (!home) Fatal(home.error().message());
  state.homeDir = *home;
  state.scanDirList = WatchListFrom(args);
  (void)SetUpQuarantine(quarantineDir);  // its outcome changes nothing here
  for (std::string& dir : DiscoverExtensionFolders(state.homeDir)) {
    state.scanDirList.push_back(std::move(dir));
  }
  return state;
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error{ec, "readlink /proc/self/exe"});
  return exe.string();
}

std::string RootDirFrom(std::string_view exePath) { return exeNameRE().RepStr(exePath, ""); }

Result<std::string> HomeDir(const char* env) {
  if (env == nullptr || *env == '\0') return Fail(TextError("$HOME is not defined"));
  return std::string(env);
}

std::string CleanArgument(std::string_view arg) { return argumentJunkRE().RepStr(arg, ""); }

std::vector<std::string> WatchListFrom(const std::vector<std::string>& args) {
  std::vector<std::string> list(std::begin(kDefaultScanDirs), std::end(kDefaultScanDirs));
  for (const std::string& arg : args) {
    std::string cleaned = CleanArgument(arg);
    if (!cleaned.empty()) list.push_back(std::move(cleaned));
  }
  return list;
}

std::vector<std::string> LineSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
    pending_.append(bytes.substr(0, lf));
    lines.push_back(std::move(pending_));
    pending_.clear();
    bytes.remove_prefix(lf + 1);
  }
  pending_.append(bytes);
  return lines;
}

std::optional<std::string> LineSplitter::Finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

std::optional<std::string> ExtensionEntry(std::string_view line, std::string_view homeDir) {
  if (line.find("/tmp/") != std::string_view::npos) return std::nullopt;
  // Only the line feed was a separator; spaces and tabs belong to the path.
  // Comparing the whole prefix, slash included, keeps /home/u from taking
  // /home/user2/... and a path that is not below the home folder out.
  if (line.size() <= homeDir.size() + 1 || !line.starts_with(homeDir) ||
      line[homeDir.size()] != '/') {
    return std::nullopt;
  }
  return std::string(line.substr(homeDir.size() + 1));
}

std::vector<std::string> ReadExtensionEntries(int fd, std::string_view homeDir) {
  std::vector<std::string> entries;
  auto take = [&](const std::string& line) {
    if (std::optional<std::string> entry = ExtensionEntry(line, homeDir)) {
      entries.push_back(std::move(*entry));
    }
  };
  LineSplitter splitter;
  std::array<char, kReadSize> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output, or a read error: both end the listing
    for (const std::string& line : splitter.Feed(std::string_view(buf.data(), n))) take(line);
  }
  if (std::optional<std::string> last = splitter.Finish()) take(*last);
  return entries;
}

std::vector<std::string> DiscoverExtensionFolders(const std::string& homeDir) {
  Result<process::Child> find = process::Start(
      {"find", homeDir + "/.config", "-type", "d", "-name", "*xtensions"}, {.pipeStdout = true});
  if (!find) return {};
  std::vector<std::string> found = ReadExtensionEntries(find->stdoutFd(), homeDir);
  (void)find->Wait();  // find's status says nothing its output did not
  return found;
}

std::string FatalLine(std::string_view text, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(text);
  return line;
}

void Fatal(std::string_view text) {
  const std::string line = FatalLine(text, std::time(nullptr)) + "\n";
  // One write, so the line is not interleaved with anything else on stderr.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

}  // namespace vs::daemon
