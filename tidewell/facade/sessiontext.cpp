/*
 * Renders one session record three ways: the window's last-session line, the share text and the
 * end-of-session notice. All three read figures through number and measured, so a figure stored as
 * text, NaN or a negative latency drops out and the wording falls back to the game or the
 * duration. The no_server_reply flag outranks any latency figures in every one of them.
 */
#include "sessiontext.h"

#include <cmath>
#include <optional>

namespace tw {
namespace {

// A number, as the record stores one (not a text that reads like one).
std::optional<double> number(const QVariant& v) {
  switch (v.typeId()) {
  case QMetaType::Double:
  case QMetaType::Float:
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::LongLong:
  case QMetaType::ULongLong: {
    const double d = v.toDouble();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  default: return std::nullopt;
  }
}

// A figure that was measured: a number, not negative.
std::optional<double> measured(const QVariant& v) {
  const auto d = number(v);
  return d && *d >= 0 ? d : std::nullopt;
}

long long rounded(double v) {
  return static_cast<long long>(std::floor(v + 0.5)); // halves up, as the window always rounded
}

QString n(double v) {
  return QString::number(rounded(v));
}

} // namespace

QString durationText(double secs) {
  // Rounds first, so 59.6 s becomes 60 and prints "1min". Zero, negative or non-finite input
  // prints "0min", since only 1 to 59 take the seconds form.
  const long long s = std::max(0LL, rounded(std::isfinite(secs) ? secs : 0));
  if (s > 0 && s < 60)
    return QString::number(s) + QStringLiteral("s");
  // Leftover seconds are dropped: 3725 s gives h 1 and m 2, shown as "1h02m" with the minutes
  // padded to two digits.
  const long long h = s / 3600, m = (s % 3600) / 60;
  return h > 0 ? QStringLiteral("%1h%2m").arg(h).arg(m, 2, 10, QLatin1Char('0'))
               : QStringLiteral("%1min").arg(m);
}

QString lastSessionLine(const QVariantMap& record) {
  const QVariant dur = record.value("dur_s");
  // A missing or null dur_s means there was no session; a dur_s that is present but not numeric
  // still counts, with 0 duration.
  if (!dur.isValid() || dur.isNull())
    return QStringLiteral("Inativa");
  QString t = durationText(number(dur).value_or(0));
  const auto direct = measured(record.value("direct_ms")), relay = measured(record.value("relay_ms"));
  if (record.value("no_server_reply").toBool()) {
    t += QStringLiteral(" · sem resposta do servidor do jogo");
  } else if (direct && relay) {
    // Rounded after subtracting: 61.4 and 38.2 give 23.2, shown as "(−23ms)"; a tie or a slower
    // relay says the direct route won.
    const long long saved = rounded(*direct - *relay);
    t += QStringLiteral(" · direta %1ms → relay %2ms").arg(n(*direct), n(*relay));
    t += saved > 0 ? QStringLiteral(" (−%1ms)").arg(saved) : QStringLiteral(" (direta venceu)");
  } else {
    const QString game = record.value("game").toString();
    t += QStringLiteral(" · ") + (game.isEmpty() ? QStringLiteral("sessão anterior") : game);
  }
  if (const double fps = number(record.value("fps_avg")).value_or(0); fps > 0) {
    t += QStringLiteral(" · %1fps").arg(n(fps));
    if (const double low = number(record.value("fps_low1")).value_or(0); low > 0)
      t += QStringLiteral(" (1% %1)").arg(n(low));
  }
  return t;
}

QString shareText(const QVariantMap& record, const QVariantList& badges) {
  QString t = QStringLiteral("Tidewell");
  for (const QVariant& b : badges) {
    const QVariantMap badge = b.toMap();
    // A badge map without an earned key counts as earned; only an explicit false skips it.
    if (badge.isEmpty() || (badge.contains("earned") && !badge.value("earned").toBool()))
      continue;
    if (const QString label = badge.value("label").toString(); !label.isEmpty())
      t += QStringLiteral(" · ") + label.toUpper();
    // The loop stops at the first earned badge even when its label is empty, so a later badge is
    // never used.
    break; // the first earned one only
  }
  const QString game = record.value("game").toString();
  t += QStringLiteral(" · ") + (game.isEmpty() ? QStringLiteral("sessão") : game);
  const double dur = number(record.value("dur_s")).value_or(0);
  const auto direct = measured(record.value("direct_ms")), relay = measured(record.value("relay_ms"));
  if (record.value("no_server_reply").toBool())
    return t + QStringLiteral(" — sem resposta do servidor do jogo");
  if (!direct || !relay)
    return t + QStringLiteral(" — ") + durationText(dur) + QStringLiteral(" otimizados");
  t += QStringLiteral(" — ping %1ms → %2ms").arg(n(*direct), n(*relay));
  // For example, direct 80 and relay 60 give 100·(1−0.75) = 25, shown as "(−25%)"; a direct of 0
  // or a worse relay prints no percent.
  const long long percent = *direct > 0 ? rounded(100 * (1 - *relay / *direct)) : 0;
  if (percent > 0)
    t += QStringLiteral(" (−%1%)").arg(percent);
  t += QStringLiteral(" · ") + durationText(dur);
  // Only a stored count of exactly 0 adds "0 spikes"; a missing or positive count adds nothing.
  if (const auto spikes = number(record.value("spikes")); spikes && *spikes == 0)
    t += QStringLiteral(" · 0 spikes");
  if (const double fps = number(record.value("fps_avg")).value_or(0); fps > 0) {
    t += QStringLiteral(" · %1 fps").arg(n(fps));
    if (const double low = number(record.value("fps_low1")).value_or(0); low > 0)
      t += QStringLiteral(" (1% low %1)").arg(n(low));
  }
  return t;
}

QString sessionResultText(const QVariantMap& record) {
  const QString dur = durationText(number(record.value("dur_s")).value_or(0));
  const QString game = record.value("game").toString();
  const QString lead = game.isEmpty() ? QString() : game + QStringLiteral(": ");
  const auto direct = measured(record.value("direct_ms")), relay = measured(record.value("relay_ms"));
  if (record.value("no_server_reply").toBool())
    return lead + QStringLiteral("sessão de %1 — sem resposta do servidor do jogo").arg(dur);
  if (!direct || !relay)
    return lead + QStringLiteral("sessão de %1").arg(dur);
  // A saving of 23.4 ms reads "−23 ms", while one that rounds to 0 reports the direct route as the
  // best.
  const long long saved = rounded(*direct - *relay);
  if (saved > 0)
    return lead + QStringLiteral("−%1 ms em %2").arg(saved).arg(dur);
  return lead + QStringLiteral("a rota direta foi a melhor em %1").arg(dur);
}

} // namespace tw
