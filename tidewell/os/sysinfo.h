#pragma once
#include <cstdint>

namespace tw::os {

// Logical processors of the machine (at least 1).
unsigned logicalProcessorCount();

// Total physical memory in bytes (0 when the system does not tell).
std::uint64_t totalPhysicalMemory();

} // namespace tw::os
