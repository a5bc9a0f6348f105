#include "sessions.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/jsonfile.h"
#include "tidewell/core/logareas.h"

#include <QDir>
#include <QFile>
#include <QHash>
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

// A text field of a record: longer texts than any real game name or route
// come from a damaged file and read as empty.
QString boundedText(const QJsonValue& v) {
  const QString text = v.toString();
  return text.size() > SessionHistory::kMaxTextChars ? QString() : text;
}

SessionRecord fromJson(const QJsonObject& o) {
  SessionRecord r;
  r.ts = qint64(o.value("ts").toDouble(0));
  r.durS = o.value("dur_s").toInt(0);
  r.game = boundedText(o.value("game"));
  r.directMs = o.value("direct_ms").toDouble(-1);
  r.relayMs = o.value("relay_ms").toDouble(-1);
  r.txBytes = toU64(o.value("tx_bytes"));
  r.rxBytes = toU64(o.value("rx_bytes"));
  r.switches = o.value("switches").toInt(0);
  r.spikes = o.value("spikes").toInt(0);
  r.route = boundedText(o.value("route"));
  r.fpsAvg = o.value("fps_avg").toDouble(-1);
  r.fpsLow1 = o.value("fps_low1").toDouble(-1);
  r.noServerReply = o.value("no_server_reply").toBool(false);
  return r;
}

QJsonValue counter(quint64 v) {
  return v <= quint64(std::numeric_limits<qint64>::max()) ? QJsonValue(qint64(v)) : QJsonValue(double(v));
}

QJsonObject toJson(const SessionRecord& r) {
  return QJsonObject{
      {"ts", r.ts},
      {"dur_s", r.durS},
      {"game", r.game},
      {"direct_ms", r.directMs},
      {"relay_ms", r.relayMs},
      {"tx_bytes", counter(r.txBytes)},
      {"rx_bytes", counter(r.rxBytes)},
      {"switches", r.switches},
      {"spikes", r.spikes},
      {"route", r.route},
      {"fps_avg", r.fpsAvg},
      {"fps_low1", r.fpsLow1},
      {"no_server_reply", r.noServerReply},
  };
}

} // namespace

QVariantMap SessionRecord::toMap() const {
  return QVariantMap{
      {"ts", ts},
      {"dur_s", durS},
      {"game", game},
      {"direct_ms", directMs},
      {"relay_ms", relayMs},
      {"tx_bytes", txBytes},
      {"rx_bytes", rxBytes},
      {"switches", switches},
      {"spikes", spikes},
      {"route", route},
      {"fps_avg", fpsAvg},
      {"fps_low1", fpsLow1},
      {"no_server_reply", noServerReply},
      {"saved_ms", savedMs()},
  };
}

QString SessionHistory::path() {
  return dataDir() + QStringLiteral("/sessions.json");
}

QList<SessionRecord> SessionHistory::load() {
  QList<SessionRecord> out;
  QByteArray bytes;
  switch (readBoundedFile(path(), kMaxFileBytes, bytes)) {
  case FileReadStatus::Missing: return out;
  case FileReadStatus::TooLarge:
    // Not ours (40 records are a few kilobytes): keep it, start afresh.
    qCWarning(lcEngine, "sessions.json is larger than %lld bytes; not read",
              static_cast<long long>(kMaxFileBytes));
    keepUnusableFile(path(), true);
    return out;
  case FileReadStatus::Ok: break;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  bytes.clear();
  if (err.error != QJsonParseError::NoError || !doc.isArray()) {
    // Keep what could not be read: the next append would replace it.
    qCWarning(lcEngine, "sessions.json unreadable");
    keepUnusableFile(path(), true);
    return out;
  }
  // Only the newest records are kept, whatever the file holds.
  const QJsonArray array = doc.array();
  for (qsizetype i = array.size() - 1; i >= 0 && out.size() < kKept; --i)
    if (array.at(i).isObject())
      out.prepend(fromJson(array.at(i).toObject()));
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
  // One pass over the records, then one look-up per game.
  // Every session counts; the saving is the mean of those that measured
  // both paths.
  struct Sum {
    double saved = 0;
    int measured = 0;
    int n = 0;
  };
  QHash<QString, Sum> sums;
  for (const SessionRecord& r : records) {
    Sum& s = sums[r.game];
    ++s.n;
    if (r.directMs >= 0 && r.relayMs >= 0) {
      s.saved += r.savedMs();
      ++s.measured;
    }
  }
  QVariantMap out;
  for (const QString& game : games) {
    const Sum s = sums.value(game);
    out.insert(game, QVariantMap{{"saved", s.measured ? QVariant(s.saved / s.measured) : QVariant()},
                                 {"nsess", s.n},
                                 {"nmeasured", s.measured}});
  }
  return out;
}

} // namespace tw
