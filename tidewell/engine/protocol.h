#pragma once
// The relay wire protocol: what the envelope's type, id and seq mean for each
// message, and the payload formats. Builders return a sealed datagram ready
// for QUdpSocket::writeDatagram; parsers take the payload of an opened packet
// (payloadView(packet)) and return nullopt on anything malformed. Parsers
// never throw and never read outside the given bytes, whatever they contain.

#include "envelope.h"
#include "relay.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tw {

enum class PacketType : quint8 {
  PING = 1,
  PONG = 2,
  OPEN = 3,
  UP = 4,
  DOWN = 5,
  PEERS = 6,
  PEERS_REPLY = 7,
  STATUS = 10,
  LOST = 11,
  TCP = 12,
  // Loss protection's repair datagrams (fec.h), both directions; sent only
  // on a flow whose exit relay confirmed the protection in its STATUS.
  FEC = 13,
};

// True for the types above (0, 8, 9 and values over 13 are never sent).
bool isKnownType(quint8 type);

namespace protocol {

inline constexpr int kMaxLost = 64;          // LOST numbers sent, and acted upon when received
inline constexpr int kStatusEstablished = 2; // STATUS "code" of an established path
// Error codes a relay answers with (anything but 2 means "not established").
inline constexpr int kStatusTargetNotAllowed = 4;
inline constexpr int kStatusTargetUnreachable = 5;
inline constexpr int kStatusNextUnresolved = 6;
inline constexpr int kStatusUnknownFlow = 7; // UP/LOST for a flow the relay does not hold: send OPEN again
inline constexpr int kStatusRefused = 8; // OPEN refused: relay full, quota reached, or the flow's paths taken
inline constexpr int kStatusBadOpen = 9; // OPEN unreadable, or with too many relays
inline constexpr int kStatusNextSilent = 10; // OPEN passed on, and the next relay never answered
inline constexpr qsizetype kTcpFrameHeader = 7;

// OPEN payload: {"target":[ip,port],"via":[[host,port],...]}; via lists the
// relays after the entry relay, in path order. With loss protection also
// "fec": the largest group of datagrams per repair round (1..8); a relay
// that knows it confirms with "fec" in its established STATUS, one that
// does not ignores the member. With "exit_port" (1..65535) the client names
// the UDP port the exit relay's socket towards the target had for this flow
// before (what the exit's established STATUS reported), so that a restarted
// exit can take it again and the target keeps seeing the same source.
struct OpenRequest {
  QHostAddress target; // IPv4
  quint16 targetPort = 0;
  QList<Relay> via;
  int fec = 0;          // 0: no loss protection
  quint16 exitPort = 0; // 0: none asked for

  // The request for a relay path (1 or 2 relays; the first is the entry).
  static OpenRequest forRoute(const QHostAddress& target, quint16 targetPort, const Route& route);
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// PEERS payload: {"peers":[[host,port],...],"target":host}; target only when set.
struct PeersRequest {
  QList<Relay> peers;
  std::optional<QString> target;

  // Every relay of list except the addressed one, in list order.
  static PeersRequest forRelay(const QList<Relay>& list, const Relay& addressed,
                               std::optional<QString> target = std::nullopt);
  friend bool operator==(const PeersRequest&, const PeersRequest&) = default;
};

// PEERS_REPLY payload: {"rtts":{"host:port":ms|null,...},"target_rtt":ms|null}.
// A null (nullopt here) means the link is unusable.
struct PeerRtt {
  Relay relay;
  std::optional<double> ms;
  friend bool operator==(const PeerRtt&, const PeerRtt&) = default;
};
struct PeersReply {
  QList<PeerRtt> rtts;
  bool hasTargetRtt = false;       // "target_rtt" present
  std::optional<double> targetRtt; // its value when present (nullopt: null)
  friend bool operator==(const PeersReply&, const PeersReply&) = default;
};

// STATUS payload: any JSON object; "code" read as an integer (0 when absent).
struct Status {
  QJsonObject object;
  int code = 0;
  bool established() const { return code == kStatusEstablished; }
};

// TCP tunnel frame: connection id (never 0), kind, value, data.
enum class TcpKind : quint8 {
  Open = 1,         // client -> relay, data: IPv4 (4) + port (2)
  Data = 2,         // client -> relay, value: sequence number from 1
  Close = 3,        // client -> relay
  OpenAccepted = 4, // relay -> client
  OpenRefused = 5,  // relay -> client
  RelayData = 6,    // relay -> client, value: sequence number from 1
  RelayClose = 7,   // relay -> client
};

struct TcpFrame {
  quint16 connection = 0;
  quint8 kind = 0; // a TcpKind value; unknown kinds are left to the receiver
  quint32 value = 0;
  QByteArrayView data; // points into the parsed payload
};

struct TcpTarget {
  QHostAddress address; // IPv4
  quint16 port = 0;
  friend bool operator==(const TcpTarget&, const TcpTarget&) = default;
};

// --- builders: sealed datagrams -------------------------------------------
// seq for OPEN, LOST, TCP, PONG, PEERS_REPLY and STATUS comes from the
// sender's MessageCounter (messagecounter.h); it must differ between messages
// of one sender that share type and id.

QByteArray buildPing(const RelayCredential& c, quint32 probeId);              // payload "tw", seq 0
QByteArray buildPong(const RelayCredential& c, quint32 probeId, quint32 seq); // empty payload
QByteArray buildOpen(const RelayCredential& c, quint32 sessionId, quint32 seq, const OpenRequest& request);
QByteArray buildUp(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload);
QByteArray buildDown(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload);
QByteArray buildPeers(const RelayCredential& c, quint32 requestId, const PeersRequest& request); // seq 0
QByteArray buildPeersReply(const RelayCredential& c, quint32 requestId, quint32 seq, const PeersReply& reply);
QByteArray buildStatus(const RelayCredential& c, quint32 sessionId, quint32 seq, const QJsonObject& status);
// At most the first kMaxLost numbers are sent.
QByteArray buildLost(const RelayCredential& c, quint32 sessionId, quint32 seq, const QList<quint32>& lost);
// A repair datagram (fec.h); seq from the sender's own counter of them.
QByteArray buildFec(const RelayCredential& c, quint32 sessionId, quint32 seq, QByteArrayView payload);
QByteArray buildTcp(const RelayCredential& c, quint32 tunnelId, quint32 seq, quint16 connection, TcpKind kind,
                    quint32 value, QByteArrayView data = {});
// A kind 1 frame carrying the original destination (an IPv4 address).
QByteArray buildTcpOpen(const RelayCredential& c, quint32 tunnelId, quint32 seq, quint16 connection,
                        const TcpTarget& destination);

// --- payload encoders (what the builders seal) ------------------------------
QByteArray encodeOpen(const OpenRequest& request);
QByteArray encodePeers(const PeersRequest& request);
QByteArray encodePeersReply(const PeersReply& reply);
QByteArray encodeLost(const QList<quint32>& lost);

// --- parsers: payload of an opened packet -> value, nullopt when malformed ---
std::optional<OpenRequest> parseOpen(QByteArrayView payload);
std::optional<PeersRequest> parsePeers(QByteArrayView payload);
std::optional<PeersReply> parsePeersReply(QByteArrayView payload);
std::optional<Status> parseStatus(QByteArrayView payload);
// The group size an established STATUS confirms for loss protection, 0 when
// it confirms none (an older relay, or a value out of range).
int statusFec(const Status& status);
// The exit relay's local UDP port towards the target that an established
// STATUS reports ("exit_port"), 0 when it reports none (an older relay, or a
// value that is not an integer in 1..65535).
int statusExitPort(const Status& status);
// At most the first kMaxLost entries; entries that are not integers in
// 0..2^32-1 are skipped.
std::optional<QList<quint32>> parseLost(QByteArrayView payload);
// Shorter than 7 bytes, or connection id 0: nullopt.
std::optional<TcpFrame> parseTcpFrame(QByteArrayView payload);
// The data of an open frame: exactly 6 bytes.
std::optional<TcpTarget> parseTcpTarget(QByteArrayView data);

} // namespace protocol
} // namespace tw
