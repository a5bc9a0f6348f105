#pragma once
// Making a resolver the DNS server of a network interface, recorded in the
// tweak store under "dns" as {interface, dhcp: true} so the revert of all
// tweaks puts the interface back on the servers the network hands out.
// Blocking (it runs system tools): call it on a worker.
#include <QString>
#include <QStringList>

namespace tw {

class TweakStore;

namespace diag {

inline constexpr char kDnsKey[] = "dns";

// Nothing when "dns" is already recorded: the interface keeps the servers
// of the first apply until the change is reverted. Otherwise the interface
// name and every address are checked, the OS change is made, and only then
// recorded; a record that cannot be saved undoes the change. Throws
// std::runtime_error with a Portuguese text.
void setInterfaceDns(TweakStore& store, const QString& iface, const QStringList& servers);

} // namespace diag
} // namespace tw
