#include "jsonfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tw {

JsonRead readJsonObject(const QString& path) {
  JsonRead r;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return r;
  const QByteArray bytes = f.readAll();
  f.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error == QJsonParseError::NoError && doc.isObject()) {
    r.object = doc.object();
    r.status = JsonReadStatus::Ok;
    return r;
  }
  r.status = JsonReadStatus::Malformed;
  const QString keep = path + QStringLiteral(".bad");
  QFile::remove(keep);
  if (QFile::copy(path, keep))
    qWarning("core: %s is not valid JSON; kept a copy as %s", qUtf8Printable(QFileInfo(path).fileName()),
             qUtf8Printable(QFileInfo(keep).fileName()));
  return r;
}

bool writeJsonFile(const QString& path, const QJsonDocument& doc, QJsonDocument::JsonFormat format) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  const QByteArray bytes = doc.toJson(format);
  // QSaveFile does not notice a write error raised while its buffer is
  // flushed inside commit() and would publish a truncated file: flush here
  // and check.
  if (f.write(bytes) != bytes.size() || !f.flush()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

} // namespace tw
