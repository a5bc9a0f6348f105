/*
 * Turns configured relay entry strings into Relay values through RelayEntry::parse, dropping each
 * entry that parse reports invalid and keeping the others in their order.
 */
#include "relaylist.h"

#include "tidewell/core/relayentry.h"

namespace tw {

std::optional<Relay> relayFromEntry(const QString& entry) {
  const RelayEntry e = RelayEntry::parse(entry);
  if (!e.isValid())
    return std::nullopt;
  return Relay{e.host, quint16(e.port)};
}

QList<Relay> relaysFromEntries(const QStringList& entries) {
  QList<Relay> out;
  for (const QString& entry : entries)
    if (const auto r = relayFromEntry(entry))
      out << *r;
  return out;
}

} // namespace tw
