/*
 * Reads the physical memory figures, the first processor's name from the registry and the first
 * display device's description, each from a Windows API. A failed query gives nullopt or an empty
 * string. Names are converted from UTF-16 with narrow and stripped of surrounding whitespace.
 */
#include "../hardware.h"

#include "wide.h"

#include <windows.h>

namespace tw::os {
namespace {

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

} // namespace

std::optional<MemoryStatus> memoryStatus() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!::GlobalMemoryStatusEx(&ms) || ms.ullTotalPhys == 0)
    return std::nullopt;
  MemoryStatus m;
  m.totalBytes = ms.ullTotalPhys;
  // Available memory is capped at the total, so it never exceeds totalBytes.
  m.availableBytes = ms.ullAvailPhys < ms.ullTotalPhys ? ms.ullAvailPhys : ms.ullTotalPhys;
  m.loadPercent = static_cast<double>(ms.dwMemoryLoad);
  return m;
}

std::string processorName() {
  wchar_t buf[256] = {};
  // The size is in bytes, not characters, as RegGetValueW expects.
  DWORD size = sizeof buf;
  // RRF_RT_REG_SZ guarantees a terminated string in the buffer on success.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  return trimmed(win::narrow(buf));
}

std::string primaryGpuName() {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof dd;
  if (!::EnumDisplayDevicesW(nullptr, 0, &dd, 0))
    return {};
  // Forces a terminator in case the description fills the whole array.
  dd.DeviceString[std::size(dd.DeviceString) - 1] = L'\0';
  return trimmed(win::narrow(dd.DeviceString));
}

} // namespace tw::os
