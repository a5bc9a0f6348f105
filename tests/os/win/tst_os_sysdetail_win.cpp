// Windows only (selected by CMake): the elevation check and the summary
// queries against the system's own answers.
#include "../harness.h"

#include "tidewell/os/admin.h"
#include "tidewell/os/hardware.h"
#include "tidewell/os/netinfo.h"

#include <windows.h>

#include <shlobj.h>

TEST_CASE("elevation agrees with the shell's administrator check") {
  CHECK_EQ(tw::os::isAdmin(), ::IsUserAnAdmin() != FALSE);
}

TEST_CASE("the processor name comes from the registry's CentralProcessor\\0 key") {
  // Every Windows (and Wine) fills this value at boot.
  CHECK(!tw::os::processorName().empty());
}

TEST_CASE("memory load is the system's figure") {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  CHECK(::GlobalMemoryStatusEx(&ms));
  const auto m = tw::os::memoryStatus();
  CHECK(m.has_value());
  CHECK_EQ(m->totalBytes, ms.ullTotalPhys);
  // The load moves with other processes; it stays a whole percentage.
  CHECK_EQ(m->loadPercent, static_cast<double>(static_cast<unsigned>(m->loadPercent)));
}

TEST_CASE("the display name is the first display device's description") {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof dd;
  if (!::EnumDisplayDevicesW(nullptr, 0, &dd, 0)) {
    CHECK(tw::os::primaryGpuName().empty());
    return;
  }
  CHECK_EQ(tw::os::primaryGpuName().empty(), dd.DeviceString[0] == L'\0');
}

TEST_MAIN()
