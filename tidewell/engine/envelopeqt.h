#pragma once
// QByteArray conveniences over the Qt-free envelope, for Qt callers.

#include "envelope.h"

#include <QByteArray>
#include <QByteArrayView>

namespace tw {

// Envelope::seal into a QByteArray (one allocation: the result).
QByteArray sealDatagram(const RelayCredential& credential, quint8 type, quint32 id, quint32 seq,
                        QByteArrayView payload);

// Envelope::open over a received datagram; throws BadPacket.
Packet openDatagram(const RelayCredential& credential, QByteArrayView datagram);

// A view of an opened packet's payload (valid while the packet lives).
inline QByteArrayView payloadView(const Packet& packet) {
  return QByteArrayView(packet.payload.data(), qsizetype(packet.payload.size()));
}

// A credential over raw key bytes (as the server directory hands them out).
RelayCredential makeCredential(QByteArrayView key, quint32 uid, quint32 exp, bool encrypt);

// The credential of the configured shared secret: its UTF-8 text as key,
// uid = exp = 0, plain packets.
RelayCredential credentialFromSecret(const QString& secret);

} // namespace tw
