/*
 * Converts the byte count to double and delegates the megabyte rounding.
 */
#include "regex/common/common.h"

#include "base/free_memory.h"

namespace vs::regex::common {

double FormatMemoryUsage(std::uint64_t bytes) { return RoundedMegabytes(static_cast<double>(bytes)); }

}  // namespace vs::regex::common
