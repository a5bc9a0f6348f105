/*
 * Reads and writes the start-up marker: reading compares the file's trimmed UTF-8 text with the
 * version, and writing replaces the file with it.
 */
#include "bootmarker.h"

#include <QFile>

namespace tw {

BootMarkerVerdict readBootMarker(const QString& path, const QString& version) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return BootMarkerVerdict::None;
  const QString content = QString::fromUtf8(f.readAll()).trimmed();
  // A trailing newline still matches; any other text, even empty, counts as Stale.
  return content == version ? BootMarkerVerdict::DiedEarly : BootMarkerVerdict::Stale;
}

bool writeBootMarker(const QString& path, const QString& version) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  return f.write(version.toUtf8()) == version.toUtf8().size();
}

} // namespace tw
