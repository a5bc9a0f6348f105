#include "deviceid.h"

#include "jsonfile.h"
#include "logareas.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QUuid>

namespace tw {
namespace {

// A real id is 36 bytes; some room for a trailing newline or blanks.
constexpr qint64 kMaxDeviceIdBytes = 256;

// Namespace of the ids derived from the machine id (a fixed random UUID).
const QUuid kDerivedNamespace(QStringLiteral("{6c1f4a52-93d7-4c0e-b3a1-5f2d8e7c9b40}"));

bool store(const QString& path, const QString& id) {
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly))
    return false;
  const QByteArray bytes = id.toUtf8();
  if (out.write(bytes) != bytes.size())
    return false;
  return out.commit();
}

// An id for a folder where nothing can be stored: the same on every start of
// this machine (and user, through the folder's path); without a machine id,
// at least the same for the whole run.
QString unstoredId(const QString& dir) {
  const QByteArray machine = QSysInfo::machineUniqueId();
  if (!machine.isEmpty())
    return QUuid::createUuidV5(kDerivedNamespace, machine + '\n' + dir.toUtf8())
        .toString(QUuid::WithoutBraces);
  static QMutex mutex;
  static QHash<QString, QString> ids;
  QMutexLocker lock(&mutex);
  QString& id = ids[dir];
  if (id.isEmpty())
    id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  return id;
}

} // namespace

bool isDeviceIdToken(const QString& id) {
  static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9-]{8,64}$"));
  return token.match(id).hasMatch();
}

QString deviceId(const QString& dir) {
  const QString path = dir + QStringLiteral("/device.id");
  QByteArray bytes;
  switch (readBoundedFile(path, kMaxDeviceIdBytes, bytes)) {
  case FileReadStatus::Ok: {
    const QString stored = QString::fromUtf8(bytes).trimmed();
    if (isDeviceIdToken(stored))
      return stored;
    qCWarning(lcCore, "device.id holds no usable id; replacing it");
    keepUnusableFile(path, true);
    break;
  }
  case FileReadStatus::TooLarge:
    qCWarning(lcCore, "device.id is larger than %lld bytes; replacing it",
              static_cast<long long>(kMaxDeviceIdBytes));
    keepUnusableFile(path, true);
    break;
  case FileReadStatus::Missing: break;
  }
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDir().mkpath(dir);
  if (store(path, id))
    return id;
  qCWarning(lcCore, "device.id could not be written; using an id derived from the machine");
  return unstoredId(dir);
}

} // namespace tw
