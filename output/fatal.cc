/*
 * Prints the message first, then leaves through _exit, which flushes no stdio buffers.
 */
#include "output/fatal.h"

#include <unistd.h>

#include "output/dated_line.h"

namespace vs::output {

void Fatal(std::string_view text) { Fatal(text, 1); }

void Fatal(std::string_view text, int status) {
  PrintDatedLine(text);
  ::_exit(status);
}

}  // namespace vs::output
