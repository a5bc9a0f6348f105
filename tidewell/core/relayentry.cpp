/*
 * Turns one relay entry text into its fields and collects the distinct regions of a list of
 * entries. parse never fails: a bad host or port is left empty or zero, and isValid() decides.
 */
#include "relayentry.h"

#include <QStringList>

#include <algorithm>

namespace tw {

RelayEntry RelayEntry::parse(const QString& text) {
  RelayEntry e;
  QStringList fields = text.split(u'|');
  for (QString& f : fields)
    f = f.trimmed();
  QString address;
  switch (fields.size()) {
  case 1: address = fields[0]; break;
  case 2:
    e.name = fields[0];
    address = fields[1];
    break;
  case 3:
    e.name = fields[0];
    e.region = fields[1];
    address = fields[2];
    break;
  default: return e; // more than three fields: no host, hence invalid
  }

  // The last colon splits host from port, so "[::1]:443" gives host "[::1]", then "::1" once the
  // brackets go, and port 443. An unbracketed IPv6 literal splits at its last colon instead.
  const qsizetype colon = address.lastIndexOf(u':');
  e.host = colon < 0 ? address : address.left(colon);
  if (e.host.size() >= 2 && e.host.startsWith(u'[') && e.host.endsWith(u']'))
    e.host = e.host.mid(1, e.host.size() - 2);
  if (colon >= 0) {
    bool ok = false;
    // Text that is not a decimal integer, such as "" after a trailing colon, leaves port 0, which
    // isValid() rejects.
    const int port = address.mid(colon + 1).toInt(&ok, 10);
    e.port = ok ? port : 0;
  }
  if (e.name.isEmpty())
    e.name = e.host;
  return e;
}

QStringList RelayEntry::regionsOf(const QList<RelayEntry>& entries) {
  QStringList out;
  for (const RelayEntry& e : entries)
    if (!e.region.isEmpty() && !out.contains(e.region))
      out << e.region;
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace tw
