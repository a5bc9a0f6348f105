/*
 * Turns comma-separated hex fingerprints into raw SHA-256 pins and checks a reply's server
 * certificate against them. apiPins() merges the build-time list with the environment's list once.
 * pinReply() hooks three signals of one reply, so the certificate is compared after the handshake,
 * on certificate errors and when headers arrive.
 */
#include "pins.h"

#include "tidewell/core/logareas.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>

#ifndef TW_API_PINS
#define TW_API_PINS ""
#endif

namespace tw {

QList<QByteArray> parsePins(const QString& text) {
  QList<QByteArray> out;
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  for (QString pin : text.split(u',', Qt::SkipEmptyParts)) {
    // Colons are dropped before matching, so "AB:CD:..." and "ABCD..." give the same 32 bytes; an
    // entry of any other length or with a non-hex digit is skipped.
    pin = pin.trimmed().remove(u':');
    if (hex.match(pin).hasMatch())
      out << QByteArray::fromHex(pin.toLatin1());
  }
  return out;
}

const QList<QByteArray>& apiPins() {
  // A function-local static is built on the first call, so later changes to the environment
  // variable are not seen for the rest of the process.
  static const QList<QByteArray> pins =
      parsePins(QStringLiteral(TW_API_PINS)) + parsePins(qEnvironmentVariable("TIDEWELL_API_PINS"));
  return pins;
}

bool certificateMatches(const QSslCertificate& cert, const QList<QByteArray>& pins) {
  if (cert.isNull())
    return false;
  return pins.contains(QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha256));
}

bool isPinnedPeer(QNetworkReply* reply, const QList<QByteArray>& pins) {
  const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
  // Only the first certificate of the chain (the server's own) counts; a pinned intermediate or
  // root never matches, and an empty chain never does either.
  return !chain.isEmpty() && certificateMatches(chain.first(), pins);
}

void pinReply(QNetworkReply* reply, const QList<QByteArray>& pins) {
  if (pins.isEmpty() || reply->url().scheme() != u"https")
    return;
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, pins] {
    if (!isPinnedPeer(reply, pins)) {
      qCWarning(lcCloud, "the server's certificate is not one of ours; request not sent");
      reply->abort();
    }
  });
  // A pinned certificate overrides every reported error, which lets a self-signed server through;
  // for an unpinned one the errors are left to end the request.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, pins](const QList<QSslError>&) {
    if (isPinnedPeer(reply, pins))
      reply->ignoreSslErrors();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, pins] {
    if (!isPinnedPeer(reply, pins))
      reply->abort();
  });
}

} // namespace tw
