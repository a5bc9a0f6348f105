#include "trustanchor.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/logareas.h"
#include "tidewell/os/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace tw {

QString trustAnchorPath() {
  return trustAnchorPathFor(QString::fromStdString(os::executableDir()), dataDir());
}

QString trustAnchorPathFor(const QString& exeDir, const QString& dataDir) {
  const QString inData = dataDir + QStringLiteral("/ca.pem");
  QStringList places{inData};
  if (!exeDir.isEmpty())
    places = {exeDir + QStringLiteral("/ca.pem"),
              QDir::cleanPath(exeDir + QStringLiteral("/../share/tidewell/ca.pem")), inData};
  for (const QString& place : places) {
    if (QFileInfo(place).isFile())
      return QFileInfo(place).absoluteFilePath();
  }
  return inData;
}

bool installTrustAnchor(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return false;
  const QList<QSslCertificate> certs = QSslCertificate::fromData(f.read(1 << 20), QSsl::Pem);
  if (certs.isEmpty() || certs.first().isNull())
    return false;
  // The default configuration may list no authority at all while the
  // system's are looked up on demand; a list of our own turns that look-up
  // off, so it starts with the system's.
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> cas = conf.caCertificates();
  for (const QSslCertificate& system : QSslConfiguration::systemCaCertificates()) {
    if (!cas.contains(system))
      cas << system;
  }
  if (!cas.contains(certs.first()))
    cas << certs.first();
  conf.setCaCertificates(cas);
  QSslConfiguration::setDefaultConfiguration(conf);
  qCInfo(lcCloud, "trusting the extra authority in %s", qUtf8Printable(path));
  return true;
}

} // namespace tw
