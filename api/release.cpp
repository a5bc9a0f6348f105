#include "release.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace twa {

bool loadRelease(const QString& manifestPath, Release& out, QString& error) {
  QFile f(manifestPath);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read %1").arg(manifestPath);
    return false;
  }
  const QJsonObject o = QJsonDocument::fromJson(f.read(1024 * 1024)).object();
  static const QRegularExpression versionRule(QStringLiteral("^\\d+(\\.\\d+){0,3}$"));
  static const QRegularExpression nameRule(QStringLiteral("^[a-z0-9-]{1,32}$"));
  Release r;
  r.version = o.value("version").toString();
  if (!versionRule.match(r.version).hasMatch()) {
    error = QStringLiteral("%1: \"version\" must be digits and dots").arg(manifestPath);
    return false;
  }
  const QDir base = QFileInfo(manifestPath).absoluteDir();
  const QJsonObject platforms = o.value("platforms").toObject();
  for (auto it = platforms.begin(); it != platforms.end(); ++it) {
    const QJsonObject p = it.value().toObject();
    const QString file = p.value("file").toString();
    if (!nameRule.match(it.key()).hasMatch() || file.isEmpty()) {
      error = QStringLiteral("%1: platform \"%2\" needs a plain name and a file").arg(manifestPath, it.key());
      return false;
    }
    ReleaseFile rf;
    rf.path = base.absoluteFilePath(file);
    rf.sig = p.value("sig").toString();
    QFile installer(rf.path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!installer.open(QIODevice::ReadOnly) || !hash.addData(&installer)) {
      error = QStringLiteral("cannot read %1").arg(rf.path);
      return false;
    }
    rf.sha256 = QString::fromLatin1(hash.result().toHex());
    r.platforms.insert(it.key(), rf);
  }
  out = r;
  return true;
}

} // namespace twa
