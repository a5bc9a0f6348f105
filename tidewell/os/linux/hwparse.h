#pragma once
// Parsers for the Linux text sources of the hardware summary (/proc/meminfo,
// /proc/cpuinfo, the PCI id database). Pure functions over the file text so
// they can be checked against fixed samples.
#include "../hardware.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::os::linux_hw {

inline std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Calls fn(line) for each line of text; stops when fn returns false.
template <typename Fn> void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!fn(line))
      return;
    if (nl == std::string_view::npos)
      return;
    text.remove_prefix(nl + 1);
  }
}

// "MemTotal:       16318588 kB" -> bytes; nothing when the key is missing.
inline std::optional<std::uint64_t> meminfoBytes(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> out;
  forEachLine(text, [&](std::string_view line) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
      return true;
    const std::string_view rest = trim(line.substr(key.size() + 1));
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || v > UINT64_MAX / 1024)
      return false;
    const std::string_view unit = trim(std::string_view(end, rest.data() + rest.size() - end));
    out = unit == "kB" ? v * 1024 : v;
    return false;
  });
  return out;
}

// Total and available memory from /proc/meminfo. Kernels before 3.14 lack
// MemAvailable: free + buffers + page cache stands in for it.
inline std::optional<MemoryStatus> parseMeminfo(std::string_view text) {
  const auto total = meminfoBytes(text, "MemTotal");
  if (!total || *total == 0)
    return std::nullopt;
  auto available = meminfoBytes(text, "MemAvailable");
  if (!available) {
    const auto free = meminfoBytes(text, "MemFree");
    if (!free)
      return std::nullopt;
    available = *free + meminfoBytes(text, "Buffers").value_or(0) + meminfoBytes(text, "Cached").value_or(0);
  }
  MemoryStatus m;
  m.totalBytes = *total;
  m.availableBytes = *available < *total ? *available : *total;
  m.loadPercent = 100.0 * double(m.totalBytes - m.availableBytes) / double(m.totalBytes);
  return m;
}

// The processor name of /proc/cpuinfo: the first "model name" (x86 and most
// others), else "Hardware" or "cpu model" or "Processor" (some ARM and MIPS
// kernels). Whitespace runs inside the name are kept as they are.
inline std::string parseCpuName(std::string_view text) {
  static constexpr std::string_view keys[] = {"model name", "Hardware", "cpu model", "Processor", "cpu"};
  for (const std::string_view key : keys) {
    std::string found;
    forEachLine(text, [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)) != key)
        return true;
      found = std::string(trim(line.substr(colon + 1)));
      return found.empty();
    });
    if (!found.empty())
      return found;
  }
  return {};
}

// Looks a PCI device up in the pci.ids database text: "vvvv  Vendor" lines
// at the start of a line, "\tdddd  Device" lines under them. Returns
// "Vendor Device", "Vendor" when only the vendor is known, else empty.
inline std::string pciName(std::string_view db, std::uint16_t vendor, std::uint16_t device) {
  auto hex4 = [](std::string_view s, std::uint16_t& v) {
    if (s.size() < 4)
      return false;
    unsigned out = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + 4, out, 16);
    if (ec != std::errc() || p != s.data() + 4)
      return false;
    v = static_cast<std::uint16_t>(out);
    return true;
  };
  std::string vendorName, deviceName;
  bool inVendor = false;
  forEachLine(db, [&](std::string_view line) {
    if (line.empty() || line[0] == '#')
      return true;
    if (line[0] != '\t') {
      if (inVendor)
        return false;             // the next vendor: the device is not listed
      if (line.starts_with("C ")) // device classes follow the vendors
        return false;
      std::uint16_t v = 0;
      if (hex4(line, v) && v == vendor) {
        inVendor = true;
        vendorName = std::string(trim(line.substr(4)));
      }
      return true;
    }
    if (!inVendor || line.size() < 2 || line[1] == '\t') // subsystem lines
      return true;
    std::uint16_t d = 0;
    if (hex4(line.substr(1), d) && d == device) {
      deviceName = std::string(trim(line.substr(5)));
      return false;
    }
    return true;
  });
  if (vendorName.empty())
    return {};
  return deviceName.empty() ? vendorName : vendorName + ' ' + deviceName;
}

// Short vendor names for display controllers when no database is installed.
inline std::string_view gpuVendorName(std::uint16_t vendor) {
  switch (vendor) {
  case 0x10de: return "NVIDIA";
  case 0x1002: return "AMD";
  case 0x8086: return "Intel";
  case 0x15ad: return "VMware";
  case 0x1234: return "QEMU";
  case 0x1af4: return "Virtio";
  case 0x80ee: return "VirtualBox";
  case 0x1414: return "Microsoft";
  case 0x5143: return "Qualcomm";
  case 0x1a03: return "ASPEED";
  case 0x102b: return "Matrox";
  default: return {};
  }
}

} // namespace tw::os::linux_hw
