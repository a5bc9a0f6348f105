#pragma once
// NVIDIA's management library, loaded at run time. The entry points and their
// signatures are declared here from the library's published API reference:
// each returns 0 on success, devices are opaque handles, power limits are in
// milliwatts. Only the calls the power-limit tweak needs are resolved.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tw::os {

class Nvml {
public:
  using Device = struct NvmlDeviceOpaque*;

  enum class Entry : std::size_t {
    Init,                     // nvmlInit_v2(void)
    Shutdown,                 // nvmlShutdown(void)
    GetCount,                 // nvmlDeviceGetCount_v2(unsigned* count)
    GetHandleByIndex,         // nvmlDeviceGetHandleByIndex_v2(unsigned index, Device* device)
    GetPowerLimit,            // nvmlDeviceGetPowerManagementLimit(Device, unsigned* mw)
    SetPowerLimit,            // nvmlDeviceSetPowerManagementLimit(Device, unsigned mw)
    GetPowerLimitConstraints, // nvmlDeviceGetPowerManagementLimitConstraints(Device, unsigned* min, unsigned*
                              // max)
    Count_
  };
  static constexpr std::size_t kEntries = static_cast<std::size_t>(Entry::Count_);
  static const char* entryName(Entry e);

  // Result of a call whose library or entry point is missing (never a
  // result of the library itself, which uses small non-negative codes).
  static constexpr int kMissing = -1;

  // Library names tried in order on this platform.
  static std::vector<std::string> defaultLibraryNames();

  Nvml() = default;
  ~Nvml() { unload(); }
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // Loads the first of `candidates` (names or paths, UTF-8) that loads and
  // resolves whichever entry points it exports. False when none loads. A
  // library loaded before is unloaded first.
  bool load(const std::vector<std::string>& candidates);
  void unload();
  bool isLoaded() const { return m_module != nullptr; }
  // The candidate that was loaded; empty when none.
  const std::string& loadedName() const { return m_loadedName; }
  bool has(Entry e) const { return entry_(e) != nullptr; }

  int init() { return call_<Init>(Entry::Init); }
  int shutdown() { return call_<Shutdown>(Entry::Shutdown); }
  int deviceCount(unsigned& count) {
    count = 0;
    return call_<GetCount>(Entry::GetCount, &count);
  }
  int deviceHandleByIndex(unsigned index, Device& device) {
    device = nullptr;
    return call_<GetHandleByIndex>(Entry::GetHandleByIndex, index, &device);
  }
  int powerLimit(Device device, unsigned& milliwatts) {
    milliwatts = 0;
    return call_<GetPowerLimit>(Entry::GetPowerLimit, device, &milliwatts);
  }
  int setPowerLimit(Device device, unsigned milliwatts) {
    return call_<SetPowerLimit>(Entry::SetPowerLimit, device, milliwatts);
  }
  int powerLimitConstraints(Device device, unsigned& minMilliwatts, unsigned& maxMilliwatts) {
    minMilliwatts = maxMilliwatts = 0;
    return call_<GetPowerLimitConstraints>(Entry::GetPowerLimitConstraints, device, &minMilliwatts,
                                           &maxMilliwatts);
  }

private:
  using Init = int (*)();
  using Shutdown = int (*)();
  using GetCount = int (*)(unsigned*);
  using GetHandleByIndex = int (*)(unsigned, Device*);
  using GetPowerLimit = int (*)(Device, unsigned*);
  using SetPowerLimit = int (*)(Device, unsigned);
  using GetPowerLimitConstraints = int (*)(Device, unsigned*, unsigned*);

  void* entry_(Entry e) const { return m_entries[static_cast<std::size_t>(e)]; }
  template <typename Fn, typename... Args> int call_(Entry e, Args... args) {
    void* p = entry_(e);
    return p ? reinterpret_cast<Fn>(p)(args...) : kMissing;
  }

  void* m_module = nullptr; // platform module handle
  std::array<void*, kEntries> m_entries{};
  std::string m_loadedName;
};

inline const char* Nvml::entryName(Entry e) {
  static constexpr std::array<const char*, kEntries> names{
      "nvmlInit_v2",
      "nvmlShutdown",
      "nvmlDeviceGetCount_v2",
      "nvmlDeviceGetHandleByIndex_v2",
      "nvmlDeviceGetPowerManagementLimit",
      "nvmlDeviceSetPowerManagementLimit",
      "nvmlDeviceGetPowerManagementLimitConstraints",
  };
  const auto i = static_cast<std::size_t>(e);
  return i < kEntries ? names[i] : "";
}

} // namespace tw::os
