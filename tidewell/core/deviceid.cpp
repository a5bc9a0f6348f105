#include "deviceid.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace tw {

QString deviceId(const QString& dir) {
  const QString path = dir + QStringLiteral("/device.id");
  QFile in(path);
  if (in.open(QIODevice::ReadOnly)) {
    const QString stored = QString::fromUtf8(in.readAll()).trimmed();
    if (stored.size() >= 8)
      return stored;
  }
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDir().mkpath(dir);
  QFile out(path);
  if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    out.write(id.toUtf8());
  return id;
}

} // namespace tw
