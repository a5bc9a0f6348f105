#pragma once
// What the Discord profile shows: the two lines and the start of the shown
// period, from the boost's state and its live figures.
#include <QString>
#include <QVariantMap>

namespace tw {

struct PresenceText {
  QString details;
  QString state;
  qint64 start = 0; // Unix seconds
};

// `badge`: the label of the user's first earned badge, or empty. `game`:
// the boosted game's name, empty when no boost runs. `status`: the engine's
// live figures (direct_ms, cost_ms, boost_s). `idleSince`: when the idle
// period began.
PresenceText presenceText(const QString& badge, const QString& game, const QVariantMap& status,
                          qint64 nowSecs, qint64 idleSince);

} // namespace tw
