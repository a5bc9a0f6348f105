#include "datadir.h"

#include "jsonfile.h"
#include "logareas.h"

#include <QDir>
#include <QTemporaryFile>

namespace tw {

QString dataDir() {
  QString base = qEnvironmentVariable("APPDATA");
  if (base.isEmpty())
    base = QDir::homePath();
  while (base.size() > 1 && (base.endsWith(u'/') || base.endsWith(u'\\')))
    base.chop(1);
  return base + QStringLiteral("/Tidewell");
}

QString dataDirProblem(const QString& dir) {
  QDir().mkpath(dir); // a failure shows in the probe below, with its cause
  QTemporaryFile probe(dir + QStringLiteral("/.write-test-XXXXXX"));
  QString systemText;
  if (!probe.open())
    systemText = probe.errorString();
  else if (probe.write("x", 1) != 1 || !probe.flush())
    systemText = probe.errorString();
  else
    return {};
  qCWarning(lcCore, "data directory %s is not writable: %s", qUtf8Printable(dir), qUtf8Printable(systemText));
  return QStringLiteral(
             "Não foi possível gravar na pasta de dados %1: %2. Suas configurações não serão salvas.")
      .arg(QDir::toNativeSeparators(dir), fileErrorReason(systemText, dir + QStringLiteral("/config.json")));
}

} // namespace tw
