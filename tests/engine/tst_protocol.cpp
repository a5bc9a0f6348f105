/*
 * Exercises the relay protocol layer with Qt Test: relay and route parsing and display, building
 * each datagram type and opening it again, encoding and parsing the JSON payloads of OPEN, PEERS,
 * PEERS_REPLY, STATUS and LOST, binary TCP frames, sequence counters and the caching host
 * resolver. Most message tests follow one path: build a request, compare its encoding with exact
 * bytes, build a datagram, open it with the same credential, then parse the payload and compare it
 * with the request. Data-driven slots pair each test with a _data function whose rows are read
 * back through QFETCH. The resolver tests inject a lookup function and a clock, so caching and
 * expiry are checked without the network. The last test sends built datagrams through real
 * loopback sockets.
 */
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/hostresolver.h"
#include "tidewell/engine/messagecounter.h"
#include "tidewell/engine/protocol.h"
#include "tidewell/engine/relaylist.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>

using namespace tw;
using namespace tw::protocol;

// These declarations let Relay, Route and std::optional<double> be used as QTest column types and
// read back with QFETCH; addColumn and QFETCH need a registered metatype for each.
Q_DECLARE_METATYPE(tw::Relay)
Q_DECLARE_METATYPE(tw::Route)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Shorthand for a Relay from a Latin-1 host literal and a port, used both in rows and in expected
// values.
Relay relay(const char* host, quint16 port) {
  return Relay{QString::fromLatin1(host), port};
}

// The two credentials the tests build and open datagrams under; row names tell them apart through
// encrypt().
const RelayCredential kPlain("shared", 0, 0, false);
const RelayCredential kEncrypted("per-user-key", 42, 1900000000, true);

// Opens a built datagram under the credential, failing the test on BadPacket.
Packet opened(const RelayCredential& c, const QByteArray& datagram) {
  // qFatal never returns, so the function cannot fall off its end; any BadPacket ends the whole
  // test run, not just the current test.
  try {
    return openDatagram(c, datagram);
  } catch (const BadPacket& e) {
    qFatal("open failed: %s", e.what());
  }
}

// Turns the payload view into a QByteArray so QCOMPARE can check it against expected bytes.
QByteArray payloadOf(const Packet& p) {
  return payloadView(p).toByteArray();
}

} // namespace

class TstProtocol : public QObject {
  Q_OBJECT

private slots:
  // --- Relay and Route ---------------------------------------------------------

  void relayDisplay() {
    // toString is the host, a colon and the port, with nothing added.
    QCOMPARE(relay("10.0.0.1", 7000).toString(), QStringLiteral("10.0.0.1:7000"));
    QCOMPARE(relay("relay.example", 1).toString(), QStringLiteral("relay.example:1"));
    QVERIFY(relay("a", 1) == relay("a", 1));
    QVERIFY(relay("a", 1) != relay("a", 2));
    // Equality compares the host case-sensitively, so "a" and "A" are different relays; equal
    // relays must also hash equal for QSet and QHash use.
    QVERIFY(relay("a", 1) != relay("A", 1));
    QCOMPARE(qHash(relay("a", 1)), qHash(relay("a", 1)));
  }

  void relayFromEntry_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // An entry is host:port with up to two leading bar-separated fields. Spaces around the fields
    // are trimmed, as the third row shows. Only ports 1 to 65535 are accepted, and a fourth field,
    // a missing port or an empty entry gives no relay.
    QTest::newRow("host:port") << "10.0.0.1:7000" << true << "10.0.0.1" << 7000;
    QTest::newRow("name|host:port") << "SP|sp.relay.example:7001" << true << "sp.relay.example" << 7001;
    QTest::newRow("name|region|host:port") << "SP 1 | br | 10.1.1.1:7002" << true << "10.1.1.1" << 7002;
    QTest::newRow("no port") << "10.0.0.1" << false << "" << 0;
    QTest::newRow("port 0") << "10.0.0.1:0" << false << "" << 0;
    QTest::newRow("port too large") << "10.0.0.1:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "10.0.0.1:x" << false << "" << 0;
    QTest::newRow("four fields") << "a|b|c|10.0.0.1:1" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
  }
  void relayFromEntry() {
    QFETCH(QString, entry);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto r = tw::relayFromEntry(entry);
    // relayFromEntry returns an optional; host and port are compared only for rows expected to
    // parse.
    QCOMPARE(r.has_value(), valid);
    if (valid)
      QCOMPARE(*r, (Relay{host, quint16(port)}));
  }

  // Keys of "rtts" as a relay sends them: no colon, or a port that is not a
  // number, records the link under port 0.
  void relayFromKey_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // Unlike relayFromEntry, fromKey returns a Relay for every input in these rows and falls back
    // to port 0. It splits at the last colon and accepts only plain digits up to 65535, so a sign,
    // a space, an empty port or 65536 all give port 0 with the host kept.
    QTest::newRow("host:port") << "10.0.0.2:7000"
                               << "10.0.0.2" << 7000;
    QTest::newRow("name:port") << "relay.example:1"
                               << "relay.example" << 1;
    QTest::newRow("no colon") << "10.0.0.2"
                              << "10.0.0.2" << 0;
    QTest::newRow("port not a number") << "10.0.0.2:abc"
                                       << "10.0.0.2" << 0;
    QTest::newRow("empty port") << "10.0.0.2:"
                                << "10.0.0.2" << 0;
    QTest::newRow("port with sign") << "10.0.0.2:+70"
                                    << "10.0.0.2" << 0;
    QTest::newRow("port with space") << "10.0.0.2: 70"
                                     << "10.0.0.2" << 0;
    QTest::newRow("port too large") << "10.0.0.2:65536"
                                    << "10.0.0.2" << 0;
    // 65535 is the highest port still read as a number.
    QTest::newRow("port 65535") << "h:65535"
                                << "h" << 65535;
    QTest::newRow("last colon splits") << "a:b:9"
                                       << "a:b" << 9;
    // One pair of square brackets is removed, so an IPv6 literal comes back without them.
    QTest::newRow("bracketed") << "[::1]:9"
                               << "::1" << 9;
    // A bar has no meaning in a key and stays in the host.
    QTest::newRow("bar is part of the host") << "a|b:9"
                                             << "a|b" << 9;
    QTest::newRow("empty") << ""
                           << "" << 0;
  }
  void relayFromKey() {
    QFETCH(QString, key);
    QFETCH(QString, host);
    QFETCH(int, port);
    QCOMPARE(Relay::fromKey(key), (Relay{host, quint16(port)}));
  }

  void routeDisplay_data() {
    QTest::addColumn<Route>("route");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("direct");
    // A default Route is direct and prints "direct"; relays of a longer route are joined with " ->
    // ".
    QTest::newRow("direct") << Route() << "direct" << true;
    QTest::newRow("one relay") << Route(relay("10.0.0.1", 7000)) << "10.0.0.1:7000" << false;
    QTest::newRow("two relays") << Route(relay("10.0.0.1", 7000), relay("relay.example", 7001))
                                << "10.0.0.1:7000 -> relay.example:7001" << false;
  }
  void routeDisplay() {
    QFETCH(Route, route);
    QFETCH(QString, text);
    QFETCH(bool, direct);
    QCOMPARE(route.toString(), text);
    QCOMPARE(route.isDirect(), direct);
  }

  // --- messages: header fields and payloads -----------------------------------

  void simpleMessages_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("type");
    QTest::addColumn<quint32>("id");
    QTest::addColumn<quint32>("seq");
    QTest::addColumn<QByteArray>("payload");
    // The length is given so the embedded NUL is kept; NUL and 0xff bytes show payloads are
    // carried as binary, not text.
    const QByteArray game("\x00\x01game\xff", 7);
    // Every message type gets two rows, one per credential, named like "PING plain" and "PING
    // encrypted".
    for (const RelayCredential* c : {&kPlain, &kEncrypted}) {
      const char* f = c->encrypt() ? "encrypted" : "plain";
      // A PING carries the two bytes "tw" though no payload is passed; a PONG carries none.
      QTest::addRow("PING %s", f) << buildPing(*c, 0xA1B2C3D4) << 1 << 0xA1B2C3D4u << 0u << QByteArray("tw");
      QTest::addRow("PONG %s", f) << buildPong(*c, 0xA1B2C3D4, 0x80000005) << 2 << 0xA1B2C3D4u << 0x80000005u
                                  << QByteArray();
      QTest::addRow("UP %s", f) << buildUp(*c, 77, 1, game) << 4 << 77u << 1u << game;
      // {} is an empty payload; the UP still opens with an empty payload rather than failing.
      QTest::addRow("UP empty %s", f) << buildUp(*c, 77, 2, {}) << 4 << 77u << 2u << QByteArray();
      // seq 0xFFFFFFFF shows the full 32-bit range survives the round trip.
      QTest::addRow("DOWN %s", f) << buildDown(*c, 77, 0xFFFFFFFF, game) << 5 << 77u << 0xFFFFFFFFu << game;
    }
  }
  void simpleMessages() {
    QFETCH(QByteArray, datagram);
    QFETCH(int, type);
    QFETCH(quint32, id);
    QFETCH(quint32, seq);
    QFETCH(QByteArray, payload);
    // The row does not record its credential, so the byte at index 1 decides: '2' selects
    // kEncrypted, anything else kPlain. Opening with the wrong one would throw BadPacket and end
    // the run in qFatal.
    const RelayCredential& c = datagram.at(1) == '2' ? kEncrypted : kPlain;
    const Packet p = opened(c, datagram);
    QCOMPARE(int(p.type), type);
    QCOMPARE(p.id, id);
    QCOMPARE(p.seq, seq);
    QCOMPARE(payloadOf(p), payload);
    QVERIFY(isKnownType(p.type));
  }

  void knownTypes() {
    // Scans every quint8 value; exactly eleven are known: 1 to 7 and 10 to 13. 0, 8, 9 and
    // everything above 13 are rejected.
    QSet<int> known;
    for (int t = 0; t < 256; ++t)
      if (isKnownType(quint8(t)))
        known.insert(t);
    QCOMPARE(known, (QSet<int>{1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}));
  }

  // The compact JSON exactly as sent, and parsed back.
  void openMessage_data() {
    QTest::addColumn<Route>("route");
    QTest::addColumn<int>("fec");
    QTest::addColumn<int>("exitPort");
    QTest::addColumn<QByteArray>("json");
    // Keys come out in sorted order, as QJsonObject keeps them. "via" lists the relays after the
    // first: empty for one relay, the exit for two. "fec" and "exit_port" appear only when
    // nonzero.
    QTest::newRow("one relay: via is empty") << Route(relay("10.0.0.1", 7000)) << 0 << 0
                                             << QByteArray(R"({"target":["203.0.113.9",27015],"via":[]})");
    QTest::newRow("two relays: via holds the exit")
        << Route(relay("10.0.0.1", 7000), relay("exit.example", 7001)) << 0 << 0
        << QByteArray(R"({"target":["203.0.113.9",27015],"via":[["exit.example",7001]]})");
    QTest::newRow("with loss protection")
        << Route(relay("10.0.0.1", 7000)) << 4 << 0
        << QByteArray(R"({"fec":4,"target":["203.0.113.9",27015],"via":[]})");
    QTest::newRow("with the exit's earlier port")
        << Route(relay("10.0.0.1", 7000)) << 0 << 40123
        << QByteArray(R"({"exit_port":40123,"target":["203.0.113.9",27015],"via":[]})");
    QTest::newRow("exit port at the top of the range, two relays, protected")
        << Route(relay("10.0.0.1", 7000), relay("exit.example", 7001)) << 2 << 65535
        << QByteArray(
               R"({"exit_port":65535,"fec":2,"target":["203.0.113.9",27015],"via":[["exit.example",7001]]})");
    QTest::newRow("exit port 1") << Route(relay("10.0.0.1", 7000)) << 0 << 1
                                 << QByteArray(R"({"exit_port":1,"target":["203.0.113.9",27015],"via":[]})");
  }
  void openMessage() {
    QFETCH(Route, route);
    QFETCH(int, fec);
    QFETCH(int, exitPort);
    QFETCH(QByteArray, json);
    // forRoute fills target and via from the route; fec and exitPort are set afterwards so each
    // row shows how they change the encoding.
    OpenRequest request = OpenRequest::forRoute(QHostAddress("203.0.113.9"), 27015, route);
    request.fec = fec;
    request.exitPort = quint16(exitPort);
    QCOMPARE(encodeOpen(request), json);
    // The OPEN travels under kEncrypted with the given id and seq, and its payload must be the
    // very bytes encodeOpen produced.
    const Packet p = opened(kEncrypted, buildOpen(kEncrypted, 0x1234, 3, request));
    QCOMPARE(p.type, quint8(PacketType::OPEN));
    QCOMPARE(p.id, 0x1234u);
    QCOMPARE(p.seq, 3u);
    QCOMPARE(payloadOf(p), json);
    const auto parsed = parseOpen(payloadView(p));
    QVERIFY(parsed);
    // The parsed request must equal the original in every field, so the encoding loses nothing.
    QCOMPARE(*parsed, request);
  }

  // PEERS addressed to A of [A, B, C] lists exactly [B, C]; "target" only when set.
  void peersMessage_data() {
    QTest::addColumn<int>("addressed");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("json");
    // "addressed" is the index of the receiving relay; forRelay drops it from the list and keeps
    // the others in their order.
    QTest::newRow("to A") << 0 << QString()
                          << QByteArray(R"({"peers":[["10.0.0.2",7000],["c.example",7002]]})");
    QTest::newRow("to B, with target")
        << 1 << "203.0.113.9"
        << QByteArray(R"({"peers":[["10.0.0.1",7000],["c.example",7002]],"target":"203.0.113.9"})");
    QTest::newRow("to C") << 2 << QString()
                          << QByteArray(R"({"peers":[["10.0.0.1",7000],["10.0.0.2",7000]]})");
  }
  void peersMessage() {
    QFETCH(int, addressed);
    QFETCH(QString, target);
    QFETCH(QByteArray, json);
    const QList<Relay> list{relay("10.0.0.1", 7000), relay("10.0.0.2", 7000), relay("c.example", 7002)};
    // An empty row target becomes nullopt, so the "target" key is left out of the JSON.
    const PeersRequest request = PeersRequest::forRelay(
        list, list.at(addressed), target.isEmpty() ? std::nullopt : std::optional<QString>(target));
    QCOMPARE(request.peers.size(), 2);
    QVERIFY(!request.peers.contains(list.at(addressed)));
    QCOMPARE(encodePeers(request), json);
    // buildPeers takes no seq, and the opened datagram carries seq 0.
    const Packet p = opened(kPlain, buildPeers(kPlain, 0xBEEF, request));
    QCOMPARE(p.type, quint8(PacketType::PEERS));
    QCOMPARE(p.id, 0xBEEFu);
    QCOMPARE(p.seq, 0u);
    const auto parsed = parsePeers(payloadView(p));
    QVERIFY(parsed);
    QCOMPARE(*parsed, request);
  }

  void peersReplyRoundTrip() {
    PeersReply reply;
    // An unmeasured link stays null in the JSON; each key is the relay's host:port text.
    reply.rtts = {PeerRtt{relay("10.0.0.2", 7000), 12.5}, PeerRtt{relay("10.0.0.3", 7000), std::nullopt}};
    reply.hasTargetRtt = true;
    reply.targetRtt = 30;
    QCOMPARE(encodePeersReply(reply), QByteArray(R"({"rtts":{"10.0.0.2:7000":12.5,"10.0.0.3:7000":null},)"
                                                 R"("target_rtt":30})"));
    const Packet p = opened(kEncrypted, buildPeersReply(kEncrypted, 0xBEEF, 0x80000001, reply));
    QCOMPARE(p.type, quint8(PacketType::PEERS_REPLY));
    QCOMPARE(p.id, 0xBEEFu);
    QCOMPARE(p.seq, 0x80000001u);
    const auto parsed = parsePeersReply(payloadView(p));
    QVERIFY(parsed);
    QCOMPARE(*parsed, reply);

    // Without a target RTT the key is omitted, and parsing the bare encoding returns an equal
    // reply.
    reply.hasTargetRtt = false;
    reply.targetRtt.reset();
    QCOMPARE(*parsePeersReply(encodePeersReply(reply)), reply);
  }

  // How the values of a received PEERS_REPLY read.
  void peersReplyValues_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<Relay>("relay");
    QTest::addColumn<std::optional<double>>("rtt");
    QTest::addColumn<bool>("hasTarget");
    QTest::addColumn<std::optional<double>>("targetRtt");
    // An empty optional stands for a null or absent value in the rows.
    const std::optional<double> null;
    QTest::newRow("number") << QByteArray(R"({"rtts":{"a:1":7}})") << relay("a", 1) << std::optional(7.0)
                            << false << null;
    QTest::newRow("null is unusable")
        << QByteArray(R"({"rtts":{"a:1":null},"target_rtt":null})") << relay("a", 1) << null << true << null;
    // A value that is present but not a number reads as 0.0 rather than failing the parse; only
    // JSON null gives no value. hasTargetRtt is true whenever "target_rtt" is present, even when
    // it is null.
    QTest::newRow("string reads as 0") << QByteArray(R"({"rtts":{"a:1":"7"},"target_rtt":"x"})")
                                       << relay("a", 1) << std::optional(0.0) << true << std::optional(0.0);
    QTest::newRow("bool reads as 0") << QByteArray(R"({"rtts":{"a:1":true},"target_rtt":4.25})")
                                     << relay("a", 1) << std::optional(0.0) << true << std::optional(4.25);
    QTest::newRow("object reads as 0")
        << QByteArray(R"({"rtts":{"a:1":{}}})") << relay("a", 1) << std::optional(0.0) << false << null;
    // Keys are read with the Relay::fromKey rules, so a key without a usable port lands on port 0.
    QTest::newRow("key without colon") << QByteArray(R"({"rtts":{"relay.example":3}})")
                                       << relay("relay.example", 0) << std::optional(3.0) << false << null;
    QTest::newRow("key with bad port") << QByteArray(R"({"rtts":{"10.0.0.1:x7":3}})") << relay("10.0.0.1", 0)
                                       << std::optional(3.0) << false << null;
  }
  void peersReplyValues() {
    QFETCH(QByteArray, json);
    QFETCH(Relay, relay);
    QFETCH(std::optional<double>, rtt);
    QFETCH(bool, hasTarget);
    QFETCH(std::optional<double>, targetRtt);
    const auto parsed = parsePeersReply(json);
    QVERIFY(parsed);
    QCOMPARE(parsed->rtts.size(), 1);
    QCOMPARE(parsed->rtts.first().relay, relay);
    QCOMPARE(parsed->rtts.first().ms, rtt);
    QCOMPARE(parsed->hasTargetRtt, hasTarget);
    QCOMPARE(parsed->targetRtt, targetRtt);
  }

  void statusMessage_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("code");
    // code is taken only from an integral JSON number; text, a fraction or a missing member give
    // 0. established() is true only for code 2, and the whole object is kept.
    QTest::newRow("established") << QByteArray(R"({"code":2,"relay":"sp-1"})") << 2;
    QTest::newRow("other code") << QByteArray(R"({"code":1})") << 1;
    QTest::newRow("no code") << QByteArray(R"({"msg":"ok"})") << 0;
    QTest::newRow("code as text") << QByteArray(R"({"code":"2"})") << 0;
    QTest::newRow("fractional code") << QByteArray(R"({"code":2.5})") << 0;
    QTest::newRow("empty object") << QByteArray("{}") << 0;
  }
  void statusMessage() {
    QFETCH(QByteArray, json);
    QFETCH(int, code);
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    const Packet p = opened(kEncrypted, buildStatus(kEncrypted, 9, 0x80000002, object));
    QCOMPARE(p.type, quint8(PacketType::STATUS));
    QCOMPARE(p.id, 9u);
    QCOMPARE(p.seq, 0x80000002u);
    // The payload must equal the row's JSON byte for byte, which works because every row is
    // already compact with sorted keys.
    QCOMPARE(payloadOf(p), json);
    const auto status = parseStatus(payloadView(p));
    QVERIFY(status);
    QCOMPARE(status->code, code);
    QCOMPARE(status->established(), code == 2);
    QCOMPARE(status->object, object);
  }

  void lostMessage() {
    // 100 values from 0xFFFFFF00 up to 0xFFFFFF63, near the top of the 32-bit range without
    // wrapping.
    QList<quint32> many;
    for (quint32 i = 0; i < 100; ++i)
      many.append(0xFFFFFF00u + i);
    QCOMPARE(encodeLost({1, 2, 4294967295u}), QByteArray(R"({"lost":[1,2,4294967295]})"));
    // buildLost is handed all 100 values, yet the parse sees only the first kMaxLost.
    const Packet p = opened(kEncrypted, buildLost(kEncrypted, 9, 17, many));
    QCOMPARE(p.type, quint8(PacketType::LOST));
    QCOMPARE(p.id, 9u);
    QCOMPARE(p.seq, 17u);
    const auto parsed = parseLost(payloadView(p));
    QVERIFY(parsed);
    QCOMPARE(*parsed, many.first(kMaxLost)); // only the first 64 are sent
  }

  void lostValues_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QList<quint32>>("lost");
    QList<quint32> first64;
    // Builds {"lost":[1,...,100]} together with the expected first 64 values.
    QByteArray hundred("{\"lost\":[");
    for (int i = 0; i < 100; ++i) {
      hundred += QByteArray::number(i + 1) + (i < 99 ? "," : "]}");
      if (i < 64)
        first64.append(quint32(i + 1));
    }
    QTest::newRow("empty") << QByteArray(R"({"lost":[]})") << QList<quint32>{};
    QTest::newRow("at most the first 64") << hundred << first64;
    // Only integers from 0 to 4294967295 are kept; text, fractions, -1, 4294967296, null and
    // nested arrays are skipped.
    QTest::newRow("non-integers skipped")
        << QByteArray(R"({"lost":[1,"2",3.5,-1,4294967296,null,[5],4294967295,7]})")
        << QList<quint32>{1, 4294967295u, 7};
    // The limit counts raw array entries, so 64 skipped strings use it up and the trailing 1 is
    // never read, giving an empty list.
    QTest::newRow("skipped entries count toward 64")
        << QByteArray("{\"lost\":[" + QByteArray("\"x\",").repeated(64) + "1]}") << QList<quint32>{};
  }
  void lostValues() {
    QFETCH(QByteArray, json);
    QFETCH(QList<quint32>, lost);
    const auto parsed = parseLost(json);
    QVERIFY(parsed);
    QCOMPARE(*parsed, lost);
  }

  // Covers every TcpKind but Open, which has its own test, with values up to 0xFFFFFFFF and data
  // up to 1400 bytes.
  void tcpFrames_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("data") << int(TcpKind::Data) << 1u << QByteArray("GET / HTTP/1.1\r\n");
    QTest::newRow("close") << int(TcpKind::Close) << 0u << QByteArray();
    QTest::newRow("accepted") << int(TcpKind::OpenAccepted) << 0u << QByteArray();
    QTest::newRow("refused") << int(TcpKind::OpenRefused) << 0u << QByteArray();
    QTest::newRow("relay data") << int(TcpKind::RelayData) << 0xFFFFFFFFu << QByteArray(1400, 'z');
    QTest::newRow("relay close") << int(TcpKind::RelayClose) << 0u << QByteArray();
  }
  void tcpFrames() {
    QFETCH(int, kind);
    QFETCH(quint32, value);
    QFETCH(QByteArray, data);
    // Each row is checked under both credentials.
    for (const RelayCredential* c : {&kPlain, &kEncrypted}) {
      const Packet p = opened(*c, buildTcp(*c, 0x5151, 33, 0xABCD, TcpKind(kind), value, data));
      QCOMPARE(p.type, quint8(PacketType::TCP));
      QCOMPARE(p.id, 0x5151u);
      QCOMPARE(p.seq, 33u);
      // The first seven payload bytes are the connection as two big-endian bytes, the kind byte,
      // then the value as four big-endian bytes. The expected value is built by hex-formatting it
      // to eight digits: value 1 gives "00000001", hence bytes 00 00 00 01.
      QCOMPARE(payloadOf(p).left(7),
               QByteArray("\xAB\xCD", 2) + char(kind) +
                   QByteArray::fromHex(QByteArray::number(value, 16).rightJustified(8, '0')));
      const auto frame = parseTcpFrame(payloadView(p));
      QVERIFY(frame);
      QCOMPARE(frame->connection, quint16(0xABCD));
      QCOMPARE(int(frame->kind), kind);
      QCOMPARE(frame->value, value);
      // data is everything after the seven header bytes.
      QCOMPARE(frame->data.toByteArray(), data);
    }
  }

  void tcpOpenFrame() {
    const TcpTarget target{QHostAddress("198.51.100.7"), 443};
    const Packet p = opened(kEncrypted, buildTcpOpen(kEncrypted, 1, 2, 3, target));
    // The whole payload is checked byte for byte: the seven-byte header, then six bytes that hold
    // the target.
    QCOMPARE(payloadOf(p), QByteArray("\x00\x03\x01\x00\x00\x00\x00\xC6\x33\x64\x07\x01\xBB", 13));
    const auto frame = parseTcpFrame(payloadView(p));
    QVERIFY(frame);
    QCOMPARE(frame->kind, quint8(TcpKind::Open));
    QCOMPARE(frame->value, 0u);
    const auto parsed = parseTcpTarget(frame->data);
    QVERIFY(parsed);
    QCOMPARE(*parsed, target);
    // The target must be exactly six bytes: five bytes and seven bytes are both rejected.
    QVERIFY(!parseTcpTarget(frame->data.first(5)));
    QVERIFY(!parseTcpTarget(QByteArray(7, '\1')));
  }

  void tcpFrameRejects_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << QByteArray() << false;
    // Fewer than seven bytes are rejected; seven with no data are accepted; connection 0 is
    // rejected whatever follows.
    QTest::newRow("6 bytes") << QByteArray("\x00\x01\x02\x00\x00\x00", 6) << false;
    QTest::newRow("7 bytes") << QByteArray("\x00\x01\x02\x00\x00\x00\x01", 7) << true;
    QTest::newRow("connection 0") << QByteArray("\x00\x00\x02\x00\x00\x00\x01xyz", 10) << false;
  }
  void tcpFrameRejects() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, accepted);
    QCOMPARE(parseTcpFrame(payload).has_value(), accepted);
  }

  // Malformed payloads fail cleanly in every JSON parser.
  void malformedJson_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not json") << QByteArray("\xff\xfe\x00garbage", 10);
    QTest::newRow("truncated") << QByteArray(R"({"target":["1.2.3.4",5],"via":[)");
    QTest::newRow("array") << QByteArray("[1,2,3]");
    QTest::newRow("number") << QByteArray("42");
    // 5000 nested arrays; each parser must return nothing rather than crash or recurse without
    // bound.
    QTest::newRow("deep nesting") << QByteArray(5000, '[') + QByteArray(5000, ']');
    // The length keeps the NUL, so bytes after a valid object make the whole payload invalid.
    QTest::newRow("nul inside") << QByteArray("{\"a\":1}\0{}", 10);
  }
  void malformedJson() {
    QFETCH(QByteArray, payload);
    QVERIFY(!parseOpen(payload));
    QVERIFY(!parsePeers(payload));
    QVERIFY(!parsePeersReply(payload));
    QVERIFY(!parseStatus(payload));
    QVERIFY(!parseLost(payload));
  }

  void malformedOpen_data() {
    QTest::addColumn<QByteArray>("json");
    // target must be a two-element array of a dotted-quad IPv4 address and an integral port from 1
    // to 65535, and via must be an array of [non-empty host, valid port] pairs; any other shape
    // rejects the whole OPEN.
    QTest::newRow("no target") << QByteArray(R"({"via":[]})");
    QTest::newRow("no via") << QByteArray(R"({"target":["1.2.3.4",5]})");
    QTest::newRow("target not ipv4") << QByteArray(R"({"target":["game.example",5],"via":[]})");
    QTest::newRow("target short form") << QByteArray(R"({"target":["127.1",5],"via":[]})");
    QTest::newRow("target ipv6") << QByteArray(R"({"target":["::1",5],"via":[]})");
    QTest::newRow("port 0") << QByteArray(R"({"target":["1.2.3.4",0],"via":[]})");
    QTest::newRow("port too large") << QByteArray(R"({"target":["1.2.3.4",65536],"via":[]})");
    QTest::newRow("port fractional") << QByteArray(R"({"target":["1.2.3.4",5.5],"via":[]})");
    QTest::newRow("port as text") << QByteArray(R"({"target":["1.2.3.4","5"],"via":[]})");
    QTest::newRow("target with three") << QByteArray(R"({"target":["1.2.3.4",5,6],"via":[]})");
    QTest::newRow("via not array") << QByteArray(R"({"target":["1.2.3.4",5],"via":{}})");
    QTest::newRow("via entry bad") << QByteArray(R"({"target":["1.2.3.4",5],"via":[["x"]]})");
    QTest::newRow("via empty host") << QByteArray(R"({"target":["1.2.3.4",5],"via":[["",7]]})");
    QTest::newRow("via port huge") << QByteArray(R"({"target":["1.2.3.4",5],"via":[["x",1e300]]})");
  }
  void malformedOpen() {
    QFETCH(QByteArray, json);
    QVERIFY(!parseOpen(json));
  }

  // A "fec" member a relay cannot use asks for no protection; the OPEN stands.
  void openLossProtection_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<int>("fec");
    // fec is accepted only as an integer from 0 to 8; any other value becomes 0 while the OPEN
    // still parses.
    QTest::newRow("in range") << QByteArray("8") << 8;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("too large") << QByteArray("9") << 0;
    QTest::newRow("negative") << QByteArray("-4") << 0;
    QTest::newRow("fractional") << QByteArray("2.5") << 0;
    QTest::newRow("text") << QByteArray(R"("4")") << 0;
  }
  void openLossProtection() {
    QFETCH(QByteArray, member);
    QFETCH(int, fec);
    const auto open = parseOpen(R"({"target":["1.2.3.4",5],"via":[],"fec":)" + member + "}");
    QVERIFY(open);
    QCOMPARE(open->fec, fec);
    // The same rule for what an established STATUS confirms.
    const auto status = parseStatus(R"({"code":2,"fec":)" + member + "}");
    QVERIFY(status);
    QCOMPARE(statusFec(*status), fec);
    QCOMPARE(statusFec(*parseStatus(R"({"code":8,"fec":)" + member + "}")), 0);
  }

  // An "exit_port" a relay cannot use asks for no particular port; the OPEN
  // stands. The same rule for the port an established STATUS reports.
  void openExitPort_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<int>("port");
    QTest::newRow("in range") << QByteArray("40000") << 40000;
    QTest::newRow("lowest") << QByteArray("1") << 1;
    QTest::newRow("highest") << QByteArray("65535") << 65535;
    // "4e4" is an integral value written with an exponent, so it reads as 40000.
    QTest::newRow("exponent form of an integer") << QByteArray("4e4") << 40000;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("one past the top") << QByteArray("65536") << 0;
    // 105536 is rejected rather than cut to 16 bits, which would give 105536 - 65536 = 40000.
    QTest::newRow("wraps to a valid port as 16 bits") << QByteArray("105536") << 0;
    QTest::newRow("negative") << QByteArray("-40000") << 0;
    QTest::newRow("fractional") << QByteArray("40000.5") << 0;
    QTest::newRow("huge") << QByteArray("1e300") << 0;
    QTest::newRow("text") << QByteArray(R"("40000")") << 0;
    QTest::newRow("null") << QByteArray("null") << 0;
    QTest::newRow("boolean") << QByteArray("true") << 0;
    QTest::newRow("array") << QByteArray("[40000]") << 0;
    QTest::newRow("object") << QByteArray(R"({"port":40000})") << 0;
  }
  void openExitPort() {
    QFETCH(QByteArray, member);
    QFETCH(int, port);
    const auto open = parseOpen(
        R"({"target":["1.2.3.4",5],"via":[["exit.example",7001]],"fec":3,"exit_port":)" + member + "}");
    QVERIFY(open);
    QCOMPARE(int(open->exitPort), port);
    // The rest of the request is read as without the member.
    QCOMPARE(open->target, QHostAddress("1.2.3.4"));
    QCOMPARE(open->targetPort, quint16(5));
    QCOMPARE(open->via, QList<Relay>{relay("exit.example", 7001)});
    QCOMPARE(open->fec, 3);
    // Encoded again, an unusable value is left out rather than sent on.
    QCOMPARE(encodeOpen(*open).contains("exit_port"), port != 0);

    // The STATUS side applies the same rule through statusExitPort.
    const auto status = parseStatus(R"({"code":2,"exit_port":)" + member + "}");
    QVERIFY(status);
    QCOMPARE(statusExitPort(*status), port);
    // Only an established path reports a port.
    QCOMPARE(statusExitPort(*parseStatus(R"({"code":7,"exit_port":)" + member + "}")), 0);
  }

  void exitPortAbsent() {
    // Without the member, exitPort is 0; a STATUS with code 2 but no "exit_port", and a default
    // Status, also report 0.
    const auto open = parseOpen(R"({"target":["1.2.3.4",5],"via":[]})");
    QVERIFY(open);
    QCOMPARE(open->exitPort, quint16(0));
    QCOMPARE(statusExitPort(*parseStatus(R"({"code":2})")), 0);
    QCOMPARE(statusExitPort(*parseStatus(R"({"code":2,"fec":4})")), 0);
    QCOMPARE(statusExitPort(Status{}), 0);
  }

  void malformedPeers_data() {
    QTest::addColumn<QByteArray>("json");
    // peers is required and must hold [host, port] pairs with port at least 1; target, if present,
    // must be a non-empty string.
    QTest::newRow("no peers") << QByteArray(R"({"target":"x"})");
    QTest::newRow("peers not array") << QByteArray(R"({"peers":"a:1"})");
    QTest::newRow("peer as text") << QByteArray(R"({"peers":["a:1"]})");
    QTest::newRow("peer port 0") << QByteArray(R"({"peers":[["a",0]]})");
    QTest::newRow("target not text") << QByteArray(R"({"peers":[],"target":5})");
    QTest::newRow("target empty") << QByteArray(R"({"peers":[],"target":""})");
  }
  void malformedPeers() {
    QFETCH(QByteArray, json);
    QVERIFY(!parsePeers(json));
  }

  void malformedOthers() {
    // A PEERS_REPLY needs an "rtts" object and a LOST needs a "lost" array; an empty peers array
    // is still a valid PEERS.
    QVERIFY(!parsePeersReply(R"({"target_rtt":5})"));
    QVERIFY(!parsePeersReply(R"({"rtts":[]})"));
    QVERIFY(!parseLost(R"({"lost":5})"));
    QVERIFY(!parseLost(R"({})"));
    QVERIFY(parsePeers(R"({"peers":[]})"));
  }

  // --- sequence counters --------------------------------------------------------

  void messageCounter() {
    // A default counter is on the client side and starts at 1; the relay side sets the top bit and
    // starts at 0x80000001. Each next() returns a value one above the last.
    MessageCounter client;
    MessageCounter relaySide(MessageCounter::Side::Relay);
    QCOMPARE(client.next(), 1u);
    QCOMPARE(client.next(), 2u);
    QCOMPARE(relaySide.next(), 0x80000001u);
    QCOMPARE(relaySide.next(), 0x80000002u);
  }

  // Two directions of one session never produce the same seq, so never the
  // same nonce for the same type and id.
  void countersKeepDirectionsApart() {
    MessageCounter client;
    MessageCounter relaySide(MessageCounter::Side::Relay);
    QSet<QByteArray> nonces;
    for (int i = 0; i < 200; ++i) {
      for (MessageCounter* counter : {&client, &relaySide}) {
        // Each datagram has the same type, id and credential; only seq differs, taken alternately
        // from the two counters.
        const QByteArray d = buildTcp(kEncrypted, 7, counter->next(), 1, TcpKind::Data, quint32(i), "x");
        nonces.insert(d.mid(19, 12));
      }
    }
    // 400 distinct slices from 400 datagrams means none repeated across the two directions.
    QCOMPARE(nonces.size(), 400);
  }

  void messageCounterThreads() {
    MessageCounter counter;
    constexpr int kPerThread = 20000;
    QList<quint32> seen[2];
    QList<QThread*> threads;
    for (int t = 0; t < 2; ++t) {
      // Two threads share one counter; each appends to its own list, so only next() is used
      // concurrently.
      threads.append(QThread::create([&counter, &list = seen[t]] {
        for (int i = 0; i < kPerThread; ++i)
          list.append(counter.next());
      }));
      threads.last()->start();
    }
    for (QThread* th : threads) {
      // Waits up to 30 s for each thread before deleting it, so no thread is deleted while
      // running.
      QVERIFY(th->wait(30000));
      delete th;
    }
    QSet<quint32> all;
    for (const auto& list : seen)
      for (quint32 v : list)
        all.insert(v);
    // 40000 distinct values, none 0 and the largest 40000, means exactly 1 to 40000 were handed
    // out with no gap and no duplicate.
    QCOMPARE(all.size(), 2 * kPerThread);
    QVERIFY(!all.contains(0));
    QCOMPARE(*std::max_element(all.begin(), all.end()), quint32(2 * kPerThread));
  }

  // --- host resolution ------------------------------------------------------------

  void resolveLiteral() {
    int lookups = 0;
    // The lookup counts its calls; an IPv4 literal and an empty name are both answered without
    // calling it.
    HostResolver r([&](const QString&) {
      ++lookups;
      return QHostAddress();
    });
    QCOMPARE(r.resolve("10.0.0.1"), QHostAddress("10.0.0.1"));
    QCOMPARE(lookups, 0);
    QVERIFY(r.resolve("").isNull());
    QCOMPARE(lookups, 0);
    // resolveHost also returns a literal address directly.
    QCOMPARE(resolveHost("192.0.2.1"), QHostAddress("192.0.2.1"));
  }

  // A success is kept for good; a failure for at most 30 s.
  void resolveCaches_data() {
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
  }
  void resolveCaches() {
    QFETCH(bool, succeeds);
    // The injected clock starts at 1000 ms and advances only when the test moves it.
    qint64 now = 1000;
    int lookups = 0;
    bool up = succeeds;
    HostResolver r(
        [&](const QString& host) {
          ++lookups;
          return up && host == "relay.example" ? QHostAddress("192.0.2.7") : QHostAddress();
        },
        [&] { return now; });
    const QHostAddress expected = succeeds ? QHostAddress("192.0.2.7") : QHostAddress();
    QCOMPARE(r.resolve("relay.example"), expected);
    QCOMPARE(lookups, 1);

    // From here a new lookup would succeed; at one millisecond short of kFailureTtlMs the cached
    // answer, even a failure, is still returned with no lookup.
    up = true; // the network comes back
    now += HostResolver::kFailureTtlMs - 1;
    QCOMPARE(r.resolve("relay.example"), expected);
    QCOMPARE(lookups, 1);

    // At exactly kFailureTtlMs a cached failure expires and a second lookup runs; a cached success
    // is not looked up again.
    now += 1; // 30 s after the lookup
    QCOMPARE(r.resolve("relay.example"), QHostAddress("192.0.2.7"));
    QCOMPARE(lookups, succeeds ? 1 : 2);

    // A day later a success still needs no lookup, and only one entry is cached.
    now += 24 * 3600 * 1000LL;
    QCOMPARE(r.resolve("relay.example"), QHostAddress("192.0.2.7"));
    QCOMPARE(lookups, succeeds ? 1 : 2);
    QCOMPARE(r.cachedCount(), 1);
  }

  // Distinct names (say, from hostile input) cannot grow the cache without
  // bound; expired failures make room.
  void resolveCacheBounded() {
    qint64 now = 0;
    int lookups = 0;
    HostResolver r(
        [&](const QString&) {
          ++lookups;
          return QHostAddress();
        },
        [&] { return now; });
    // kMaxEntries + 50 distinct failing names; the cache stops at kMaxEntries entries.
    for (int i = 0; i < HostResolver::kMaxEntries + 50; ++i)
      r.resolve(QStringLiteral("h%1.invalid").arg(i));
    QCOMPARE(r.cachedCount(), HostResolver::kMaxEntries);
    // Once the failure TTL has passed, resolving one more name drops every expired failure,
    // leaving only the new entry.
    now += HostResolver::kFailureTtlMs;
    r.resolve(QStringLiteral("fresh.invalid"));
    QCOMPARE(r.cachedCount(), 1);
  }

  void resolveFromThreads() {
    std::atomic<int> lookups{0};
    HostResolver r([&](const QString& host) {
      ++lookups;
      // The lookup maps "hN" to 192.0.2.N, so each answer can be checked against its name.
      return QHostAddress(QStringLiteral("192.0.2.%1").arg(host.mid(1).toInt()));
    });
    QList<QThread*> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.append(QThread::create([&] {
        // Four threads each resolve 2000 times, cycling over 50 names.
        for (int i = 0; i < 2000; ++i) {
          const int n = i % 50;
          if (r.resolve(QStringLiteral("h%1").arg(n)) != QHostAddress(QStringLiteral("192.0.2.%1").arg(n)))
            ++wrong;
        }
      }));
      threads.last()->start();
    }
    for (QThread* th : threads) {
      QVERIFY(th->wait(30000));
      delete th;
    }
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(r.cachedCount(), 50);
    // Concurrent misses on the same name may each run a lookup, so only a lower bound of one per
    // name is checked.
    QVERIFY(lookups.load() >= 50);
  }

  void resolveSystem() {
    // The system resolver answers "localhost" from the hosts file.
    const QHostAddress a = HostResolver::systemLookup(QStringLiteral("localhost"));
    // The test is skipped rather than failed when the system gives no IPv4 address for localhost.
    if (a.isNull())
      QSKIP("localhost has no IPv4 address on this machine");
    QVERIFY(a.isLoopback());
    QCOMPARE(a.protocol(), QAbstractSocket::IPv4Protocol);
  }

  // Built datagrams travel through real sockets and are opened on the other side.
  void overLoopback() {
    // Both sockets bind to loopback on a port chosen by the system.
    QUdpSocket relaySock, clientSock;
    QVERIFY(relaySock.bind(QHostAddress::LocalHost, 0));
    QVERIFY(clientSock.bind(QHostAddress::LocalHost, 0));
    MessageCounter counter;
    // Four datagrams of different types, with OPEN and TCP seq values drawn from one client
    // counter.
    const QList<QByteArray> sent{
        buildPing(kEncrypted, 1),
        buildOpen(kEncrypted, 2, counter.next(),
                  OpenRequest::forRoute(QHostAddress("127.0.0.1"), 9, Route(relay("127.0.0.1", 1)))),
        buildUp(kEncrypted, 2, 1, QByteArray(1200, 'g')),
        buildTcpOpen(kEncrypted, 3, counter.next(), 1, TcpTarget{QHostAddress("127.0.0.1"), 80}),
    };
    const QHostAddress to = resolveHost("127.0.0.1");
    for (const QByteArray& d : sent)
      QCOMPARE(clientSock.writeDatagram(d, to, relaySock.localPort()), d.size());
    QList<quint8> types;
    // Reads until as many datagrams as were sent have arrived, waiting up to 5 s whenever none is
    // pending.
    while (types.size() < sent.size()) {
      if (!relaySock.hasPendingDatagrams())
        QVERIFY(relaySock.waitForReadyRead(5000));
      while (relaySock.hasPendingDatagrams()) {
        // The buffer is sized to the pending datagram so it is read whole.
        QByteArray buf(int(relaySock.pendingDatagramSize()), Qt::Uninitialized);
        relaySock.readDatagram(buf.data(), buf.size());
        types.append(opened(kEncrypted, buf).type);
      }
    }
    // The opened types must match the send order: PING, OPEN, UP and TCP.
    QCOMPARE(types, (QList<quint8>{1, 3, 4, 12}));
  }
};

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication; the moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstProtocol)
#include "tst_protocol.moc"
