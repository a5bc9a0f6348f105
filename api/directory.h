#pragma once
// The relay directory the server hands out: a JSON file the operator keeps,
// either an array of relays or {"servers": [...], "config": {...},
// "matrix": {...}}. Each relay: name, region, host, port, id.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace twa {

struct Directory {
  QJsonArray servers;
  QJsonObject config;
  QJsonObject matrix;
};

// False with `error` when the file cannot be read or a relay is malformed.
bool loadDirectory(const QString& path, Directory& out, QString& error);

// One relay as JSON text (an object with a positive integer "id", a "host"
// and a "port"), for the database's list; false with `error`.
bool parseRelay(const QByteArray& json, QJsonObject& out, qint64& id, QString& error);

} // namespace twa
