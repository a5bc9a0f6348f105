#pragma once
// The machine's usable IPv4 network adapters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::os {

struct NetAdapter {
  std::string name;            // friendly name (Linux: the interface name)
  std::string ipv4;            // first IPv4 unicast address, dotted
  std::uint64_t speedMbps = 0; // transmit link speed in whole Mbit/s, 0 when unknown
  bool wifi = false;           // IEEE 802.11
};

// An adapter is listed when it is up, is not a loopback adapter and its first
// IPv4 unicast address is not a link-local (169.254.x.x) one.
inline bool adapterUsable(bool up, bool loopback, std::string_view firstIpv4) {
  return up && !loopback && !firstIpv4.empty() && !firstIpv4.starts_with("169.254.");
}

// Whole Mbit/s from a bit rate, truncated.
inline std::uint64_t bitsToMbps(std::uint64_t bitsPerSecond) {
  return bitsPerSecond / 1'000'000;
}

// The usable adapters in the system's order. Windows: the IPv4 adapters of
// the IP helper enumeration. Linux: getifaddrs with speed and wireless from
// sysfs. Empty when the system refuses the query.
std::vector<NetAdapter> usableIpv4Adapters();

} // namespace tw::os
