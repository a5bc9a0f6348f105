/*
 * Tests the Nvml loader against fake builds of the management library placed next to the test
 * executable: picking a library from a list of candidate names, resolving each entry point, and
 * passing calls and results through. The fake variants named by FAKE_NVML_FULL, FAKE_NVML_NO_SET
 * and FAKE_NVML_MANDATORY_ONLY differ in which exports they have. Tests that make calls first
 * write the fake's config with writeConfig, which also empties its call log. They then check the
 * values returned and, through fake::calls(), the order in which the calls reached the library.
 */
#include "../harness.h"
#include "fake_nvml.h"

#include "tidewell/os/nvml.h"
#include "tidewell/os/paths.h"
#include "tidewell/os/platform.h"

using tw::os::Nvml;
using Entry = Nvml::Entry;
namespace fake = tw::fakenvml;

namespace {

// The fakes are built next to this test.
std::string besideMe(const char* file) {
  return tw::os::executableDir() + "/" + file;
}

// Holds all seven entry points so the load and unload tests can check has() for each one in a
// loop.
const Entry kAll[] = {Entry::Init,
                      Entry::Shutdown,
                      Entry::GetCount,
                      Entry::GetHandleByIndex,
                      Entry::GetPowerLimit,
                      Entry::SetPowerLimit,
                      Entry::GetPowerLimitConstraints};

} // namespace

TEST_CASE("library names of the platform") {
  const auto names = Nvml::defaultLibraryNames();
  if (tw::os::isWindows) {
    CHECK_EQ(names.size(), 2u);
    CHECK_EQ(names[0], std::string("nvml.dll"));
    CHECK_EQ(names[1], std::string("C:\\Windows\\System32\\nvml.dll"));
  } else {
    CHECK_EQ(names.size(), 1u);
    CHECK_EQ(names[0], std::string("libnvidia-ml.so.1"));
  }
}

TEST_CASE("nothing loaded: no entry point, every call reports it missing") {
  Nvml nvml;
  // An empty name, a bare name and a full path all fail to load, so load returns false and nothing
  // stays loaded.
  CHECK(!nvml.load({"", "tw-no-such-library-1", besideMe("tw-no-such-library-2")}));
  CHECK(!nvml.isLoaded());
  CHECK(nvml.loadedName().empty());
  for (Entry e : kAll)
    CHECK(!nvml.has(e));
  // The outputs start at 7 so the checks can show that a missing entry point still resets count to
  // 0 and the handle to null.
  unsigned count = 7, lo = 7, hi = 7, mw = 7;
  Nvml::Device device{};
  CHECK_EQ(nvml.init(), Nvml::kMissing);
  CHECK_EQ(nvml.deviceCount(count), Nvml::kMissing);
  CHECK_EQ(count, 0u);
  CHECK_EQ(nvml.deviceHandleByIndex(0, device), Nvml::kMissing);
  CHECK(device == nullptr);
  CHECK_EQ(nvml.powerLimit(device, mw), Nvml::kMissing);
  CHECK_EQ(nvml.powerLimitConstraints(device, lo, hi), Nvml::kMissing);
  CHECK_EQ(nvml.setPowerLimit(device, 1), Nvml::kMissing);
  CHECK_EQ(nvml.shutdown(), Nvml::kMissing);
}

TEST_CASE("first candidate that loads wins; every entry point resolved") {
  Nvml nvml;
  const std::string path = besideMe(FAKE_NVML_FULL);
  // The first name cannot load, so the full fake's path wins and the candidate after it is never
  // used; loadedName returns that path as it was given.
  CHECK(nvml.load({"tw-no-such-library", path, besideMe(FAKE_NVML_NO_SET)}));
  CHECK(nvml.isLoaded());
  CHECK_EQ(nvml.loadedName(), path);
  for (Entry e : kAll)
    CHECK(nvml.has(e));
}

TEST_CASE("calls reach the library with their arguments and results") {
  // Two devices make index 1 valid for the handle call, and the limit and bounds are chosen so
  // each value read back can be told apart.
  fake::writeConfig({{"count", 2}, {"limit", 150000}, {"min", 100000}, {"max", 250000}});
  Nvml nvml;
  CHECK(nvml.load({besideMe(FAKE_NVML_FULL)}));
  CHECK_EQ(nvml.init(), 0);
  unsigned count = 0;
  CHECK_EQ(nvml.deviceCount(count), 0);
  CHECK_EQ(count, 2u);
  Nvml::Device device{};
  CHECK_EQ(nvml.deviceHandleByIndex(1, device), 0);
  CHECK(device != nullptr);
  unsigned mw = 0, lo = 0, hi = 0;
  CHECK_EQ(nvml.powerLimit(device, mw), 0);
  CHECK_EQ(mw, 150000u);
  CHECK_EQ(nvml.powerLimitConstraints(device, lo, hi), 0);
  CHECK_EQ(lo, 100000u);
  CHECK_EQ(hi, 250000u);
  CHECK_EQ(nvml.setPowerLimit(device, 250000), 0);
  CHECK_EQ(nvml.powerLimit(device, mw), 0);
  CHECK_EQ(mw, 250000u);
  CHECK_EQ(nvml.shutdown(), 0);
  // The fake logs count for deviceCount and adds the index to handle and the new limit to set, so
  // this line checks both the order and the arguments.
  CHECK_EQ(fake::calls(), std::string("init, count, handle 1, get, constraints, set 250000, get, shutdown"));
}

TEST_CASE("library results pass through unchanged") {
  // Unset keys such as handle stay 0, so deviceHandleByIndex(0) still succeeds with the default
  // count of 1.
  fake::writeConfig({{"init", 3}, {"set", 4}, {"getcount", 9}});
  Nvml nvml;
  CHECK(nvml.load({besideMe(FAKE_NVML_FULL)}));
  CHECK_EQ(nvml.init(), 3);
  unsigned count = 0;
  CHECK_EQ(nvml.deviceCount(count), 9);
  Nvml::Device device{};
  CHECK_EQ(nvml.deviceHandleByIndex(0, device), 0);
  CHECK_EQ(nvml.setPowerLimit(device, 1000), 4);
  // An index the library refuses leaves no handle behind.
  CHECK(nvml.deviceHandleByIndex(5, device) != 0);
  CHECK(device == nullptr);
}

TEST_CASE("missing exports are reported per entry point") {
  Nvml noSet;
  CHECK(noSet.load({besideMe(FAKE_NVML_NO_SET)}));
  CHECK(!noSet.has(Entry::SetPowerLimit));
  CHECK(noSet.has(Entry::GetPowerLimit));
  CHECK(noSet.has(Entry::GetPowerLimitConstraints));
  // With the export absent, setPowerLimit returns kMissing, even for a null device.
  CHECK_EQ(noSet.setPowerLimit(nullptr, 1), Nvml::kMissing);

  Nvml minimal;
  // This variant lacks only the count and constraints exports, and load still succeeds without
  // them.
  CHECK(minimal.load({besideMe(FAKE_NVML_MANDATORY_ONLY)}));
  CHECK(!minimal.has(Entry::GetCount));
  CHECK(!minimal.has(Entry::GetPowerLimitConstraints));
  for (Entry e :
       {Entry::Init, Entry::Shutdown, Entry::GetHandleByIndex, Entry::GetPowerLimit, Entry::SetPowerLimit})
    CHECK(minimal.has(e));
}

TEST_CASE("unload forgets the library; loading again works") {
  Nvml nvml;
  CHECK(nvml.load({besideMe(FAKE_NVML_FULL)}));
  nvml.unload();
  CHECK(!nvml.isLoaded());
  CHECK(nvml.loadedName().empty());
  for (Entry e : kAll)
    CHECK(!nvml.has(e));
  CHECK_EQ(nvml.init(), Nvml::kMissing);
  // Loading another library replaces the first one's entry points.
  CHECK(nvml.load({besideMe(FAKE_NVML_FULL)}));
  // Loading while a library is loaded replaces it, so has() and loadedName follow the second
  // library.
  CHECK(nvml.load({besideMe(FAKE_NVML_NO_SET)}));
  CHECK(!nvml.has(Entry::SetPowerLimit));
  CHECK_EQ(nvml.loadedName(), besideMe(FAKE_NVML_NO_SET));
}

TEST_MAIN()
