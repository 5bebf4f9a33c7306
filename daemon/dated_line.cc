#include "daemon/dated_line.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "daemon/fatal.h"

namespace vs::daemon {

void PrintDatedLine(std::string_view text) {
  const std::string line = FatalLine(text, std::time(nullptr)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vs::daemon
