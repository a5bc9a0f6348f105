#include "directory.h"

#include <QFile>
#include <QJsonDocument>

namespace twa {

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
    const QJsonObject s = v.toObject();
    const int port = s.value("port").toInt(-1);
    if (!v.isObject() || s.value("host").toString().isEmpty() || port <= 0 || port > 65535) {
      error = QStringLiteral("%1: every relay needs a host and a port (1-65535)").arg(path);
      return false;
    }
  }
  out = d;
  return true;
}

} // namespace twa
