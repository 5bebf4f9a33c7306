// The machine's free physical memory, read one way for every user: both
// pattern toolkits' purges ask it how much room is left.
#pragma once

#include <cstdint>

namespace vs {

// Returns the machine's free physical memory in bytes: the kernel's sysinfo
// free RAM count times its memory unit (RAM that holds nothing, page cache
// not counted; /proc/meminfo's MemFree), or 0 when the call fails.
std::uint64_t FreeMemoryBytes();

// Returns `bytes` in megabytes (1024 * 1024 bytes) rounded to two decimals,
// a half away from zero: 209,709,957 bytes give 199.99, 5,242 bytes give 0.
double RoundedMegabytes(double bytes);

}  // namespace vs
