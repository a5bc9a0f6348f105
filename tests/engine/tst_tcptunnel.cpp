// TCP tunnel through tidewell-relay to a local TCP server. A tap between the
// tunnel and the relay records every frame and can hold, drop or duplicate
// return frames, as a lossy path would.
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/protocol.h"
#include "tidewell/engine/tcptunnel.h"

#include "tests/support/relayprocess.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

using namespace tw;
using tw::test::RelayProcess;
namespace proto = tw::protocol;
using K = proto::TcpKind;

namespace {

// The tap and the tunnel share this credential, which lets the tap open every datagram and build
// frames of its own to inject.
RelayCredential credential() {
  return RelayCredential(tw::test::kRelaySecret.toStdString(), 0, 0, true);
}

// A datagram the tap could not open, or one whose payload is not a TCP frame, is still recorded,
// with zero conn, kind and value and empty data.
struct Frame {
  bool up = false;
  quint16 conn = 0;
  quint8 kind = 0;
  quint32 value = 0;
  QByteArray data;
};

// The tap is a UDP proxy on a free localhost port, and the tunnel is handed its address as the
// relay. Datagrams from the relay's port count as down. Any other sender counts as up, and its
// port is remembered as the client's.
class RelayTap : public QObject {
public:
  enum class Action { Forward, Hold, Drop, Duplicate };
  std::function<Action(const Frame&)> upPolicy = [](const Frame&) { return Action::Forward; };
  std::function<Action(const Frame&)> downPolicy = [](const Frame&) { return Action::Forward; };

  explicit RelayTap(quint16 relayPort) : m_relayPort(relayPort) {
    m_sock.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&m_sock, &QUdpSocket::readyRead, this, [this] { read_(); });
  }
  Relay relay() const { return Relay{"127.0.0.1", m_sock.localPort()}; }
  QList<Frame> up() const { return filter_(true); }
  QList<Frame> down() const { return filter_(false); }
  // std::exchange empties the list, so a second call sends nothing again. Held datagrams always go
  // to the client port, which suits the held return frames the tests use.
  void releaseHeld() {
    for (const QByteArray& d : std::exchange(m_held, {}))
      m_sock.writeDatagram(d, QHostAddress::LocalHost, m_clientPort);
  }
  // Sends to the client port, which is known only after the tunnel has sent at least one datagram.
  void inject(const QByteArray& datagram) {
    m_sock.writeDatagram(datagram, QHostAddress::LocalHost, m_clientPort);
  }
  // Holds the packet id of the last datagram that opened, so injected frames carry the tunnel's
  // session.
  quint32 session = 0;

private:
  QList<Frame> filter_(bool up) const {
    QList<Frame> out;
    for (const Frame& f : m_frames)
      if (f.up == up)
        out << f;
    return out;
  }
  // Every datagram is recorded before its policy runs, so dropped and held frames still show in
  // up() and down(). Duplicate sends the same bytes twice in a row.
  void read_() {
    while (m_sock.hasPendingDatagrams()) {
      const QNetworkDatagram d = m_sock.receiveDatagram();
      const bool up = d.senderPort() != m_relayPort;
      if (up)
        m_clientPort = quint16(d.senderPort());
      Frame f;
      f.up = up;
      try {
        const Packet p = openDatagram(credential(), d.data());
        session = p.id;
        if (auto tf = proto::parseTcpFrame(payloadView(p))) {
          f.conn = tf->connection;
          f.kind = tf->kind;
          f.value = tf->value;
          f.data = tf->data.toByteArray();
        }
      } catch (const BadPacket&) {
      }
      m_frames << f;
      const Action a = up ? upPolicy(f) : downPolicy(f);
      // The destination is chosen before the policy, so held datagrams keep only their bytes and
      // releaseHeld picks the client port for them.
      const quint16 to = up ? m_relayPort : m_clientPort;
      if (a == Action::Drop)
        continue;
      if (a == Action::Hold) {
        m_held << d.data();
        continue;
      }
      m_sock.writeDatagram(d.data(), QHostAddress::LocalHost, to);
      if (a == Action::Duplicate)
        m_sock.writeDatagram(d.data(), QHostAddress::LocalHost, to);
    }
  }
  QUdpSocket m_sock;
  quint16 m_relayPort;
  quint16 m_clientPort = 0;
  QList<Frame> m_frames;
  QList<QByteArray> m_held;
};

// The game server: echoes, or answers the first bytes with a burst (and
// optionally closes).
class TcpServer : public QObject {
public:
  // With burst empty, the server echoes every read. Otherwise only the first read is answered,
  // once, with burst; later input is just appended to received.
  QByteArray burst;
  bool closeAfterBurst = false;
  QByteArray received;

  TcpServer() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = m_server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
        const QByteArray d = s->readAll();
        received += d;
        if (burst.isEmpty()) {
          s->write(d);
        } else if (!std::exchange(m_burstSent, true)) {
          s->write(burst);
          if (closeAfterBurst)
            s->disconnectFromHost();
        }
      });
      // Frees each accepted socket once its peer disconnects.
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    });
  }
  quint16 port() const { return m_server.serverPort(); }

private:
  QTcpServer m_server;
  bool m_burstSent = false;
};

// The letters shift at each block of 26 (i = 26 gives (182 + 1) % 26 = 1, a 'b' where i = 0 gave
// 'a'). A reordered, lost or repeated 1200-byte chunk therefore changes the result.
QByteArray pattern(int n) {
  QByteArray b(n, '\0');
  for (int i = 0; i < n; ++i)
    b[i] = char('a' + (i * 7 + i / 26) % 26);
  return b;
}

// A tunnel whose NAT lookup sends every game connection to the server.
struct Setup {
  Setup(TcpServer& server, std::function<std::optional<Relay>()> relay)
      : tunnel(
            [&server, this](quint16 localPort, quint32& a, quint16& p) {
              natPorts << localPort;
              a = 0x7f000001;
              p = server.port();
              return true;
            },
            std::move(relay), [] { return credential(); }) {}
  bool connectGame() {
    if (!tunnel.start())
      return false;
    game.connectToHost(QHostAddress::LocalHost, tunnel.port());
    return game.waitForConnected(5000);
  }
  // This waits for n bytes or for the socket to leave the connected state, then returns whatever
  // has arrived. On timeout it may return fewer than n bytes, and the comparison then fails.
  QByteArray readGame(int n, int ms = 8000) {
    (void)QTest::qWaitFor(
        [&] { return game.bytesAvailable() >= n || game.state() != QAbstractSocket::ConnectedState; }, ms);
    return game.readAll();
  }
  QList<quint16> natPorts;
  TcpTunnel tunnel;
  QTcpSocket game;
};

} // namespace

class TstTcpTunnel : public QObject {
  Q_OBJECT

private slots:
  void pendingBytesGoOutAfterAcceptanceInFrames() {
    RelayProcess relay({"--delay-ms", "300"});
    RelayTap tap(relay.port);
    TcpServer server;
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    const QByteArray data = pattern(3000);
    s.game.write(data);
    QCOMPARE(s.readGame(3000), data);
    QCOMPARE(server.received, data);
    QCOMPARE(s.natPorts, QList<quint16>{s.game.localPort()});

    const QList<Frame> up = tap.up();
    QCOMPARE(up[0].kind, quint8(K::Open));
    QCOMPARE(up[0].data,
             QByteArray("\x7f\x00\x00\x01", 4) + char(server.port() >> 8) + char(server.port() & 0xff));
    QCOMPARE(up.size(), 4);
    QList<int> sizes;
    QList<quint32> seqs;
    for (int i = 1; i < 4; ++i) {
      QCOMPARE(up[i].kind, quint8(K::Data));
      sizes << int(up[i].data.size());
      seqs << up[i].value;
    }
    QCOMPARE(sizes, (QList<int>{1200, 1200, 600}));
    QCOMPARE(seqs, (QList<quint32>{1, 2, 3}));
  }

  // This write starts only after a return frame has been seen. Each Data frame must hold at most
  // 1200 bytes, and the numbers must run from 1 without a gap.
  void largeWriteIsSplitIntoSmallFrames() {
    RelayProcess relay;
    RelayTap tap(relay.port);
    TcpServer server;
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    QTRY_VERIFY(!tap.down().isEmpty()); // accepted
    const QByteArray data = pattern(5000);
    s.game.write(data);
    QCOMPARE(s.readGame(5000), data);
    quint32 expect = 1;
    for (const Frame& f : tap.up()) {
      if (f.kind != quint8(K::Data))
        continue;
      QVERIFY(f.data.size() <= 1200);
      QCOMPARE(f.value, expect++);
    }
  }

  // Return frame 1 is held, 2 is doubled and 3 is passed on. Nothing may reach the game until 1
  // arrives. After that the 3600 bytes must come once, in order.
  void returnFramesAreDeliveredInOrderOnce() {
    RelayProcess relay;
    RelayTap tap(relay.port);
    TcpServer server;
    server.burst = pattern(3600);
    bool sawThird = false;
    tap.downPolicy = [&](const Frame& f) {
      if (f.kind != quint8(K::RelayData))
        return RelayTap::Action::Forward;
      if (f.value == 1)
        return RelayTap::Action::Hold;
      if (f.value == 2)
        return RelayTap::Action::Duplicate;
      if (f.value == 3)
        sawThird = true;
      return RelayTap::Action::Forward;
    };
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    s.game.write("go");
    QTRY_VERIFY(sawThird);
    QTest::qWait(100);
    QCOMPARE(s.game.bytesAvailable(), 0); // everything waits for frame 1
    tap.releaseHeld();
    QCOMPARE(s.readGame(3600), server.burst);
    QTest::qWait(100);
    QCOMPARE(s.game.bytesAvailable(), 0); // the duplicate was dropped
  }

  // A refusal injected for the accepted connection must change nothing. Later bytes still travel
  // as Data frames through the relay.
  void refusalAfterAcceptanceIsIgnored() {
    RelayProcess relay;
    RelayTap tap(relay.port);
    TcpServer server;
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    QTRY_VERIFY(!tap.down().isEmpty());
    const Frame accepted = tap.down().first();
    QCOMPARE(accepted.kind, quint8(K::OpenAccepted));
    tap.inject(proto::buildTcp(credential(), tap.session, 0x80000999, accepted.conn, K::OpenRefused, 0));
    QTest::qWait(100);
    s.game.write("still tunnelled");
    QCOMPARE(s.readGame(15), QByteArray("still tunnelled"));
    QCOMPARE(tap.up().last().kind, quint8(K::Data));
  }

  // Fallback to a direct connection: no relay, a refusing relay, a silent one.
  void fallsBackToDirect_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("no relay") << "none";
    QTest::newRow("relay refuses") << "refuse";
    QTest::newRow("relay silent for 3 s") << "silent";
  }
  // "none" gives the tunnel no relay. "refuse" runs the relay with --refuse-tcp. "silent" has the
  // tap drop every up frame, so no answer comes back. In the relay modes the test waits up to 6 s
  // for the first bytes to reach the server before writing the second half.
  void fallsBackToDirect() {
    QFETCH(QString, mode);
    RelayProcess relay(mode == "refuse" ? QStringList{"--refuse-tcp", "--delay-ms", "300"} : QStringList{});
    RelayTap tap(relay.port);
    if (mode == "silent")
      tap.upPolicy = [](const Frame&) { return RelayTap::Action::Drop; };
    TcpServer server;
    Setup s(server, [&]() -> std::optional<Relay> {
      return mode == "none" ? std::nullopt : std::optional<Relay>(tap.relay());
    });
    QVERIFY(s.connectGame());
    s.game.write("first ");
    if (mode != "none")
      QTRY_VERIFY_WITH_TIMEOUT(server.received.size() > 0, 6000); // the fallback delivered the pending bytes
    s.game.write("second");
    QCOMPARE(s.readGame(12), QByteArray("first second"));
    QCOMPARE(server.received, QByteArray("first second"));
    for (const Frame& f : tap.up())
      QVERIFY(f.kind != quint8(K::Data)); // nothing went through the relay
  }

  // Dropping return frame 1 leaves a gap that is never filled. Within 12 s the tunnel must close
  // the game socket, hold no connections and send Close to the relay.
  void unfilledGapAbortsTheConnection() {
    RelayProcess relay;
    RelayTap tap(relay.port);
    TcpServer server;
    server.burst = pattern(3600);
    tap.downPolicy = [](const Frame& f) {
      return f.kind == quint8(K::RelayData) && f.value == 1 ? RelayTap::Action::Drop
                                                            : RelayTap::Action::Forward;
    };
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    s.game.write("go");
    QTRY_VERIFY_WITH_TIMEOUT(s.game.state() == QAbstractSocket::UnconnectedState, 12000);
    QCOMPARE(s.tunnel.connectionCount(), 0);
    QTRY_VERIFY(tap.up().last().kind == quint8(K::Close)); // the relay is told too
  }

  // readAll runs inside the condition (comma operator), so bytes that arrive before the socket
  // closes are not lost. A final read then collects the rest, and all 6000 bytes must have
  // arrived.
  void serverCloseFlushesEverything() {
    RelayProcess relay;
    RelayTap tap(relay.port);
    TcpServer server;
    server.burst = pattern(6000);
    server.closeAfterBurst = true;
    Setup s(server, [&] { return std::optional<Relay>(tap.relay()); });
    QVERIFY(s.connectGame());
    s.game.write("go");
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += s.game.readAll(), s.game.state() == QAbstractSocket::UnconnectedState),
                             8000);
    got += s.game.readAll();
    QCOMPARE(got, server.burst);
    QCOMPARE(s.tunnel.connectionCount(), 0);
  }
};

QTEST_GUILESS_MAIN(TstTcpTunnel)
#include "tst_tcptunnel.moc"
