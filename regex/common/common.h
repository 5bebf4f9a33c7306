// Memory figures for the pattern toolkit's cache purge: free memory in
// megabytes. The reading itself is base/free_memory.h.
#pragma once

#include <cstdint>

namespace vs::regex::common {

// Returns `bytes` in megabytes (1024 * 1024 bytes) rounded to two decimals,
// a half away from zero: 209,709,957 bytes give 199.99, 5,242 bytes give 0.
double FormatMemoryUsage(std::uint64_t bytes);

}  // namespace vs::regex::common
