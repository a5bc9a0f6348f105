#include "../dnsconfig.h"

#include "../command.h"

#include <stdexcept>

namespace tw::os {

namespace {} // namespace

std::string dnsManager() {
  return "netsh";
}

void setInterfaceDns(const std::string& interfaceName, const std::vector<std::string>& servers) {
  checkDnsRequest(interfaceName, servers);
  const std::string name = "name=" + interfaceName;
  runCmd("netsh", {"interface", "ip", "set", "dns", name, "static", servers[0]});
  try {
    for (std::size_t i = 1; i < servers.size(); ++i)
      runCmd("netsh", {"interface", "ip", "add", "dns", name, servers[i], "index=" + std::to_string(i + 1)});
  } catch (...) {
    // Half a server list is a change nobody asked for: back to DHCP, then
    // the first failure is what the user reads.
    try {
      revertInterfaceDns(interfaceName);
    } catch (const std::exception&) {
    }
    throw;
  }
}

void revertInterfaceDns(const std::string& interfaceName) {
  checkInterfaceName(interfaceName);
  runCmd("netsh", {"interface", "ip", "set", "dns", "name=" + interfaceName, "dhcp"});
}

} // namespace tw::os
