#pragma once
// The words of a session record (a map as SessionHistory keeps it: dur_s,
// game, direct_ms, relay_ms, spikes, fps_avg, fps_low1) that the window shows
// and the share button copies. Figures that are absent, negative or not
// numbers are left out.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tw {

// 3900 s -> "1h05m", 600 s -> "10min", 44 s -> "44s".
QString durationText(double secs);

// "1h05m · direta 61ms → relay 38ms (−23ms) · 240fps (1% 141)"; "Inativa"
// without a record.
QString lastSessionLine(const QVariantMap& record);

// "Tidewell · FUNDADOR · Counter Strike — ping 80ms → 60ms (−25%) · 1h05m ·
// 0 spikes · 240 fps (1% low 141)": the first earned badge, the game, the
// figures.
QString shareText(const QVariantMap& record, const QVariantList& badges);

// The few words a notification gives at the end of a session:
// "Valorant: −23 ms em 2min", "a rota direta foi a melhor em 2min",
// "sessão de 2min" without figures.
QString sessionResultText(const QVariantMap& record);

} // namespace tw
