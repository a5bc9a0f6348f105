#pragma once
// The API servers' certificates the program trusts: SHA-256 fingerprints of
// the server's own certificate. The deployment's pins are a build setting
// (TW_API_PINS); TIDEWELL_API_PINS adds pins at run time, next to
// TIDEWELL_API (a self-hosted or local server). With no pin at all the
// ordinary certificate validation decides alone.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>

class QNetworkReply;

namespace tw {

// Parses "hex,hex,..." (64 hex digits each, ":" separators allowed); bad
// entries are skipped.
QList<QByteArray> parsePins(const QString& text);

// The process-wide pin set: built once, thread-safe.
const QList<QByteArray>& apiPins();

bool certificateMatches(const QSslCertificate& cert, const QList<QByteArray>& pins);

// Whether the reply's server presented one of the pinned certificates.
bool isPinnedPeer(QNetworkReply* reply, const QList<QByteArray>& pins);

// Puts an https reply under the pin rule (nothing to do with no pins or over
// plain http): the server is checked as soon as the handshake is done, before
// a byte of the request (a bearer token included) is sent, and again when the
// headers arrive; an unpinned server's reply is aborted. A pinned
// certificate needs no authority (a self-hosted server).
void pinReply(QNetworkReply* reply, const QList<QByteArray>& pins);

} // namespace tw
