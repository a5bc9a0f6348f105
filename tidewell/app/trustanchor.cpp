#include "trustanchor.h"

#include "tidewell/os/paths.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace tw {

QString trustAnchorPath() {
  const QString nextToExe = QString::fromStdString(os::executableDir()) + QStringLiteral("/ca.pem");
  if (QFile::exists(nextToExe))
    return nextToExe;
  return QDir::currentPath() + QStringLiteral("/tidewell/ca.pem");
}

bool installTrustAnchor(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return false;
  const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
  if (certs.isEmpty() || certs.first().isNull())
    return false;
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setCaCertificates({certs.first()});
  QSslConfiguration::setDefaultConfiguration(conf);
  return true;
}

} // namespace tw
