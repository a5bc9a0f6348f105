/*
 * Adapts the std-only envelope API to Qt byte containers. A QByteArrayView is reinterpreted as a
 * byte span without copying, and sealing writes straight into a QByteArray sized by
 * Envelope::sealedSize.
 */
#include "envelopeqt.h"

#include <QString>

namespace tw {

namespace {
std::span<const std::uint8_t> bytes(QByteArrayView v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), std::size_t(v.size())};
}
} // namespace

QByteArray sealDatagram(const RelayCredential& credential, quint8 type, quint32 id, quint32 seq,
                        QByteArrayView payload) {
  // The buffer is exactly sealedSize for the credential's own encrypt flag, the size sealTo needs,
  // so its length_error cannot be thrown here; the bytes are left uninitialized because the packet
  // fills all of them.
  QByteArray out(qsizetype(Envelope::sealedSize(std::size_t(payload.size()), credential.encrypt())),
                 Qt::Uninitialized);
  Envelope::sealTo(credential, type, id, seq, bytes(payload),
                   {reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(out.size())});
  return out;
}

Packet openDatagram(const RelayCredential& credential, QByteArrayView datagram) {
  return Envelope::open(credential, bytes(datagram));
}

RelayCredential makeCredential(QByteArrayView key, quint32 uid, quint32 exp, bool encrypt) {
  return RelayCredential(bytes(key), uid, exp, encrypt);
}

RelayCredential credentialFromSecret(const QString& secret) {
  // The UTF-8 bytes of the text are the key, so the same secret gives the same key on any
  // platform.
  return makeCredential(secret.toUtf8(), 0, 0, false);
}

} // namespace tw
