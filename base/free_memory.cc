#include "base/free_memory.h"

#include <sys/sysinfo.h>

#include <cmath>

namespace vs {

std::uint64_t FreeMemoryBytes() {
  // sysinfo is one system call with no file to open or parse, which suits a
  // check that runs every few seconds.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
}

double RoundedMegabytes(double bytes) {
  return std::round(bytes / 1024 / 1024 * 100) / 100;  // std::round takes halves away from zero
}

}  // namespace vs
