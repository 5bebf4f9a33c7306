#include "regex/common/common.h"

#include <sys/sysinfo.h>

#include <cmath>

namespace vs::regex::common {

double FormatMemoryUsage(std::uint64_t bytes) {
  // std::round takes a half away from zero.
  return std::round(static_cast<double>(bytes) / 1024 / 1024 * 100) / 100;
}

std::uint64_t FreeMemoryBytes() {
  // sysinfo is one system call with no file to open or parse, which suits a
  // check that runs every few seconds; its free RAM is /proc/meminfo's
  // MemFree, the same source the second toolkit's purge reads.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
}

}  // namespace vs::regex::common
