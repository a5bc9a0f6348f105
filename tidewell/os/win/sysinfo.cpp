#include "../sysinfo.h"

#include <windows.h>

namespace tw::os {

unsigned logicalProcessorCount() {
  // Counts every processor group, not only the one this process runs in.
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0)
    return n;
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? si.dwNumberOfProcessors : 1u;
}

std::uint64_t totalPhysicalMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!::GlobalMemoryStatusEx(&ms))
    return 0;
  return ms.ullTotalPhys;
}

} // namespace tw::os
