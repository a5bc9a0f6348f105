#include "pins.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#ifndef TW_API_PINS
#define TW_API_PINS ""
#endif

namespace tw {

QList<QByteArray> parsePins(const QString& text) {
  QList<QByteArray> out;
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  for (QString pin : text.split(u',', Qt::SkipEmptyParts)) {
    pin = pin.trimmed().remove(u':');
    if (hex.match(pin).hasMatch())
      out << QByteArray::fromHex(pin.toLatin1());
  }
  return out;
}

const QList<QByteArray>& apiPins() {
  static const QList<QByteArray> pins =
      parsePins(QStringLiteral(TW_API_PINS)) + parsePins(qEnvironmentVariable("TIDEWELL_API_PINS"));
  return pins;
}

bool certificateMatches(const QSslCertificate& cert, const QList<QByteArray>& pins) {
  if (cert.isNull())
    return false;
  return pins.contains(QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha256));
}

} // namespace tw
