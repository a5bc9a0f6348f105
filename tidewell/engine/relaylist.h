#pragma once
// The configured relay list as the engine uses it.
#include "relay.h"

#include <QStringList>

#include <optional>

namespace tw {

// A relay entry as configured ("name|region|host:port", "name|host:port" or
// "host:port"); nullopt without a host or with a port outside 1..65535.
std::optional<Relay> relayFromEntry(const QString& entry);

// The valid entries of a configured list, in order.
QList<Relay> relaysFromEntries(const QStringList& entries);

} // namespace tw
