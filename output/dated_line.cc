/*
 * Puts the local date and time before a message and hands the finished line to write directly,
 * without going through stdio's buffers.
 */
#include "output/dated_line.h"

#include <unistd.h>

#include "base/text.h"

namespace vs::output {

std::string DatedLine(std::string_view text, std::time_t now) {
  std::string line = FormatLocalTime(now, "%Y/%m/%d %H:%M:%S ");
  line.append(text);
  return line;
}

void PrintDatedLine(std::string_view text) {
  const std::string line = DatedLine(text, std::time(nullptr)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vs::output
