/*
 * Loads the application icon, falling back from embedded PNG to embedded ICO to the file beside
 * the executable.
 */
#include "windowicon.h"

#include "tidewell/os/paths.h"

namespace tw {

QIcon loadWindowIcon() {
  QIcon icon(QStringLiteral(":/tw/tidewell-icon.png"));
  if (icon.isNull())
    icon = QIcon(QStringLiteral(":/tw/tidewell.ico"));
  if (icon.isNull())
    icon = QIcon(QString::fromStdString(os::executableDir()) + QStringLiteral("/tidewell.ico"));
  return icon;
}

} // namespace tw
