#include "harness.h"

#include "tidewell/os/sysinfo.h"

#include <thread>

TEST_CASE("logical processors match what the C++ runtime sees") {
  const unsigned n = tw::os::logicalProcessorCount();
  CHECK(n >= 1);
  const unsigned hc = std::thread::hardware_concurrency();
  // hardware_concurrency may be limited to the calling thread's affinity.
  if (hc > 0)
    CHECK(n >= hc);
}

TEST_CASE("total physical memory is a plausible byte count") {
  const std::uint64_t bytes = tw::os::totalPhysicalMemory();
  CHECK(bytes >= 64ull * 1024 * 1024);              // no machine running us has less than 64 MiB
  CHECK(bytes < 64ull * 1024 * 1024 * 1024 * 1024); // nor 64 TiB: catches a unit mix-up
  CHECK(bytes % 4096 == 0 || bytes % 1024 == 0);
}

TEST_MAIN()
