#include "relay.h"

#include <QStringList>

namespace tw {

// Not RelayEntry::parse: a key from the network is a bare "host:port" and a
// '|' in it is part of the host, not a field separator.
Relay Relay::fromKey(const QString& key) {
  const qsizetype colon = key.lastIndexOf(u':');
  if (colon < 0)
    return Relay{key, 0};
  Relay r{key.left(colon), 0};
  if (r.host.size() >= 2 && r.host.startsWith(u'[') && r.host.endsWith(u']'))
    r.host = r.host.mid(1, r.host.size() - 2);
  const QStringView digits = QStringView(key).mid(colon + 1);
  bool ok = false;
  const uint port = digits.toUInt(&ok, 10);
  // toUInt accepts a leading '+' or surrounding spaces; a port is digits only.
  bool plain = !digits.isEmpty();
  for (QChar ch : digits)
    plain = plain && ch >= u'0' && ch <= u'9';
  if (ok && plain && port <= 65535)
    r.port = quint16(port);
  return r;
}

QString Route::toString() const {
  if (m_relays.isEmpty())
    return QStringLiteral("direct");
  QStringList parts;
  for (const Relay& r : m_relays)
    parts << r.toString();
  return parts.join(QStringLiteral(" -> "));
}

} // namespace tw
