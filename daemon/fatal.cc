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

void WriteStderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void Fatal(std::string_view text) {
  WriteStderrLine(FatalLine(text, std::time(nullptr)));
  ::_exit(1);
}

}  // namespace vs::daemon
