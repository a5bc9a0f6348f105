#pragma once
// Frames of the engine service's protocol made by hand: a length prefix of
// any value, and any bytes behind one, to send what the encoder never would.
#include <QByteArray>
#include <QtEndian>

namespace tw::test {

inline QByteArray lengthPrefix(quint32 length) {
  QByteArray out(4, Qt::Uninitialized);
  qToBigEndian(length, out.data());
  return out;
}

inline QByteArray framedText(const QByteArray& body) {
  return lengthPrefix(quint32(body.size())) + body;
}

} // namespace tw::test
