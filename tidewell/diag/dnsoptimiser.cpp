#include "dnsoptimiser.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/dnsconfig.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QMutexLocker>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::diag {

namespace {

// The addresses in their canonical form; anything that is not a plain IPv4
// or IPv6 address (a host name, a scope, stray text) is refused.
std::vector<std::string> checkedServers(const QStringList& servers) {
  if (servers.isEmpty())
    throw std::runtime_error("Endereço de DNS inválido.");
  std::vector<std::string> out;
  for (const QString& s : servers) {
    const QHostAddress address(s);
    const bool ip = address.protocol() == QAbstractSocket::IPv4Protocol ||
                    address.protocol() == QAbstractSocket::IPv6Protocol;
    // IPv4 only as four decimal numbers: the parser also takes the old
    // short and hexadecimal forms ("1.1", "0x1.1.1.1"), which name other
    // servers than they seem to.
    const bool dotted = s.split(u'.').size() == 4 && std::all_of(s.cbegin(), s.cend(), [](QChar c) {
                          return c == u'.' || (c >= u'0' && c <= u'9');
                        });
    if (!ip || !address.scopeId().isEmpty() || s.trimmed() != s ||
        (address.protocol() == QAbstractSocket::IPv4Protocol && !dotted))
      throw std::runtime_error("Endereço de DNS inválido.");
    out.push_back(address.toString().toStdString());
  }
  return out;
}

} // namespace

void setInterfaceDns(TweakStore& store, const QString& iface, const QStringList& servers) {
  const std::string name = iface.toStdString();
  if (!os::isValidInterfaceName(name))
    throw std::runtime_error("Nome de interface de rede inválido.");
  const std::vector<std::string> addresses = checkedServers(servers);

  QMutexLocker lock(&store.operationLock());
  if (store.contains(kDnsKey))
    return;
  os::setInterfaceDns(name, addresses);
  QString reason;
  if (!store.set(kDnsKey, QJsonObject{{"interface", iface}, {"dhcp", true}}, &reason)) {
    try {
      os::revertInterfaceDns(name);
      store.remove(kDnsKey);
    } catch (const std::exception& e) {
      // Still changed and recorded in memory: the next save may keep it.
      qCWarning(lcTweaks, "dns could not be recorded nor undone: %s", e.what());
    }
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  }
  qCInfo(lcTweaks, "applied dns on %s", qUtf8Printable(iface));
}

} // namespace tw::diag
