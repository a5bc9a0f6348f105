#include "../dnsconfig.h"

#include "../command.h"

#include <stdexcept>

namespace tw::os {

namespace {

constexpr int kProbeMs = 5000;

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The manager, asked each time: either may be started or stopped while the
// program runs. `resolvectl status` fails when systemd-resolved does not
// answer on D-Bus, even where the tool is installed.
std::string manager() {
  if (runCaptured({"resolvectl", "status"}, kProbeMs).result.succeeded())
    return "resolved";
  const CommandOutput nm = runCaptured({"nmcli", "-t", "-f", "RUNNING", "general"}, kProbeMs);
  if (nm.result.succeeded() && trimmed(nm.out) == "running")
    return "networkmanager";
  return {};
}

[[noreturn]] void notSupported() {
  throw std::runtime_error("DNS não suportado neste PC");
}

bool isIpv6(const std::string& address) {
  return address.find(':') != std::string::npos;
}

} // namespace

std::string dnsManager() {
  return manager();
}

void setInterfaceDns(const std::string& interfaceName, const std::vector<std::string>& servers) {
  checkDnsRequest(interfaceName, servers);
  const std::string which = manager();
  if (which == "resolved") {
    std::vector<std::string> args{"dns", interfaceName};
    args.insert(args.end(), servers.begin(), servers.end());
    runCmd("resolvectl", args);
  } else if (which == "networkmanager") {
    // The device's active settings only (`device modify`): the saved
    // connection profile stays as the user made it. One command, so the
    // change is whole or none.
    std::string v4, v6;
    for (const std::string& s : servers) {
      std::string& list = isIpv6(s) ? v6 : v4;
      list += (list.empty() ? "" : ",") + s;
    }
    std::vector<std::string> args{"device", "modify", interfaceName};
    if (!v4.empty())
      args.insert(args.end(), {"ipv4.dns", v4, "ipv4.ignore-auto-dns", "yes"});
    if (!v6.empty())
      args.insert(args.end(), {"ipv6.dns", v6, "ipv6.ignore-auto-dns", "yes"});
    runCmd("nmcli", args);
  } else {
    notSupported();
  }
}

void revertInterfaceDns(const std::string& interfaceName) {
  checkInterfaceName(interfaceName);
  const std::string which = manager();
  if (which == "resolved")
    runCmd("resolvectl", {"revert", interfaceName});
  else if (which == "networkmanager")
    runCmd("nmcli", {"device", "modify", interfaceName, "ipv4.dns", "", "ipv4.ignore-auto-dns", "no",
                     "ipv6.dns", "", "ipv6.ignore-auto-dns", "no"});
  else
    notSupported();
}

} // namespace tw::os
