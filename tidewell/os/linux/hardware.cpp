/*
 * Gathers a hardware summary of memory, processor and primary GPU by reading procfs and sysfs text
 * and passing it to the linux_hw parsers. For the GPU it scans the PCI devices whose class is
 * display controller and prefers the firmware's boot display, then the lowest slot. The chosen
 * device is named from a pci.ids database when one is installed, else from a short vendor name and
 * its hex ids.
 */
#include "../hardware.h"

#include "hwparse.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tw::os {
namespace {

// Whole small file (procfs and sysfs report size 0, so read to the end);
// at most `limit` bytes.
std::string readText(const std::filesystem::path& path, std::size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  std::string out;
  char buf[4096];
  // Each read takes up to 4096 bytes, so the text can pass `limit` by up to one chunk before the
  // loop stops; the resize below cuts it back, e.g. limit 64 keeps 64 of a 4096-byte first read.
  while (out.size() < limit) {
    in.read(buf, sizeof buf);
    if (in.gcount() <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (out.size() > limit)
    out.resize(limit);
  return out;
}

std::optional<unsigned> hexFile(const std::filesystem::path& path) {
  const std::string text(linux_hw::trim(readText(path, 64)));
  std::string_view s = text;
  if (s.starts_with("0x"))
    s.remove_prefix(2);
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // Rejects empty text and any trailing non-hex characters, so a partial parse yields nothing
  // rather than a wrong number.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

struct PciDisplay {
  std::string slot;
  std::uint16_t vendor = 0, device = 0;
  bool bootVga = false;
};

} // namespace

std::optional<MemoryStatus> memoryStatus() {
  return linux_hw::parseMeminfo(readText("/proc/meminfo"));
}

std::string processorName() {
  return linux_hw::parseCpuName(readText("/proc/cpuinfo"));
}

std::string primaryGpuName() {
  std::vector<PciDisplay> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
    const auto cls = hexFile(entry.path() / "class");
    // The class file holds a 24-bit code, e.g. 0x030000 >> 16 = 0x03.
    if (!cls || (*cls >> 16) != 0x03) // base class 03: display controller
      continue;
    const auto vendor = hexFile(entry.path() / "vendor");
    const auto device = hexFile(entry.path() / "device");
    if (!vendor || !device)
      continue;
    PciDisplay d;
    d.slot = entry.path().filename().string();
    d.vendor = static_cast<std::uint16_t>(*vendor);
    d.device = static_cast<std::uint16_t>(*device);
    // A missing or unreadable boot_vga counts as not the boot display.
    d.bootVga = hexFile(entry.path() / "boot_vga").value_or(0) == 1;
    found.push_back(std::move(d));
  }
  if (found.empty())
    return {};
  // The firmware's boot display first, then by slot: a stable "first" device.
  std::sort(found.begin(), found.end(), [](const PciDisplay& a, const PciDisplay& b) {
    return a.bootVga != b.bootVga ? a.bootVga : a.slot < b.slot;
  });
  const PciDisplay& gpu = found.front();
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    const std::string text = readText(db, 8 << 20);
    if (text.empty())
      continue;
    std::string name = linux_hw::pciName(text, gpu.vendor, gpu.device);
    if (!name.empty())
      return name;
  }
  char ids[16];
  // E.g. vendor 0x10de, device 0x1c82 gives "[10de:1c82]", 11 characters plus the terminator
  // within 16.
  std::snprintf(ids, sizeof ids, "[%04x:%04x]", gpu.vendor, gpu.device);
  const std::string_view vendor = linux_hw::gpuVendorName(gpu.vendor);
  return vendor.empty() ? std::string("GPU ") + ids : std::string(vendor) + " GPU " + ids;
}

} // namespace tw::os
