/*
 * Lists the IPv4 adapters that adapterUsable accepts, with their name, address, link speed and
 * Wi-Fi flag. GetAdaptersAddresses fills a byte buffer with a linked list of adapters. Each
 * adapter's unicast list is walked to find its first IPv4 address, and the result is filtered
 * before being copied into a NetAdapter.
 */
#include "../netinfo.h"

#include "wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h and the IP helper headers.
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

namespace tw::os {

std::vector<NetAdapter> usableIpv4Adapters() {
  std::vector<NetAdapter> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The documented pattern: start with 15 KB and grow while the call asks for more.
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // At most four calls are made, and each overflow writes back the size the list needs. Four
  // overflows in a row leave rc as ERROR_BUFFER_OVERFLOW, and the function returns an empty list.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS)
    return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    std::string ip;
    // Only the first IPv4 address counts. The loop breaks after it even when inet_ntop fails,
    // which leaves ip empty for adapterUsable to judge.
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET)
        continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
        ip = text;
      break;
    }
    const bool up = a->OperStatus == IfOperStatusUp;
    if (!adapterUsable(up, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK, ip))
      continue;
    NetAdapter n;
    n.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string();
    n.ipv4 = ip;
    // An unknown speed is reported as all ones.
    n.speedMbps = a->TransmitLinkSpeed == ~0ull ? 0 : bitsToMbps(a->TransmitLinkSpeed);
    // Only the IEEE 802.11 interface type sets wifi. Any other type, including an unknown one,
    // leaves it false.
    n.wifi = a->IfType == IF_TYPE_IEEE80211;
    out.push_back(std::move(n));
  }
  return out;
}

} // namespace tw::os
