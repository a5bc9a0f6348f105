/*
 * Maps each relay-protocol message onto the envelope. Builders encode a payload, as compact JSON
 * or, for TCP tunnel frames, as a fixed binary header, and seal it under a type, id and seq with
 * sealDatagram or Envelope::sealInPlace. Parsers work the other way on an opened payload: they
 * check every member's type and range through the helpers in the anonymous namespace and return
 * nullopt for anything malformed. A bad required member refuses the whole message, while the
 * optional "fec" and "exit_port" fall back to 0 instead.
 */
#include "protocol.h"

#include "envelopeqt.h"
#include "fec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace tw {

bool isKnownType(quint8 type) {
  return (type >= 1 && type <= 7) || (type >= 10 && type <= 13);
}

namespace protocol {

namespace {

constexpr quint8 t(PacketType type) {
  return quint8(type);
}

QByteArray compact(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The payload as a JSON object, or nullopt. The bytes are not copied.
std::optional<QJsonObject> objectOf(QByteArrayView payload) {
  const QByteArray raw = QByteArray::fromRawData(payload.data(), payload.size());
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(raw, &error);
  // A parse error, or a top-level array or scalar, gives nullopt.
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return std::nullopt;
  return doc.object();
}

// A JSON number holding an integer in [lo, hi].
std::optional<double> integerIn(const QJsonValue& v, double lo, double hi) {
  if (!v.isDouble())
    return std::nullopt;
  const double d = v.toDouble();
  // The negated range test also refuses NaN, and the floor test refuses fractions, so 3.0 passes
  // and 3.5 does not. Example: a port of 65536 fails the range 1..65535.
  if (!(d >= lo && d <= hi) || d != std::floor(d))
    return std::nullopt;
  return d;
}

// A dotted IPv4 address in its canonical form ("127.1" and "010.0.0.1" are refused).
std::optional<QHostAddress> ipv4Of(const QString& text) {
  QHostAddress a;
  // The protocol check refuses IPv6 text, and the round trip through toString refuses any
  // non-canonical spelling.
  if (!a.setAddress(text) || a.protocol() != QAbstractSocket::IPv4Protocol || a.toString() != text)
    return std::nullopt;
  return a;
}

QJsonArray relayArray(const Relay& r) {
  return QJsonArray{r.host, int(r.port)};
}

// [host, port] with a non-empty host text and a port in 1..65535.
std::optional<Relay> relayOf(const QJsonValue& v) {
  if (!v.isArray())
    return std::nullopt;
  const QJsonArray a = v.toArray();
  if (a.size() != 2 || !a.at(0).isString())
    return std::nullopt;
  const QString host = a.at(0).toString();
  const auto port = integerIn(a.at(1), 1, 65535);
  // The host is only checked for being non-empty, so names pass here as well as addresses.
  if (host.isEmpty() || !port)
    return std::nullopt;
  return Relay{host, quint16(*port)};
}

std::optional<QList<Relay>> relayListOf(const QJsonValue& v) {
  if (!v.isArray())
    return std::nullopt;
  const QJsonArray a = v.toArray();
  QList<Relay> out;
  out.reserve(a.size());
  for (const QJsonValue& e : a) {
    const auto r = relayOf(e);
    // One malformed element refuses the whole list, while an empty array gives an empty list.
    if (!r)
      return std::nullopt;
    out.append(*r);
  }
  return out;
}

// A round-trip time as a relay reports it: null is unusable, a number is
// taken as is, anything else reads as 0.
std::optional<double> rttOf(const QJsonValue& v) {
  if (v.isNull())
    return std::nullopt;
  return v.isDouble() ? v.toDouble() : 0.0;
}

QJsonValue rttValue(const std::optional<double>& ms) {
  // The inverse of rttOf: nullopt is written as JSON null.
  return ms ? QJsonValue(*ms) : QJsonValue(QJsonValue::Null);
}

} // namespace

OpenRequest OpenRequest::forRoute(const QHostAddress& target, quint16 targetPort, const Route& route) {
  OpenRequest r{target, targetPort, {}};
  const QList<Relay>& relays = route.relays();
  // Index 0 is the entry relay, which receives the OPEN itself, so via starts at index 1. A
  // one-relay route gives an empty via.
  for (qsizetype i = 1; i < relays.size(); ++i)
    r.via.append(relays.at(i));
  return r;
}

PeersRequest PeersRequest::forRelay(const QList<Relay>& list, const Relay& addressed,
                                    std::optional<QString> target) {
  PeersRequest r{{}, std::move(target)};
  for (const Relay& relay : list)
    if (relay != addressed)
      r.peers.append(relay);
  return r;
}

// --- encoders ---------------------------------------------------------------

QByteArray encodeOpen(const OpenRequest& request) {
  QJsonArray via;
  for (const Relay& r : request.via)
    via.append(relayArray(r));
  QJsonObject o{
      {QStringLiteral("target"), QJsonArray{request.target.toString(), int(request.targetPort)}},
      {QStringLiteral("via"), via},
  };
  // fec and exit_port are written only when non-zero, and parseOpen reads an absent member as 0,
  // so 0 survives the round trip.
  if (request.fec > 0)
    o.insert(QStringLiteral("fec"), request.fec);
  if (request.exitPort != 0)
    o.insert(QStringLiteral("exit_port"), int(request.exitPort));
  return compact(o);
}

QByteArray encodePeers(const PeersRequest& request) {
  QJsonArray peers;
  for (const Relay& r : request.peers)
    peers.append(relayArray(r));
  QJsonObject o{{QStringLiteral("peers"), peers}};
  if (request.target)
    o.insert(QStringLiteral("target"), *request.target);
  return compact(o);
}

QByteArray encodePeersReply(const PeersReply& reply) {
  QJsonObject rtts;
  for (const PeerRtt& p : reply.rtts)
    rtts.insert(p.relay.toString(), rttValue(p.ms));
  QJsonObject o{{QStringLiteral("rtts"), rtts}};
  // hasTargetRtt alone decides whether the member is written, so an absent target_rtt and a null
  // one stay distinct, as parsePeersReply reads them.
  if (reply.hasTargetRtt)
    o.insert(QStringLiteral("target_rtt"), rttValue(reply.targetRtt));
  return compact(o);
}

QByteArray encodeLost(const QList<quint32>& lost) {
  QJsonArray a;
  for (qsizetype i = 0; i < lost.size() && i < kMaxLost; ++i)
    a.append(qint64(lost.at(i)));
  return compact(QJsonObject{{QStringLiteral("lost"), a}});
}

// --- builders ---------------------------------------------------------------

QByteArray buildPing(const RelayCredential& c, quint32 probeId) {
  // The two-byte view leaves out the string literal's terminating NUL.
  return sealDatagram(c, t(PacketType::PING), probeId, 0, QByteArrayView("tw", 2));
}

QByteArray buildPong(const RelayCredential& c, quint32 probeId, quint32 seq) {
  return sealDatagram(c, t(PacketType::PONG), probeId, seq, {});
}

QByteArray buildOpen(const RelayCredential& c, quint32 sessionId, quint32 seq, const OpenRequest& request) {
  return sealDatagram(c, t(PacketType::OPEN), sessionId, seq, encodeOpen(request));
}

QByteArray buildUp(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload) {
  return sealDatagram(c, t(PacketType::UP), sessionId, seq, payload);
}

QByteArray buildDown(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload) {
  return sealDatagram(c, t(PacketType::DOWN), sessionId, seq, payload);
}

QByteArray buildPeers(const RelayCredential& c, quint32 requestId, const PeersRequest& request) {
  return sealDatagram(c, t(PacketType::PEERS), requestId, 0, encodePeers(request));
}

QByteArray buildPeersReply(const RelayCredential& c, quint32 requestId, quint32 seq,
                           const PeersReply& reply) {
  return sealDatagram(c, t(PacketType::PEERS_REPLY), requestId, seq, encodePeersReply(reply));
}

QByteArray buildStatus(const RelayCredential& c, quint32 sessionId, quint32 seq, const QJsonObject& status) {
  return sealDatagram(c, t(PacketType::STATUS), sessionId, seq, compact(status));
}

QByteArray buildLost(const RelayCredential& c, quint32 sessionId, quint32 seq, const QList<quint32>& lost) {
  return sealDatagram(c, t(PacketType::LOST), sessionId, seq, encodeLost(lost));
}

QByteArray buildFec(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload) {
  return sealDatagram(c, t(PacketType::FEC), sessionId, seq, payload);
}

QByteArray buildTcp(const RelayCredential& c, quint32 tunnelId, quint32 seq, quint16 connection, TcpKind kind,
                    quint32 value, QByteArrayView data) {
  // The frame is written straight into the datagram and sealed in place: one
  // allocation per frame.
  const std::size_t payloadSize = std::size_t(kTcpFrameHeader + data.size());
  // Example: 10 data bytes make a 17-byte payload, and sealedSize adds the envelope's own bytes
  // around it.
  QByteArray out(qsizetype(Envelope::sealedSize(payloadSize, c.encrypt())), Qt::Uninitialized);
  auto* buf = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t* frame = buf + Envelope::payloadOffset(c.encrypt());
  // Layout: bytes 0-1 hold the connection and byte 2 the kind, bytes 3-6 the value, with the
  // numbers big-endian, and the data follows. parseTcpFrame reads the same offsets, and
  // payloadOffset lets sealInPlace seal the frame where it lies.
  qToBigEndian<quint16>(connection, frame);
  frame[2] = quint8(kind);
  qToBigEndian<quint32>(value, frame + 3);
  if (!data.isEmpty())
    std::memcpy(frame + kTcpFrameHeader, data.data(), std::size_t(data.size()));
  Envelope::sealInPlace(c, t(PacketType::TCP), tunnelId, seq, {buf, std::size_t(out.size())}, payloadSize);
  return out;
}

QByteArray buildTcpOpen(const RelayCredential& c, quint32 tunnelId, quint32 seq, quint16 connection,
                        const TcpTarget& destination) {
  std::uint8_t data[6];
  // 6 bytes: the IPv4 address big-endian, then the port big-endian, as parseTcpTarget reads them.
  qToBigEndian<quint32>(destination.address.toIPv4Address(), data);
  qToBigEndian<quint16>(destination.port, data + 4);
  return buildTcp(c, tunnelId, seq, connection, TcpKind::Open, 0, QByteArrayView(data, 6));
}

// --- parsers ----------------------------------------------------------------

std::optional<OpenRequest> parseOpen(QByteArrayView payload) {
  const auto o = objectOf(payload);
  if (!o)
    return std::nullopt;
  const QJsonValue target = o->value(QStringLiteral("target"));
  if (!target.isArray())
    return std::nullopt;
  const QJsonArray t = target.toArray();
  if (t.size() != 2 || !t.at(0).isString())
    return std::nullopt;
  // target must be exactly [canonical IPv4 text, integer port 1..65535]. A host name is refused
  // here, unlike the relays in via.
  const auto address = ipv4Of(t.at(0).toString());
  const auto port = integerIn(t.at(1), 1, 65535);
  if (!address || !port)
    return std::nullopt;
  // via is required: an absent member is not an array, so it refuses the OPEN, while an empty
  // array is accepted.
  const auto via = relayListOf(o->value(QStringLiteral("via")));
  if (!via)
    return std::nullopt;
  // An unusable "fec" asks for no protection rather than failing the OPEN.
  const auto fec = integerIn(o->value(QStringLiteral("fec")), 1, fec::kMaxData);
  // So does an unusable "exit_port": the relay just picks a port.
  const auto exitPort = integerIn(o->value(QStringLiteral("exit_port")), 1, 65535);
  // Example: "fec":2.5 or "exit_port":0 each become 0, and the rest of the OPEN stands.
  return OpenRequest{*address, quint16(*port), *via, fec ? int(*fec) : 0,
                     exitPort ? quint16(*exitPort) : quint16(0)};
}

std::optional<PeersRequest> parsePeers(QByteArrayView payload) {
  const auto o = objectOf(payload);
  if (!o)
    return std::nullopt;
  const auto peers = relayListOf(o->value(QStringLiteral("peers")));
  if (!peers)
    return std::nullopt;
  PeersRequest r{*peers, std::nullopt};
  // A target that is present must be a non-empty string, or the whole request is refused. An
  // absent target stays nullopt.
  if (o->contains(QStringLiteral("target"))) {
    const QJsonValue target = o->value(QStringLiteral("target"));
    if (!target.isString() || target.toString().isEmpty())
      return std::nullopt;
    r.target = target.toString();
  }
  return r;
}

std::optional<PeersReply> parsePeersReply(QByteArrayView payload) {
  const auto o = objectOf(payload);
  if (!o)
    return std::nullopt;
  const QJsonValue rtts = o->value(QStringLiteral("rtts"));
  if (!rtts.isObject())
    return std::nullopt;
  const QJsonObject map = rtts.toObject();
  PeersReply r;
  r.rtts.reserve(map.size());
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    r.rtts.append(PeerRtt{Relay::fromKey(it.key()), rttOf(it.value())});
  if (o->contains(QStringLiteral("target_rtt"))) {
    r.hasTargetRtt = true;
    r.targetRtt = rttOf(o->value(QStringLiteral("target_rtt")));
  }
  return r;
}

std::optional<Status> parseStatus(QByteArrayView payload) {
  const auto o = objectOf(payload);
  if (!o)
    return std::nullopt;
  // Any JSON object is accepted. A missing or non-integer "code" reads as 0, which is not
  // established.
  return Status{*o, o->value(QStringLiteral("code")).toInt(0)};
}

int statusFec(const Status& status) {
  // Only an established STATUS confirms anything; other codes give 0 whatever members they carry.
  if (!status.established())
    return 0;
  const auto fec = integerIn(status.object.value(QStringLiteral("fec")), 1, fec::kMaxData);
  return fec ? int(*fec) : 0;
}

int statusExitPort(const Status& status) {
  if (!status.established())
    return 0;
  const auto port = integerIn(status.object.value(QStringLiteral("exit_port")), 1, 65535);
  return port ? int(*port) : 0;
}

std::optional<QList<quint32>> parseLost(QByteArrayView payload) {
  const auto o = objectOf(payload);
  if (!o)
    return std::nullopt;
  const QJsonValue lost = o->value(QStringLiteral("lost"));
  if (!lost.isArray())
    return std::nullopt;
  const QJsonArray a = lost.toArray();
  QList<quint32> out;
  out.reserve(qMin<qsizetype>(a.size(), kMaxLost));
  // The cap counts array entries, not accepted ones: 70 entries with one bad among the first 64
  // give 63 numbers.
  for (qsizetype i = 0; i < a.size() && i < kMaxLost; ++i)
    if (const auto seq = integerIn(a.at(i), 0, 4294967295.0))
      out.append(quint32(*seq));
  return out;
}

std::optional<TcpFrame> parseTcpFrame(QByteArrayView payload) {
  if (payload.size() < kTcpFrameHeader)
    return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
  TcpFrame f;
  f.connection = qFromBigEndian<quint16>(p);
  // Connection 0 is refused, while the kind byte is not checked. data is a view into payload and
  // is valid only as long as the payload is.
  if (f.connection == 0)
    return std::nullopt;
  f.kind = p[2];
  f.value = qFromBigEndian<quint32>(p + 3);
  f.data = payload.sliced(kTcpFrameHeader);
  return f;
}

std::optional<TcpTarget> parseTcpTarget(QByteArrayView data) {
  if (data.size() != 6)
    return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  return TcpTarget{QHostAddress(qFromBigEndian<quint32>(p)), qFromBigEndian<quint16>(p + 4)};
}

} // namespace protocol
} // namespace tw
