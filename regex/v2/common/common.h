// Reading the machine's free memory for the pattern caches' purge.
#pragma once

#include <cstdint>

namespace vs::regex::v2::common {

// Returns the free RAM (base/free_memory.h) in megabytes (1024 * 1024 bytes)
// rounded to two decimals, halves away from zero; 0 when it cannot be read.
double SysFreeMemory();

// Returns `freeUnits` memory units of `unitBytes` bytes each as SysFreeMemory
// rounds it.
double FreeMegabytes(std::uint64_t freeUnits, std::uint64_t unitBytes);

}  // namespace vs::regex::v2::common
