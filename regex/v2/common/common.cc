#include "regex/v2/common/common.h"

#include <sys/sysinfo.h>

#include <cmath>

namespace vs::regex::v2::common {

double FreeMegabytes(std::uint64_t freeUnits, std::uint64_t unitBytes) {
  const double bytes = static_cast<double>(freeUnits) * static_cast<double>(unitBytes);
  return std::round(bytes / 1024 / 1024 * 100) / 100;  // std::round takes halves away from zero
}

double SysFreeMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return FreeMegabytes(info.freeram, info.mem_unit);
}

}  // namespace vs::regex::v2::common
