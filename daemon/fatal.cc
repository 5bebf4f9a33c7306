/*
 * Prints the last message, then ends without flushing stdio buffers.
 */
#include "daemon/fatal.h"

#include <unistd.h>

#include "daemon/dated_line.h"

namespace vs::daemon {

void Fatal(std::string_view text) {
  PrintDatedLine(text);
  ::_exit(1);
}

}  // namespace vs::daemon
