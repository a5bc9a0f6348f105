#pragma once
// A short hardware summary for the user: memory, processor and graphics
// adapter names. Each query reads local system state only.
#include <cstdint>
#include <optional>
#include <string>

namespace tw::os {

struct MemoryStatus {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  double loadPercent = 0; // share of physical memory in use, 0..100
};

// Physical memory now; nothing when the system does not tell.
std::optional<MemoryStatus> memoryStatus();

// The processor's marketing name, trimmed; empty when unknown. Windows: the
// registry value ProcessorNameString of CentralProcessor\0. Linux: the first
// "model name" of /proc/cpuinfo (other architectures' name fields as a
// fallback).
std::string processorName();

// Description of the first display device; empty when there is none.
// Windows: the first display device's description. Linux: the PCI display
// controller (the boot VGA device first), named from the system's PCI id
// database when installed, else by its vendor and ids.
std::string primaryGpuName();

} // namespace tw::os
