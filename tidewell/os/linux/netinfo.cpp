#include "../netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <string>

namespace tw::os {
namespace {

// Link speed in Mbit/s from sysfs; 0 when the driver does not report one
// (Wi-Fi, virtual links and a link that is down report -1 or an error).
std::uint64_t linkSpeedMbps(const std::string& ifname) {
  std::ifstream in("/sys/class/net/" + ifname + "/speed");
  long long v = -1;
  if (!(in >> v) || v <= 0)
    return 0;
  return static_cast<std::uint64_t>(v);
}

bool isWireless(const std::string& ifname) {
  struct stat st {};
  const std::string base = "/sys/class/net/" + ifname;
  return ::stat((base + "/wireless").c_str(), &st) == 0 || ::stat((base + "/phy80211").c_str(), &st) == 0;
}

} // namespace

std::vector<NetAdapter> usableIpv4Adapters() {
  std::vector<NetAdapter> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  // getifaddrs lists an interface once per address; the first IPv4 entry of
  // each interface decides for it.
  std::vector<std::string> seen;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
      continue;
    const std::string name = a->ifa_name;
    bool already = false;
    for (const std::string& s : seen)
      already = already || s == name;
    if (already)
      continue;
    seen.push_back(name);
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
      continue;
    const bool up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    if (!adapterUsable(up, a->ifa_flags & IFF_LOOPBACK, text))
      continue;
    out.push_back({name, text, linkSpeedMbps(name), isWireless(name)});
  }
  ::freeifaddrs(list);
  return out;
}

} // namespace tw::os
