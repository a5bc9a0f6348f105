#pragma once
// The DNS server of one network interface, and going back to what the
// network (DHCP) hands out. Windows: `netsh interface ip set dns`. Linux:
// the resolver manager in charge — systemd-resolved (`resolvectl dns
// <if> <server>` / `resolvectl revert <if>`) when it runs, else
// NetworkManager (`nmcli device modify <if> ipv4.dns <server>
// ipv4.ignore-auto-dns yes` / back to automatic). Without either the
// change is "não suportado". Failures throw a Portuguese text.
#include <string>
#include <vector>

namespace tw::os {

// Which manager a change on this PC goes through: "netsh", "resolved",
// "networkmanager", or empty when none can change it.
std::string dnsManager();

// Both check their arguments first and throw "Nome de interface de rede
// inválido." / "Endereço de DNS inválido." before anything runs. The change
// is whole or none: when a later step fails, the earlier ones are undone.
void setInterfaceDns(const std::string& interfaceName, const std::vector<std::string>& servers);
void revertInterfaceDns(const std::string& interfaceName);

// A name the tools are given as an interface: valid UTF-8, 1 to 64
// characters, printable (no control or invisible formatting character), no
// quote of any kind, no leading '-' (read as an option) nor leading or
// trailing space.
bool isValidInterfaceName(const std::string& name);
// Only what an IPv4 or IPv6 literal is made of (digits, hex letters, '.',
// ':'), 2 to 45 characters. The caller parses the address itself; this is
// the layer's own guard against anything else reaching a command line.
bool isPlausibleDnsServer(const std::string& address);

// Throws the Portuguese text for a bad interface name / an empty or bad
// server list, before anything runs.
void checkInterfaceName(const std::string& name);
void checkDnsRequest(const std::string& interfaceName, const std::vector<std::string>& servers);

} // namespace tw::os
