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

} // namespace twa
