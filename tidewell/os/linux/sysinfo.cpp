/*
 * Reports the online logical processor count (at least 1) and total RAM in bytes (0 when sysinfo
 * fails).
 */
#include "../sysinfo.h"

#include <sys/sysinfo.h>
#include <unistd.h>

namespace tw::os {

unsigned logicalProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::uint64_t totalPhysicalMemory() {
  struct ::sysinfo info {};
  if (::sysinfo(&info) != 0)
    return 0;
  // totalram is counted in units of mem_unit bytes.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

} // namespace tw::os
