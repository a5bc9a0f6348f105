// tidewell-relay as a real process on loopback, driven by a client that uses
// the application's own envelope and protocol code.
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/protocol.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <sodium.h>

#include "tests/support/relayprocess.h"

#include <memory>

using namespace tw;
namespace proto = tw::protocol;

namespace {

using tw::test::RelayProcess;
using tw::test::UdpEcho;
const QString kSecret = tw::test::kRelaySecret;

class Client {
public:
  explicit Client(RelayCredential c) : cred(std::move(c)) { sock.bind(QHostAddress::LocalHost, 0); }

  void send(quint16 port, const QByteArray& datagram) { sock.writeDatagram(datagram, QHostAddress::LocalHost, port); }

  // The next packet of the given type within the time limit.
  std::optional<Packet> next(PacketType type, int timeoutMs = 3000) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      while (sock.hasPendingDatagrams()) {
        const QNetworkDatagram d = sock.receiveDatagram();
        try {
          Packet p = openDatagram(cred, d.data());
          if (p.type == quint8(type))
            return p;
        } catch (const BadPacket&) {
        }
      }
      const int left = timeoutMs - int(t.elapsed());
      if (left <= 0)
        return std::nullopt;
      (void)QTest::qWaitFor([this] { return sock.hasPendingDatagrams(); }, left);
    }
  }

  QUdpSocket sock;
  RelayCredential cred;
};

QByteArray upPayload(int i) { return QByteArray("game-datagram-") + QByteArray::number(i); }

proto::OpenRequest openTo(quint16 echoPort, QList<Relay> via = {}) {
  return proto::OpenRequest{QHostAddress("127.0.0.1"), echoPort, via};
}

std::vector<std::uint8_t> userKey(const QByteArray& master, quint32 uid, quint32 exp) {
  std::uint8_t msg[15] = {'t', 'w', '-', 'c', 'r', 'e', 'd'};
  for (int i = 0; i < 4; ++i) {
    msg[7 + i] = std::uint8_t(uid >> (24 - 8 * i));
    msg[11 + i] = std::uint8_t(exp >> (24 - 8 * i));
  }
  std::vector<std::uint8_t> key(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(master.constData()), master.size());
  crypto_auth_hmacsha256_update(&st, msg, sizeof msg);
  crypto_auth_hmacsha256_final(&st, key.data());
  return key;
}

} // namespace

class TstRelay : public QObject {
  Q_OBJECT

  static RelayCredential secretCredential(bool encrypt) { return RelayCredential(kSecret.toStdString(), 0, 0, encrypt); }

  // OPEN and wait for the established STATUS.
  static void establish(Client& c, quint16 relayPort, quint32 session, const proto::OpenRequest& req) {
    c.send(relayPort, proto::buildOpen(c.cred, session, 1, req));
    const auto status = c.next(PacketType::STATUS);
    QVERIFY(status);
    QCOMPARE(status->id, session);
    const auto s = proto::parseStatus(payloadView(*status));
    QVERIFY(s && s->established());
  }

private slots:
  void initTestCase() { QVERIFY(sodium_init() >= 0); }

  void formats_data() {
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
  }

  void pingIsAnswered_data() { formats_data(); }
  void pingIsAnswered() {
    QFETCH(bool, encrypt);
    RelayProcess relay;
    QVERIFY(relay.port);
    Client c(secretCredential(encrypt));
    c.send(relay.port, proto::buildPing(c.cred, 0xabcdef01));
    const auto pong = c.next(PacketType::PONG);
    QVERIFY(pong);
    QCOMPARE(pong->id, 0xabcdef01u);
    QCOMPARE(pong->encrypted, encrypt);
    QVERIFY(pong->seq != 0); // a fresh number per message it originates
  }

  void oneRelayCarriesDatagramsBothWays_data() { formats_data(); }
  void oneRelayCarriesDatagramsBothWays() {
    QFETCH(bool, encrypt);
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(encrypt));
    establish(c, relay.port, 77, openTo(echo.port()));
    for (quint32 i = 1; i <= 3; ++i)
      c.send(relay.port, proto::buildUp(c.cred, 77, i, upPayload(i)));
    for (quint32 i = 1; i <= 3; ++i) {
      const auto down = c.next(PacketType::DOWN);
      QVERIFY(down);
      QCOMPARE(down->id, 77u);
      QCOMPARE(down->seq, i); // the relay numbers replies from 1
      QCOMPARE(payloadView(*down).toByteArray(), upPayload(i));
    }
  }

  void twoRelayPathUsesTheSecondAsExit() {
    RelayProcess entry, exit;
    UdpEcho echo;
    Client c(secretCredential(true));
    establish(c, entry.port, 5, openTo(echo.port(), {exit.relay()}));
    c.send(entry.port, proto::buildUp(c.cred, 5, 1, "through two"));
    const auto down = c.next(PacketType::DOWN);
    QVERIFY(down);
    QCOMPARE(down->seq, 1u);
    QCOMPARE(payloadView(*down).toByteArray(), QByteArray("through two"));
    QCOMPARE(echo.received, 1);
  }

  void duplicateUpNumbersReachTheServerOnce() {
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(false));
    establish(c, relay.port, 9, openTo(echo.port()));
    for (quint32 seq : {1u, 1u, 2u, 1u, 2u, 3u})
      c.send(relay.port, proto::buildUp(c.cred, 9, seq, upPayload(int(seq))));
    for (quint32 i = 1; i <= 3; ++i)
      QVERIFY(c.next(PacketType::DOWN));
    QVERIFY(!c.next(PacketType::DOWN, 300));
    QCOMPARE(echo.received, 3);
  }

  // Multipath: the same datagram arrives at the exit directly and through a
  // second relay; the server sees it once, the client gets the reply on both.
  void multipathSharesTheExit() {
    RelayProcess exit, second;
    UdpEcho echo;
    Client c(secretCredential(true));
    establish(c, exit.port, 42, openTo(echo.port()));
    establish(c, second.port, 42, openTo(echo.port(), {exit.relay()}));
    c.send(exit.port, proto::buildUp(c.cred, 42, 1, "copy"));
    c.send(second.port, proto::buildUp(c.cred, 42, 1, "copy"));
    const auto a = c.next(PacketType::DOWN), b = c.next(PacketType::DOWN);
    QVERIFY(a && b);
    QCOMPARE(a->seq, 1u);
    QCOMPARE(b->seq, 1u);
    QCOMPARE(echo.received, 1);
  }

  void lostIsAnsweredFromTheKeptReplies() {
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(true));
    establish(c, relay.port, 3, openTo(echo.port()));
    for (quint32 i = 1; i <= 3; ++i)
      c.send(relay.port, proto::buildUp(c.cred, 3, i, upPayload(i)));
    for (int i = 0; i < 3; ++i)
      QVERIFY(c.next(PacketType::DOWN));
    c.send(relay.port, proto::buildLost(c.cred, 3, 2, {2, 99}));
    const auto again = c.next(PacketType::DOWN);
    QVERIFY(again);
    QCOMPARE(again->seq, 2u);
    QCOMPARE(payloadView(*again).toByteArray(), upPayload(2));
    QVERIFY(!c.next(PacketType::DOWN, 300)); // 99 was never sent
    QCOMPARE(echo.received, 3);
  }

  void peersAreMeasured() {
    RelayProcess a, b;
    Client c(secretCredential(false));
    const Relay nobody{"127.0.0.1", 1};
    c.send(a.port, proto::buildPeers(c.cred, 1234, proto::PeersRequest{{b.relay(), nobody}, QString("10.9.8.7")}));
    const auto reply = c.next(PacketType::PEERS_REPLY, 6000);
    QVERIFY(reply);
    QCOMPARE(reply->id, 1234u);
    const auto r = proto::parsePeersReply(payloadView(*reply));
    QVERIFY(r);
    QCOMPARE(r->rtts.size(), 2);
    auto rttOf = [&](const Relay& relay) {
      for (const auto& e : r->rtts)
        if (e.relay == relay)
          return std::optional<std::optional<double>>(e.ms);
      return std::optional<std::optional<double>>();
    };
    QVERIFY(rttOf(b.relay()).has_value());
    QVERIFY(rttOf(b.relay())->has_value()); // measured
    QVERIFY(**rttOf(b.relay()) >= 0);
    QVERIFY(rttOf(nobody).has_value());
    QVERIFY(!rttOf(nobody)->has_value()); // unreachable: null
    QVERIFY(!r->hasTargetRtt); // not measured: absent, not null
  }

  void tcpThroughTheRelay() {
    RelayProcess relay;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QByteArray serverSaw;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      QTcpSocket* s = server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
        const QByteArray d = s->readAll();
        serverSaw += d;
        s->write(d.toUpper());
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, [s] { s->close(); });
    });
    Client c(secretCredential(true));
    const quint32 tunnel = 0x5151;
    c.send(relay.port, proto::buildTcpOpen(c.cred, tunnel, 1, 7, {QHostAddress("127.0.0.1"), server.serverPort()}));
    auto frameOf = [](const Packet& p) { return proto::parseTcpFrame(payloadView(p)); };
    auto accepted = c.next(PacketType::TCP);
    QVERIFY(accepted);
    QCOMPARE(frameOf(*accepted)->kind, quint8(proto::TcpKind::OpenAccepted));
    QCOMPARE(frameOf(*accepted)->connection, quint16(7));

    // Out of order: 2 waits for 1.
    c.send(relay.port, proto::buildTcp(c.cred, tunnel, 2, 7, proto::TcpKind::Data, 2, "world"));
    c.send(relay.port, proto::buildTcp(c.cred, tunnel, 3, 7, proto::TcpKind::Data, 1, "hello "));
    c.send(relay.port, proto::buildTcp(c.cred, tunnel, 4, 7, proto::TcpKind::Data, 1, "dup"));
    QByteArray back;
    quint32 expect = 1;
    while (back.size() < 11) {
      const auto p = c.next(PacketType::TCP);
      QVERIFY(p);
      const auto f = frameOf(*p);
      QCOMPARE(f->kind, quint8(proto::TcpKind::RelayData));
      QCOMPARE(f->value, expect++);
      back += f->data.toByteArray();
    }
    QCOMPARE(back, QByteArray("HELLO WORLD"));
    QCOMPARE(serverSaw, QByteArray("hello world"));

    c.send(relay.port, proto::buildTcp(c.cred, tunnel, 5, 7, proto::TcpKind::Close, 0));
    const auto closed = c.next(PacketType::TCP);
    QVERIFY(closed);
    QCOMPARE(frameOf(*closed)->kind, quint8(proto::TcpKind::RelayClose));
  }

  void tcpOpenRefused_data() {
    QTest::addColumn<bool>("refuseKnob");
    QTest::newRow("nothing listening") << false;
    QTest::newRow("refuse knob") << true;
  }
  void tcpOpenRefused() {
    QFETCH(bool, refuseKnob);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    if (!refuseKnob)
      server.close();
    RelayProcess relay(refuseKnob ? QStringList{"--refuse-tcp"} : QStringList{});
    Client c(secretCredential(false));
    c.send(relay.port, proto::buildTcpOpen(c.cred, 1, 1, 3, {QHostAddress("127.0.0.1"), port}));
    const auto p = c.next(PacketType::TCP);
    QVERIFY(p);
    QCOMPARE(proto::parseTcpFrame(payloadView(*p))->kind, quint8(proto::TcpKind::OpenRefused));
  }

  void perUserCredentials() {
    const QByteArray master = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    RelayProcess relay({"--master-key", QString::fromLatin1(master.toHex())});
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    auto pingWith = [&](const RelayCredential& cred) {
      Client c(cred);
      c.send(relay.port, proto::buildPing(c.cred, 99));
      return c.next(PacketType::PONG, 500).has_value();
    };
    const auto valid = userKey(master, 42, now + 3600);
    QVERIFY(pingWith(RelayCredential(std::span<const std::uint8_t>(valid), 42, now + 3600, true)));
    const auto expired = userKey(master, 42, now - 10);
    QVERIFY(!pingWith(RelayCredential(std::span<const std::uint8_t>(expired), 42, now - 10, true)));
    QVERIFY(!pingWith(RelayCredential(std::span<const std::uint8_t>(valid), 43, now + 3600, true))); // other uid
    QVERIFY(!pingWith(secretCredential(false))); // no shared secret configured
  }

  void wrongSecretIsIgnored() {
    RelayProcess relay;
    Client wrong(RelayCredential(std::string_view("not-the-secret"), 0, 0, false));
    wrong.send(relay.port, proto::buildPing(wrong.cred, 1));
    QVERIFY(!wrong.next(PacketType::PONG, 500));
  }

  void survivesHostileDatagrams() {
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(true));
    establish(c, relay.port, 11, openTo(echo.port()));
    QList<QByteArray> junk;
    for (int size : {0, 1, 18, 26, 27, 38, 39, 200, 1500, 2047, 4000}) {
      QByteArray b(size, '\0');
      randombytes_buf(b.data(), size_t(b.size()));
      junk << b;
      if (size >= 2) {
        b[0] = 'T';
        b[1] = '2';
        junk << b;
      }
    }
    auto sealed = [&](PacketType t, quint32 id, const QByteArray& payload) {
      return sealDatagram(c.cred, quint8(t), id, 1, payload);
    };
    junk << sealed(PacketType::OPEN, 12, R"({"target":["127.0.0.1",)");
    junk << sealed(PacketType::OPEN, 12, R"({"target":["127.0.0.1",5],"via":[)" + QByteArray("[\"h\",1],").repeated(150) + "[\"h\",1]]}");
    junk << sealed(PacketType::OPEN, 12, R"({"target":["999.1.1.1",5],"via":[]})");
    junk << sealed(PacketType::OPEN, 12, R"({"target":["224.0.0.1",5],"via":[]})");
    junk << sealed(PacketType::LOST, 11, "{\"lost\":[" + QByteArray("4294967295,").repeated(180) + "1]}");
    junk << sealed(PacketType::LOST, 11, R"({"lost":"everything"})");
    junk << sealed(PacketType::PEERS, 13, R"({"peers":[["127.0.0.1","x"]],"target":7})");
    junk << sealed(PacketType::TCP, 14, QByteArray(6, '\x01'));
    junk << sealed(PacketType::TCP, 14, QByteArray("\x00\x00\x01\x00\x00\x00\x00", 7));
    junk << sealed(PacketType::TCP, 14, QByteArray("\x00\x05\x01\x00\x00\x00\x00\x7f\x00", 9));
    junk << sealed(PacketType::UP, 999, "no such flow");
    junk << sealed(PacketType::DOWN, 11, "not from a next hop");
    junk << sealed(PacketType::PEERS_REPLY, 11, "{}");
    junk << sealDatagram(c.cred, 200, 11, 1, "unknown type");
    for (int round = 0; round < 20; ++round)
      for (const QByteArray& b : junk)
        c.send(relay.port, b);

    c.send(relay.port, proto::buildPing(c.cred, 5));
    QVERIFY(c.next(PacketType::PONG, 5000));
    c.send(relay.port, proto::buildUp(c.cred, 11, 1, "still here"));
    const auto down = c.next(PacketType::DOWN);
    QVERIFY(down);
    QCOMPARE(payloadView(*down).toByteArray(), QByteArray("still here"));
    QVERIFY(relay.running());
  }

  void knobs() {
    {
      RelayProcess silent({"--no-pong"});
      UdpEcho echo;
      Client c(secretCredential(false));
      c.send(silent.port, proto::buildPing(c.cred, 1));
      QVERIFY(!c.next(PacketType::PONG, 500));
      establish(c, silent.port, 1, openTo(echo.port())); // only PING is ignored
    }
    {
      RelayProcess dropping({"--drop", "1"});
      Client c(secretCredential(false));
      c.send(dropping.port, proto::buildPing(c.cred, 1));
      QVERIFY(!c.next(PacketType::PONG, 500));
    }
    {
      RelayProcess slow({"--delay-ms", "150"});
      Client c(secretCredential(false));
      QElapsedTimer t;
      t.start();
      c.send(slow.port, proto::buildPing(c.cred, 1));
      QVERIFY(c.next(PacketType::PONG, 3000));
      QVERIFY2(t.elapsed() >= 150, qPrintable(QString::number(t.elapsed())));
    }
  }

  void badCommandLinesAreRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no key") << QStringList{"--listen", "127.0.0.1:0"};
    QTest::newRow("bad listen") << QStringList{"--listen", "nowhere", "--secret", "s"};
    QTest::newRow("bad drop") << QStringList{"--listen", "127.0.0.1:0", "--secret", "s", "--drop", "2"};
    QTest::newRow("bad master") << QStringList{"--listen", "127.0.0.1:0", "--master-key", "zz"};
  }
  void badCommandLinesAreRefused() {
    QFETCH(QStringList, args);
    QProcess p;
    p.start(TIDEWELL_RELAY_BIN, args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().startsWith("tidewell-relay: "));
  }
};

QTEST_GUILESS_MAIN(TstRelay)
#include "tst_relay.moc"
