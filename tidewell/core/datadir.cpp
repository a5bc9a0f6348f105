#include "datadir.h"

#include <QDir>

namespace tw {

QString dataDir() {
  QString base = qEnvironmentVariable("APPDATA");
  if (base.isEmpty())
    base = QDir::homePath();
  while (base.size() > 1 && (base.endsWith(u'/') || base.endsWith(u'\\')))
    base.chop(1);
  return base + QStringLiteral("/Tidewell");
}

} // namespace tw
