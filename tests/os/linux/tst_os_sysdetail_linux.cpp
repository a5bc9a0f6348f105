// Linux only (selected by CMake): the parsers behind the hardware summary on
// fixed samples, and the live results against /proc and sysfs.
#include "../harness.h"

#include "tidewell/os/admin.h"
#include "tidewell/os/hardware.h"
#include "tidewell/os/linux/hwparse.h"
#include "tidewell/os/netinfo.h"

#include <fstream>
#include <sstream>
#include <string>

#include <net/if.h>

using namespace tw::os::linux_hw;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

TEST_CASE("meminfo: total, available and load") {
  const auto m = parseMeminfo("MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                              "MemAvailable:    4000000 kB\nBuffers:          200000 kB\n");
  CHECK(m.has_value());
  CHECK_EQ(m->totalBytes, 16000000ull * 1024);
  CHECK_EQ(m->availableBytes, 4000000ull * 1024);
  // Load is the used share of total: (16000000 − 4000000) / 16000000 gives 75 percent.
  CHECK_EQ(m->loadPercent, 75.0);
}

TEST_CASE("meminfo: old kernels without MemAvailable use free + buffers + cache") {
  const auto m = parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n"
                              "SwapCached: 999 kB\n");
  CHECK(m.has_value());
  // Without MemAvailable the available figure is MemFree + Buffers + Cached, 100 + 50 + 250 = 400
  // kB, and SwapCached is not counted as Cached. Load is then (1000 − 400) / 1000 = 60 percent.
  CHECK_EQ(m->availableBytes, 400ull * 1024);
  CHECK_EQ(m->loadPercent, 60.0);
}

TEST_CASE("meminfo: missing or hostile input gives nothing, never a bogus figure") {
  // Each of these lacks a usable MemTotal: it is empty, absent, zero, not a number, too large for
  // 64 bits, or a key that only begins with MemTotal.
  CHECK(!parseMeminfo("").has_value());
  CHECK(!parseMeminfo("MemFree: 100 kB\n").has_value());
  CHECK(!parseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").has_value());
  CHECK(!parseMeminfo("MemTotal: abc kB\n").has_value());
  CHECK(!parseMeminfo("MemTotal: 99999999999999999999 kB\n").has_value());
  CHECK(!parseMeminfo("MemTotalX: 1000 kB\nMemAvailable: 10 kB\n").has_value());
  // More available than total is clamped: the load never goes negative.
  const auto m = parseMeminfo("MemTotal: 1000 kB\nMemAvailable: 5000 kB\n");
  CHECK(m.has_value());
  CHECK_EQ(m->loadPercent, 0.0);
}

TEST_CASE("cpuinfo: model name, ARM fallbacks, nothing") {
  // Only the first model name counts. It is trimmed at both ends, but the double space inside is
  // kept.
  CHECK_EQ(
      parseCpuName("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7  CPU @ "
                   "3.0GHz  \nprocessor\t: 1\nmodel name\t: other\n"),
      std::string("Intel(R) Core(TM) i7  CPU @ 3.0GHz"));
  // Without any model name, as in this ARM-style sample, the Hardware line is used.
  CHECK_EQ(parseCpuName("processor : 0\nBogoMIPS : 48.00\n\nHardware : BCM2835\n"), std::string("BCM2835"));
  // An empty model name also falls through to Hardware.
  CHECK_EQ(parseCpuName("model name :\nHardware : Board X\n"), std::string("Board X"));
  CHECK_EQ(parseCpuName("processor : 0\nflags : fpu\n"), std::string());
  CHECK_EQ(parseCpuName(""), std::string());
}

TEST_CASE("pci.ids: vendor and device, vendor only, unknown, subsystems and classes skipped") {
  const char* db = "# comment\n"
                   "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                   "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                   "10de  NVIDIA Corporation\n"
                   "\t1eb8  TU104GL [Tesla T4]\n"
                   "\t\t10de 2484  Subsystem that must not match\n"
                   "\t2484  GA104 [GeForce RTX 3070]\n"
                   "8086  Intel Corporation\n"
                   "C 03  Display controller\n"
                   "\t00  VGA compatible controller\n";
  // Device lines start with one tab under their vendor, and the double-tab subsystem line carrying
  // the same id 2484 must not be taken. The result is the vendor name, a space, then the device
  // name.
  CHECK_EQ(pciName(db, 0x10de, 0x2484), std::string("NVIDIA Corporation GA104 [GeForce RTX 3070]"));
  CHECK_EQ(pciName(db, 0x1002, 0x73bf),
           std::string("Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"));
  // A known vendor with an unknown device gives the vendor name alone.
  CHECK_EQ(pciName(db, 0x10de, 0x9999), std::string("NVIDIA Corporation"));
  CHECK_EQ(pciName(db, 0x8086, 0x0000), std::string("Intel Corporation"));
  CHECK_EQ(pciName(db, 0x1234, 0x1111), std::string());
  // The truncated id 10d never matches 10de.
  CHECK_EQ(pciName("10d", 0x10de, 1), std::string());
}

TEST_CASE("live: memory and processor name match /proc") {
  const auto m = tw::os::memoryStatus();
  CHECK(m.has_value());
  // This is checked against the parser's own reading of MemTotal. A missing field yields 0, which
  // fails unless the total is also 0.
  CHECK_EQ(m->totalBytes, meminfoBytes(slurp("/proc/meminfo"), "MemTotal").value_or(0));
  const std::string cpuinfo = slurp("/proc/cpuinfo");
  if (cpuinfo.find("model name") == std::string::npos)
    SKIP("this kernel's cpuinfo has no model name");
  const std::string name = tw::os::processorName();
  CHECK(!name.empty());
  CHECK(cpuinfo.find(name) != std::string::npos);
}

TEST_CASE("live: elevation is the effective uid 0 as /proc/self/status tells it") {
  const std::string status = slurp("/proc/self/status");
  // The Uid line lists real, effective, saved and filesystem ids. The offset 5 skips the text
  // "\nUid:".
  const auto at = status.find("\nUid:");
  CHECK(at != std::string::npos);
  std::istringstream fields(status.substr(at + 5));
  // Effective starts at 1, so a failed read counts as not elevated.
  unsigned real = 0, effective = 1;
  fields >> real >> effective;
  CHECK_EQ(tw::os::isAdmin(), effective == 0);
}

TEST_CASE("live: listed adapters are up and running in sysfs, loopback never listed") {
  for (const tw::os::NetAdapter& a : tw::os::usableIpv4Adapters()) {
    CHECK(a.name != "lo");
    unsigned flags = 0;
    // The sysfs flags value is hexadecimal with a 0x prefix, which std::hex accepts.
    std::istringstream(slurp("/sys/class/net/" + a.name + "/flags")) >> std::hex >> flags;
    CHECK((flags & IFF_UP) != 0);
    CHECK((flags & IFF_LOOPBACK) == 0);
    long long speed = -1;
    // For links whose speed file cannot be read or holds −1, speed stays non-positive, so the
    // adapter must report 0.
    std::istringstream(slurp("/sys/class/net/" + a.name + "/speed")) >> speed;
    CHECK_EQ(a.speedMbps, speed > 0 ? static_cast<std::uint64_t>(speed) : 0u);
  }
}

TEST_MAIN()
