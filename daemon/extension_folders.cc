#include "daemon/extension_folders.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/unique_fd.h"
#include "output/line_splitter.h"
#include "process/process.h"

namespace vs::daemon {
namespace {

// find's output is read at most this many bytes at a time; a line may span reads.
constexpr std::size_t kReadSize = 1024;

}  // namespace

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
  output::LineSplitter splitter;
  std::array<char, kReadSize> buf;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buf.data(), buf.size()); });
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

}  // namespace vs::daemon
