#include "sessions.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/jsonfile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>
#include <limits>

namespace tw {
namespace {

// Byte counters are written as JSON numbers; a double holds them exactly up
// to 2^53, far beyond any session.
quint64 toU64(const QJsonValue& v) {
  const double d = v.toDouble(0);
  if (!(d > 0) || !std::isfinite(d))
    return 0;
  return d >= 18446744073709551615.0 ? ~quint64(0) : quint64(d);
}

SessionRecord fromJson(const QJsonObject& o) {
  SessionRecord r;
  r.ts = qint64(o.value("ts").toDouble(0));
  r.durS = o.value("dur_s").toInt(0);
  r.game = o.value("game").toString();
  r.directMs = o.value("direct_ms").toDouble(-1);
  r.relayMs = o.value("relay_ms").toDouble(-1);
  r.txBytes = toU64(o.value("tx_bytes"));
  r.rxBytes = toU64(o.value("rx_bytes"));
  r.switches = o.value("switches").toInt(0);
  r.spikes = o.value("spikes").toInt(0);
  r.route = o.value("route").toString();
  r.fpsAvg = o.value("fps_avg").toDouble(-1);
  r.fpsLow1 = o.value("fps_low1").toDouble(-1);
  return r;
}

QJsonValue counter(quint64 v) {
  return v <= quint64(std::numeric_limits<qint64>::max()) ? QJsonValue(qint64(v)) : QJsonValue(double(v));
}

QJsonObject toJson(const SessionRecord& r) {
  return QJsonObject{
      {"ts", r.ts},           {"dur_s", r.durS},           {"game", r.game},
      {"direct_ms", r.directMs}, {"relay_ms", r.relayMs},  {"tx_bytes", counter(r.txBytes)},
      {"rx_bytes", counter(r.rxBytes)}, {"switches", r.switches}, {"spikes", r.spikes},
      {"route", r.route},     {"fps_avg", r.fpsAvg},       {"fps_low1", r.fpsLow1},
  };
}

} // namespace

QVariantMap SessionRecord::toMap() const {
  return QVariantMap{
      {"ts", ts},           {"dur_s", durS},         {"game", game},       {"direct_ms", directMs},
      {"relay_ms", relayMs}, {"tx_bytes", txBytes},  {"rx_bytes", rxBytes}, {"switches", switches},
      {"spikes", spikes},   {"route", route},        {"fps_avg", fpsAvg},  {"fps_low1", fpsLow1},
      {"saved_ms", savedMs()},
  };
}

QString SessionHistory::path() { return dataDir() + QStringLiteral("/sessions.json"); }

QList<SessionRecord> SessionHistory::load() {
  QList<SessionRecord> out;
  QFile f(path());
  if (!f.open(QIODevice::ReadOnly))
    return out;
  const QByteArray bytes = f.readAll();
  f.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) {
    // Keep what could not be read: the next append would replace it.
    QFile::remove(path() + QStringLiteral(".bad"));
    QFile::rename(path(), path() + QStringLiteral(".bad"));
    qWarning("engine: sessions.json unreadable; moved aside as sessions.json.bad");
    return out;
  }
  for (const QJsonValue& v : doc.array())
    if (v.isObject())
      out << fromJson(v.toObject());
  return out;
}

bool SessionHistory::append(const SessionRecord& record) {
  QList<SessionRecord> records = load();
  records << record;
  while (records.size() > kKept)
    records.removeFirst();
  QJsonArray array;
  for (const SessionRecord& r : records)
    array << toJson(r);
  QDir().mkpath(dataDir());
  return writeJsonFile(path(), QJsonDocument(array), QJsonDocument::Compact);
}

QVariantMap SessionHistory::lastSession(const QList<SessionRecord>& records) {
  return records.isEmpty() ? QVariantMap() : records.last().toMap();
}

QVariantList SessionHistory::sessionsNewestFirst(const QList<SessionRecord>& records) {
  QVariantList out;
  for (auto it = records.crbegin(); it != records.crend(); ++it)
    out << it->toMap();
  return out;
}

QVariantMap SessionHistory::perGame(const QList<SessionRecord>& records, const QStringList& games) {
  QVariantMap out;
  for (const QString& game : games) {
    double sum = 0;
    int n = 0;
    for (const SessionRecord& r : records) {
      if (r.game == game && r.directMs >= 0 && r.relayMs >= 0) {
        sum += r.savedMs();
        ++n;
      }
    }
    out.insert(game, QVariantMap{{"saved", n ? QVariant(sum / n) : QVariant()}, {"nsess", n}});
  }
  return out;
}

} // namespace tw
