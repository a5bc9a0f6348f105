/*
 * Lists the clip folder's MP4 files for the clip page, and checks that a path handed back names
 * one of them once links are resolved.
 */
#include "clips.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QVariantMap>

namespace tw::clips {

QString sizeText(qint64 bytes) {
  // With the decimal comma a Brazilian reads: "1,5 MB".
  static const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
  // Bytes are divided by 1024 twice, so 1572864 bytes is 1.5 MiB and shows as "1,5 MB".
  return brazil.toString(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QVariantList list(const QString& folder) {
  QVariantList out;
  const QFileInfoList files =
      QDir(folder).entryInfoList({QStringLiteral("*.mp4")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Time);
  for (const QFileInfo& f : files) {
    out.append(QVariantMap{
        {"name", f.fileName()},
        {"path", f.absoluteFilePath()},
        {"size", sizeText(f.size())},
        {"when", f.lastModified().toString(QStringLiteral("dd/MM HH:mm"))},
    });
  }
  return out;
}

std::optional<QString> resolve(const QString& folder, const QString& path) {
  const QString root = QFileInfo(folder).canonicalFilePath();
  const QFileInfo file(path);
  // Empty when the path does not exist, so a missing file is turned away just below.
  const QString canonical = file.canonicalFilePath();
  if (root.isEmpty() || canonical.isEmpty() || !QFileInfo(canonical).isFile())
    return std::nullopt;
  // The trailing slash keeps out a sibling folder whose name starts with the root's, such as
  // clips2 beside clips, and the folder itself.
  if (!canonical.startsWith(root + u'/') ||
      QFileInfo(canonical).suffix().compare(u"mp4", Qt::CaseInsensitive) != 0)
    return std::nullopt;
  return canonical;
}

} // namespace tw::clips
