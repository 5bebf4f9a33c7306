/*
 * Puts the local time in front of a message and sends it to standard error.
 */
#include "daemon/dated_line.h"

#include <unistd.h>

namespace vs::daemon {

std::string DatedLine(std::string_view text, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 20 bytes and its terminator.
  char stamp[32];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(text);
  return line;
}

void PrintDatedLine(std::string_view text) {
  // The line feed is joined on first, so one write carries everything.
  const std::string line = DatedLine(text, std::time(nullptr)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vs::daemon
