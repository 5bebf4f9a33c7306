// Memory figures for the pattern toolkit's cache purge: the free physical
// memory of the machine and its conversion to megabytes.
#pragma once

#include <cstdint>

namespace vs::regex::common {

// Returns `bytes` in megabytes (1024 * 1024 bytes) rounded to two decimals,
// a half away from zero: 209,709,957 bytes give 199.99, 5,242 bytes give 0.
double FormatMemoryUsage(std::uint64_t bytes);

// Returns the machine's free physical memory in bytes (RAM that holds nothing,
// page cache not counted), or 0 when the kernel cannot be asked.
std::uint64_t FreeMemoryBytes();

}  // namespace vs::regex::common
