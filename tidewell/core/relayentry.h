#pragma once
#include <QList>
#include <QString>
#include <QStringList>

namespace tw {

// One relay entry as typed by the user or produced by the server directory:
// "name|region|host:port", "name|host:port" or "host:port".
struct RelayEntry {
  QString name;   // given name, or the host when none is given
  QString region; // empty when not given
  QString host;   // brackets of an IPv6 literal removed
  int port = 0;   // 0 when missing or not an integer; may be out of range

  bool isValid() const { return !host.isEmpty() && port >= 1 && port <= 65535; }
  QString address() const { return host + u':' + QString::number(port); }

  static RelayEntry parse(const QString& text);
  // The distinct non-empty regions of these entries, sorted.
  static QStringList regionsOf(const QList<RelayEntry>& entries);
};

} // namespace tw
