/*
 * Converts memory amounts to megabytes through one shared rounding call.
 */
#include "regex/v2/common/common.h"

#include "base/free_memory.h"

namespace vs::regex::v2::common {

double FreeMegabytes(std::uint64_t freeUnits, std::uint64_t unitBytes) {
  // Multiplied as doubles because a 64-bit integer product could wrap.
  return RoundedMegabytes(static_cast<double>(freeUnits) * static_cast<double>(unitBytes));
}

double SysFreeMemory() { return RoundedMegabytes(static_cast<double>(FreeMemoryBytes())); }

}  // namespace vs::regex::v2::common
