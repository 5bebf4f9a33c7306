#include "daemon/fatal.h"

#include <unistd.h>

namespace vs::daemon {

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
