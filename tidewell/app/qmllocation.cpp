/*
 * Picks the QML folder: embedded resources win, else the first candidate folder that holds
 * Main.qml.
 */
#include "qmllocation.h"

#include <QDir>
#include <QFileInfo>

namespace tw {

QString locateQml(bool embedded, const QString& exeDir, const QString& currentDir) {
  if (embedded)
    return QStringLiteral("qrc:/tw");
  const QString candidates[] = {
      exeDir + QStringLiteral("/qml"),
      exeDir + QStringLiteral("/../tidewell/ui_qml/qml"),
      currentDir + QStringLiteral("/tidewell/ui_qml/qml"),
  };
  for (const QString& dir : candidates) {
    if (QFileInfo(dir + QStringLiteral("/Main.qml")).isFile())
      return QDir::cleanPath(dir);
  }
  return {};
}

} // namespace tw
