/*
 * Reads the relay directory file and single relay entries, both as JSON. loadDirectory accepts
 * either a bare array of relays or an object whose servers, config and matrix members fill a
 * Directory, then checks every relay with validRelay. parseRelay checks one relay object the same
 * way and also takes out its numeric id. On failure both set `error` and leave their outputs
 * unchanged.
 */
#include "directory.h"

#include <QFile>
#include <QJsonDocument>

namespace twa {
namespace {

// Valid only when the value is an object with a non-empty host string and a port from 1 to 65535;
// a missing port reads as -1 and fails.
bool validRelay(const QJsonValue& v) {
  const QJsonObject s = v.toObject();
  const int port = s.value("port").toInt(-1);
  return v.isObject() && !s.value("host").toString().isEmpty() && port > 0 && port <= 65535;
}

} // namespace

bool parseRelay(const QByteArray& json, QJsonObject& out, qint64& id, QString& error) {
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
  if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
    error = QStringLiteral("a relay is one JSON object");
    return false;
  }
  const QJsonObject o = doc.object();
  const double number = o.value("id").toDouble(-1);
  // The id must lie in 1..4294967295 and be whole: 7 passes, 7.5 fails because qint64(7.5) is 7,
  // and a missing id reads as -1.
  if (!validRelay(o) || !(number >= 1 && number <= 4294967295.0) || number != double(qint64(number))) {
    error = QStringLiteral("a relay needs a positive integer id, a host and a port (1-65535)");
    return false;
  }
  id = qint64(number);
  out = o;
  return true;
}

bool loadDirectory(const QString& path, Directory& out, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
    return false;
  }
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(4 * 1024 * 1024), &parse);
  if (parse.error != QJsonParseError::NoError) {
    error = QStringLiteral("%1 is not JSON: %2").arg(path, parse.errorString());
    return false;
  }
  Directory d;
  if (doc.isArray()) {
    d.servers = doc.array();
  } else {
    const QJsonObject o = doc.object();
    d.servers = o.value("servers").toArray();
    d.config = o.value("config").toObject();
    d.matrix = o.value("matrix").toObject();
  }
  for (const QJsonValue& v : d.servers) {
    if (!validRelay(v)) {
      error = QStringLiteral("%1: every relay needs a host and a port (1-65535)").arg(path);
      return false;
    }
  }
  out = d;
  return true;
}

} // namespace twa
