/*
 * Builds the Discord lines. With no game it gives an idle pair that keeps idleSince as the start;
 * otherwise it gives the game line and a latency state chosen by which relay figures are positive.
 */
#include "presencetext.h"

#include <cmath>

namespace tw {
namespace {

// Null, non-numeric, infinite, zero or negative values all become 0, which the caller reads as
// absent.
double positive(const QVariant& v) {
  if (v.isNull())
    return 0;
  const double d = v.toDouble();
  return std::isfinite(d) && d > 0 ? d : 0;
}

} // namespace

PresenceText presenceText(const QString& badge, const QString& game, const QVariantMap& status,
                          qint64 nowSecs, qint64 idleSince) {
  const QString prefix = badge.isEmpty() ? QString() : badge + QStringLiteral(" · ");
  if (game.isEmpty())
    return {prefix + QStringLiteral("Tidewell"), QStringLiteral("em espera — pronto pra otimizar"),
            idleSince};
  PresenceText t;
  t.details = prefix + QStringLiteral("Otimizando %1").arg(game);
  const double direct = positive(status.value("direct_ms")), cost = positive(status.value("cost_ms"));
  if (direct > 0 && cost > 0)
    t.state = QStringLiteral("%1 → %2 ms via relay").arg(qRound(direct)).arg(qRound(cost));
  else if (cost > 0)
    t.state = QStringLiteral("%1 ms via relay").arg(qRound(cost));
  else
    t.state = QStringLiteral("rotas otimizadas");
  // For example, now 1000 and boost_s 90 give a start of 910; a missing boost_s reads as 0, so the
  // start is now.
  t.start = nowSecs - status.value("boost_s").toLongLong();
  return t;
}

} // namespace tw
