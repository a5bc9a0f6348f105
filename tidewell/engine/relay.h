#pragma once
#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

namespace tw {

// A relay server: host text (dotted IPv4 or DNS name) and UDP port. Equal
// when host text and port are equal. Display form "host:port", which is also
// its key in JSON objects.
struct Relay {
  QString host;
  quint16 port = 0;

  QString toString() const { return host + u':' + QString::number(port); }

  // A "host:port" key as received from a relay: everything before the last
  // colon is the host; a missing colon, or a port that is not a decimal
  // number in 0..65535, gives port 0. Never fails.
  static Relay fromKey(const QString& key);

  friend bool operator==(const Relay& a, const Relay& b) { return a.port == b.port && a.host == b.host; }
  friend bool operator!=(const Relay& a, const Relay& b) { return !(a == b); }
};

inline size_t qHash(const Relay& r, size_t seed = 0) {
  return qHashMulti(seed, r.host, r.port);
}

// A path through zero (direct), one or two relays, in path order.
class Route {
public:
  Route() = default;
  explicit Route(const Relay& entry) : m_relays{entry} {}
  Route(const Relay& entry, const Relay& exit) : m_relays{entry, exit} {}

  bool isDirect() const { return m_relays.isEmpty(); }
  const QList<Relay>& relays() const { return m_relays; }
  qsizetype size() const { return m_relays.size(); }

  // "direct", or the relays' display forms joined by " -> ".
  QString toString() const;

  friend bool operator==(const Route& a, const Route& b) { return a.m_relays == b.m_relays; }
  friend bool operator!=(const Route& a, const Route& b) { return !(a == b); }

private:
  QList<Relay> m_relays;
};

} // namespace tw
