// tidewell-relay as a real process on loopback, driven by a client that uses
// the application's own envelope and protocol code.
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/fec.h"
#include "tidewell/engine/messagecounter.h"
#include "tidewell/engine/protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/relayprocess.h"

#include <map>
#include <memory>
#include <set>

using namespace tw;
namespace proto = tw::protocol;

namespace {

using tw::test::RelayProcess;
using tw::test::UdpEcho;
const QString kSecret = tw::test::kRelaySecret;

class Client {
public:
  explicit Client(RelayCredential c) : cred(std::move(c)) { sock.bind(QHostAddress::LocalHost, 0); }

  void send(quint16 port, const QByteArray& datagram) { sock.writeDatagram(datagram, relayAddress, port); }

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

  // Waits until `want` packets of the type have arrived (others are
  // dropped) or the time is up; returns how many arrived.
  int await(PacketType type, int want, int timeoutMs) {
    int got = 0;
    auto drain = [&] {
      while (sock.hasPendingDatagrams()) {
        const QNetworkDatagram d = sock.receiveDatagram();
        try {
          got += openDatagram(cred, d.data()).type == quint8(type) ? 1 : 0;
        } catch (const BadPacket&) {
        }
      }
      return got >= want;
    };
    if (!drain())
      (void)QTest::qWaitFor(drain, timeoutMs);
    return got;
  }

  // Every packet that opens with the credential, for the given time.
  QList<Packet> collect(int ms) {
    QList<Packet> got;
    QElapsedTimer t;
    t.start();
    for (;;) {
      while (sock.hasPendingDatagrams()) {
        const QNetworkDatagram d = sock.receiveDatagram();
        try {
          got.append(openDatagram(cred, d.data()));
        } catch (const BadPacket&) {
        }
      }
      const int left = ms - int(t.elapsed());
      if (left <= 0)
        return got;
      (void)QTest::qWaitFor([this] { return sock.hasPendingDatagrams(); }, left);
    }
  }

  QUdpSocket sock;
  RelayCredential cred;
  QHostAddress relayAddress = QHostAddress::LocalHost; // where send() sends to
};

// A game server: echoes every datagram and keeps where each came from, as a
// real one binds a player's session to that source.
class GameServer : public QObject {
public:
  explicit GameServer(const QHostAddress& address = QHostAddress::LocalHost) {
    bound = m_sock.bind(address, 0);
    QObject::connect(&m_sock, &QUdpSocket::readyRead, this, [this] {
      while (m_sock.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_sock.receiveDatagram();
        sources.append({d.senderAddress(), quint16(d.senderPort())});
        // Not makeReply(): that sends from the interface the datagram came
        // in on, which fails for a loopback peer of a non-loopback address.
        m_sock.writeDatagram(d.data(), d.senderAddress(), quint16(d.senderPort()));
      }
    });
  }
  quint16 port() const { return m_sock.localPort(); }

  struct Source {
    QHostAddress address;
    quint16 port = 0;
    friend bool operator==(const Source&, const Source&) = default;
  };
  bool bound = false;
  QList<Source> sources;

private:
  QUdpSocket m_sock;
};

char* toString(const GameServer::Source& s) {
  return QTest::toString(QStringLiteral("%1:%2").arg(s.address.toString()).arg(s.port));
}

// tidewell-relay started with exactly the given arguments, whatever address
// it serves on; its log (standard error) stays readable.
class LoggedRelay {
public:
  explicit LoggedRelay(const QStringList& args) {
    m_proc.start(QStringLiteral(TIDEWELL_RELAY_BIN), args);
    if (!m_proc.waitForStarted(10000))
      return;
    static const QRegularExpression re("listening on ([0-9.]+):(\\d+)");
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000 && m_proc.state() == QProcess::Running) {
      m_proc.waitForReadyRead(200);
      out += m_proc.readAllStandardOutput();
      if (const auto m = re.match(QString::fromUtf8(out)); m.hasMatch()) {
        port = m.captured(2).toUShort();
        return;
      }
    }
  }
  ~LoggedRelay() {
    m_proc.kill();
    m_proc.waitForFinished();
  }
  LoggedRelay(const LoggedRelay&) = delete;
  LoggedRelay& operator=(const LoggedRelay&) = delete;

  // Everything the relay logged so far.
  QByteArray log() {
    m_log += m_proc.readAllStandardError();
    return m_log;
  }

  quint16 port = 0;

private:
  QProcess m_proc;
  QByteArray m_log;
};

// The machine's ephemeral port range, as the relay reads it.
std::pair<int, int> ephemeralRange() {
  QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  if (f.open(QIODevice::ReadOnly)) {
    const QList<QByteArray> parts = f.readAll().simplified().split(' ');
    bool okLow = false, okHigh = false;
    const int low = parts.value(0).toInt(&okLow), high = parts.value(1).toInt(&okHigh);
    if (okLow && okHigh && low <= high)
      return {std::max(low, 1024), high};
  }
  return {32768, 60999};
}

// A port from first up to 65535 that nothing on 127.0.0.1 or the wildcard
// address holds right now, 0 when there is none.
quint16 freePortFrom(int first) {
  for (int port = first; port <= 65535; ++port) {
    QUdpSocket probe;
    if (probe.bind(QHostAddress::AnyIPv4, quint16(port)))
      return quint16(port);
  }
  return 0;
}

QByteArray upPayload(int i) {
  return QByteArray("game-datagram-") + QByteArray::number(i);
}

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

const QByteArray kMaster = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// A per-user credential valid for an hour, derived from kMaster.
RelayCredential userCredential(quint32 uid) {
  const quint32 exp = quint32(QDateTime::currentSecsSinceEpoch()) + 3600;
  const auto key = userKey(kMaster, uid, exp);
  return RelayCredential(std::span<const std::uint8_t>(key), uid, exp, true);
}

QStringList masterKeyArgs() {
  return {"--master-key", QString::fromLatin1(kMaster.toHex())};
}

// The relay process's open descriptors and resident memory, from /proc.
int openDescriptors(qint64 pid) {
  return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                 .size());
}

qint64 residentKb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

proto::Status statusOf(const Packet& p) {
  const auto s = proto::parseStatus(payloadView(p));
  return s ? *s : proto::Status{};
}

// One GET over loopback to a relay's metrics endpoint.
struct HttpAnswer {
  int status = 0;
  QByteArray type, body;
};
HttpAnswer httpGet(quint16 port, const QString& path) {
  QNetworkAccessManager net;
  net.setProxy(QNetworkProxy::NoProxy);
  std::unique_ptr<QNetworkReply> reply(
      net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)))));
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
    return {};
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
          reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
}

// The sum of a metric's samples in an exposition text, over those whose
// labels include `label` (all of them when it is empty); -1 when it has none.
double metricSum(const QByteArray& text, const QByteArray& name, const QByteArray& label = {}) {
  double sum = 0;
  bool any = false;
  for (const QByteArray& line : text.split('\n')) {
    if (line.startsWith('#') || !line.startsWith(name))
      continue;
    const QByteArray rest = line.mid(name.size());
    if (!rest.startsWith(' ') && !rest.startsWith('{'))
      continue; // a longer name
    const qsizetype space = rest.lastIndexOf(' ');
    if (!label.isEmpty() && !rest.left(space).contains(label))
      continue;
    sum += rest.mid(space + 1).toDouble();
    any = true;
  }
  return any ? sum : -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

} // namespace

class TstRelay : public QObject {
  Q_OBJECT

  static RelayCredential secretCredential(bool encrypt) {
    return RelayCredential(kSecret.toStdString(), 0, 0, encrypt);
  }

  // As a client draws an OPEN's seq: never the same twice.
  static MessageCounter& openCounter() {
    static MessageCounter counter;
    return counter;
  }

  // OPEN and the "exit_port" of the established STATUS that answers it; -1
  // when no such STATUS came.
  static int openExit(Client& c, quint16 relayPort, quint32 session, const proto::OpenRequest& req) {
    c.send(relayPort, proto::buildOpen(c.cred, session, openCounter().next(), req));
    const auto status = c.next(PacketType::STATUS);
    if (!status || status->id != session || !statusOf(*status).established())
      return -1;
    return proto::statusExitPort(statusOf(*status));
  }

  // One UP through an open flow and its reply: where the server heard it
  // from (nothing when no reply came).
  static GameServer::Source roundTrip(Client& c, quint16 relayPort, quint32 session, quint32 seq,
                                      GameServer& server) {
    const qsizetype before = server.sources.size();
    c.send(relayPort, proto::buildUp(c.cred, session, seq, upPayload(int(seq))));
    if (!c.next(PacketType::DOWN) || server.sources.size() != before + 1)
      return {};
    return server.sources.last();
  }

  static QStringList relayArgs(const QString& listen) {
    return {"--listen", listen, "--allow-private", "--secret", kSecret};
  }

  // OPEN and wait for the established STATUS.
  static void establish(Client& c, quint16 relayPort, quint32 session, const proto::OpenRequest& req) {
    c.send(relayPort, proto::buildOpen(c.cred, session, openCounter().next(), req));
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

  // With several workers on one port, every flow, whichever worker its id
  // falls to, is carried both ways on one- and two-relay paths and through
  // a second path; a relay's probes come back to it; the per-user quota
  // counts the flows of every worker.
  void workersShareOnePort() {
    const QStringList four{"--workers", "4"};
    RelayProcess entry(four), exit(four);
    UdpEcho echo;
    Client c(secretCredential(true)), second(secretCredential(true));
    std::set<quint32> ids;
    for (quint32 id = 100; id < 108; ++id) { // two ids per worker
      establish(c, exit.port, id, openTo(echo.port()));
      establish(second, entry.port, id, openTo(echo.port(), {exit.relay()}));
    }
    for (quint32 id = 100; id < 108; ++id) {
      c.send(exit.port, proto::buildUp(c.cred, id, 1, upPayload(int(id))));
      second.send(entry.port, proto::buildUp(second.cred, id, 1, upPayload(int(id))));
      ids.insert(id);
    }
    for (Client* client : {&c, &second}) {
      std::set<quint32> answered;
      for (int i = 0; i < 8; ++i) {
        const auto down = client->next(PacketType::DOWN);
        QVERIFY(down);
        QCOMPARE(down->seq, 1u);
        QCOMPARE(payloadView(*down).toByteArray(), upPayload(int(down->id)));
        answered.insert(down->id);
      }
      QCOMPARE(answered, ids);
    }
    QCOMPARE(echo.received, 8); // each number once, though it came on two paths

    for (quint32 request = 1; request <= 4; ++request) {
      c.send(entry.port,
             proto::buildPeers(c.cred, request, proto::PeersRequest{{exit.relay()}, QString("10.9.8.7")}));
      const auto reply = c.next(PacketType::PEERS_REPLY, 6000);
      QVERIFY(reply);
      const auto r = proto::parsePeersReply(payloadView(*reply));
      QVERIFY(r && r->rtts.size() == 1);
      QVERIFY2(r->rtts.front().ms.has_value(), "the PONG reached another worker");
    }

    RelayProcess limited(masterKeyArgs() << four << "--max-flows-per-user"
                                         << "3");
    Client user(userCredential(42));
    for (quint32 id = 1; id <= 3; ++id)
      establish(user, limited.port, id, openTo(echo.port()));
    user.send(limited.port, proto::buildOpen(user.cred, 4, 1, openTo(echo.port())));
    const auto refused = user.next(PacketType::STATUS);
    QVERIFY(refused);
    QCOMPARE(statusOf(*refused).code, proto::kStatusRefused);
  }

  // UP numbers that never reached the exit are asked for at once, again
  // while they stay missing (three times at most), and not once repaired.
  void missingUpNumbersAreAskedFor() {
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(true));
    establish(c, relay.port, 5, openTo(echo.port()));
    for (quint32 seq : {1u, 2u, 5u})
      c.send(relay.port, proto::buildUp(c.cred, 5, seq, upPayload(int(seq))));
    const auto lost = c.next(PacketType::LOST);
    QVERIFY(lost);
    QCOMPARE(lost->id, 5u);
    QCOMPARE(proto::parseLost(payloadView(*lost)), (std::optional<QList<quint32>>{{3, 4}}));

    QTest::qWait(80); // past the retry interval: the next UP brings the request again
    c.send(relay.port, proto::buildUp(c.cred, 5, 6, upPayload(6)));
    const auto again = c.next(PacketType::LOST);
    QVERIFY(again);
    QCOMPARE(proto::parseLost(payloadView(*again)), (std::optional<QList<quint32>>{{3, 4}}));

    // The client's resends reach the server once; nothing more is asked.
    for (quint32 seq : {3u, 4u, 3u})
      c.send(relay.port, proto::buildUp(c.cred, 5, seq, upPayload(int(seq))));
    QTest::qWait(80);
    c.send(relay.port, proto::buildUp(c.cred, 5, 7, upPayload(7)));
    QTRY_COMPARE(echo.received, 7);
    QVERIFY(!c.next(PacketType::LOST, 300));
  }

  // Loss protection through a two-relay path: the exit confirms it, rebuilds
  // a lost UP from the client's repairs (without asking for it), and sends
  // repairs after every group of DOWNs, at the group's deadline when the
  // game pauses. The entry passes repairs on both ways.
  void lossProtectionRebuildsBothWays() {
    RelayProcess entry, exit;
    UdpEcho echo;
    Client c(secretCredential(true));
    proto::OpenRequest req = openTo(echo.port(), {exit.relay()});
    req.fec = 4;
    c.send(entry.port, proto::buildOpen(c.cred, 8, 1, req));
    const auto status = c.next(PacketType::STATUS);
    QVERIFY(status);
    QCOMPARE(proto::statusFec(statusOf(*status)), 4);

    fec::Encoder up(4);
    for (quint32 seq = 1; seq <= 4; ++seq) {
      const QByteArray payload = upPayload(int(seq));
      up.add(seq, {reinterpret_cast<const std::uint8_t*>(payload.constData()), std::size_t(payload.size())});
      if (seq != 3)
        c.send(entry.port, proto::buildUp(c.cred, 8, seq, payload));
    }
    const int repairs = up.close();
    for (int i = 0; i < repairs; ++i) {
      const auto r = up.repair(i);
      c.send(entry.port, proto::buildFec(c.cred, 8, quint32(i + 1),
                                         QByteArrayView(reinterpret_cast<const char*>(r.data()), r.size())));
    }
    QTRY_COMPARE(echo.received, 4);

    // Four DOWNs close a group: its repairs rebuild any of them.
    const QList<Packet> got = c.collect(300);
    fec::Decoder down;
    QSet<quint32> downs;
    int fecs = 0;
    QByteArray rebuilt;
    for (const Packet& p : got) {
      QVERIFY(p.type != quint8(PacketType::LOST)); // the repair came first
      if (p.type == quint8(PacketType::DOWN)) {
        downs.insert(p.seq);
        if (p.seq != 2)
          down.data(p.seq, p.payload);
      } else if (p.type == quint8(PacketType::FEC)) {
        ++fecs;
        QVERIFY(down.repair(p.payload));
        for (int i = 0; i < down.recoveredCount(); ++i)
          if (down.recoveredSeq(i) == 2)
            rebuilt = QByteArray(reinterpret_cast<const char*>(down.recoveredPayload(i).data()),
                                 qsizetype(down.recoveredPayload(i).size()));
      }
    }
    QCOMPARE(downs, (QSet<quint32>{1, 2, 3, 4}));
    QCOMPARE(fecs, fec::parityFor(4));
    QCOMPARE(rebuilt.size(), upPayload(2).size()); // which reply is 2 depends on arrival order
    QVERIFY(rebuilt.startsWith("game-datagram-"));

    // A lone datagram: its group closes at the deadline.
    c.send(entry.port, proto::buildUp(c.cred, 8, 5, upPayload(5)));
    QVERIFY(c.next(PacketType::DOWN));
    const auto late = c.next(PacketType::FEC, 1000);
    QVERIFY(late);
    QCOMPARE(int(late->payload[4]), 1); // k
  }

  // A relay that does not know the protection: no confirmation, no repairs.
  void lossProtectionIgnoredByAnOlderRelay() {
    RelayProcess relay({"--no-fec"});
    UdpEcho echo;
    Client c(secretCredential(true));
    proto::OpenRequest req = openTo(echo.port());
    req.fec = 4;
    c.send(relay.port, proto::buildOpen(c.cred, 6, 1, req));
    const auto status = c.next(PacketType::STATUS);
    QVERIFY(status);
    QVERIFY(statusOf(*status).established());
    QCOMPARE(proto::statusFec(statusOf(*status)), 0);
    for (quint32 seq = 1; seq <= 4; ++seq)
      c.send(relay.port, proto::buildUp(c.cred, 6, seq, upPayload(int(seq))));
    const QList<Packet> got = c.collect(300);
    QCOMPARE(std::count_if(got.begin(), got.end(),
                           [](const Packet& p) { return p.type == quint8(PacketType::DOWN); }),
             4);
    QVERIFY(std::none_of(got.begin(), got.end(),
                         [](const Packet& p) { return p.type == quint8(PacketType::FEC); }));
  }

  // Copies of a client's OPEN and UP, sent again from other addresses (as
  // an observer on the path can), reach nobody: the replies keep going to
  // the client alone, and the copies get no answer of any kind.
  void replayedDatagramsDoNotMoveReplies() {
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(true));
    const QByteArray open = proto::buildOpen(c.cred, 21, 7, openTo(echo.port()));
    c.send(relay.port, open);
    QVERIFY(c.next(PacketType::STATUS));
    const QByteArray up = proto::buildUp(c.cred, 21, 1, upPayload(1));
    c.send(relay.port, up);
    QVERIFY(c.next(PacketType::DOWN));

    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 4; ++i) {
      others.push_back(std::make_unique<Client>(secretCredential(true)));
      others.back()->send(relay.port, open);
      others.back()->send(relay.port, up);
    }
    for (quint32 seq = 2; seq <= 4; ++seq)
      c.send(relay.port, proto::buildUp(c.cred, 21, seq, upPayload(int(seq))));
    QCOMPARE(c.await(PacketType::DOWN, 3, 3000), 3);
    for (auto& o : others)
      QCOMPARE(o->collect(100).size(), qsizetype(0));
    QCOMPARE(echo.received, 4); // the copy of UP 1 went nowhere either
  }

  // Nor does a copy of an OPEN bring back a flow that ended: the copier
  // gets no answer and no path, and the client, opening again with a new
  // OPEN, has the flow to itself.
  void endedFlowIsNotReopenedByACopy() {
    RelayProcess relay({"--flow-idle", "0.5"});
    UdpEcho echo;
    Client c(secretCredential(false)), copier(secretCredential(false));
    const QByteArray open = proto::buildOpen(c.cred, 31, 70001, openTo(echo.port()));
    c.send(relay.port, open);
    QVERIFY(c.next(PacketType::STATUS));
    QTest::qWait(1500); // idle for three times --flow-idle: the flow ended
    c.send(relay.port, proto::buildUp(c.cred, 31, 1, "gone?"));
    const auto unknown = c.next(PacketType::STATUS);
    QVERIFY(unknown);
    QCOMPARE(statusOf(*unknown).code, proto::kStatusUnknownFlow);
    copier.send(relay.port, open);
    QVERIFY(!copier.next(PacketType::STATUS, 500));
    establish(c, relay.port, 31, openTo(echo.port()));
    c.send(relay.port, proto::buildUp(c.cred, 31, 2, "mine"));
    QVERIFY(c.next(PacketType::DOWN));
    QCOMPARE(copier.collect(300).size(), qsizetype(0));
  }

  // A flow takes a new path only while it has room, or in place of one that
  // went quiet: a fresh OPEN from elsewhere cannot take the paths in use.
  void flowPathsAreNotTakenOver() {
    RelayProcess relay;
    UdpEcho echo;
    std::vector<std::unique_ptr<Client>> paths;
    quint32 seq = 1;
    for (int i = 0; i < 4; ++i) {
      paths.push_back(std::make_unique<Client>(secretCredential(true)));
      paths.back()->send(relay.port, proto::buildOpen(paths.back()->cred, 31, seq++, openTo(echo.port())));
      const auto s = paths.back()->next(PacketType::STATUS);
      QVERIFY(s && statusOf(*s).established());
    }
    Client late(secretCredential(true));
    late.send(relay.port, proto::buildOpen(late.cred, 31, seq++, openTo(echo.port())));
    const auto refused = late.next(PacketType::STATUS);
    QVERIFY(refused);
    QCOMPARE(statusOf(*refused).code, proto::kStatusRefused);
    QCOMPARE(statusOf(*refused).object.value("error").toString(), QString("flow paths taken"));
    paths.front()->send(relay.port, proto::buildUp(paths.front()->cred, 31, 1, upPayload(1)));
    QVERIFY(paths.front()->next(PacketType::DOWN));
    QVERIFY(!late.next(PacketType::DOWN, 300));
  }

  // An OPEN the relay cannot carry out is answered, never met with silence:
  // unreadable, too many relays, a next relay that does not answer, a next
  // relay on a private address without --allow-private.
  void refusedOpensAreAnswered() {
    RelayProcess entry;
    Client c(secretCredential(true));
    c.send(entry.port, sealDatagram(c.cred, quint8(PacketType::OPEN), 41, 1, R"({"target":["127.0.0.1",)"));
    auto s = c.next(PacketType::STATUS);
    QVERIFY(s);
    QCOMPARE(statusOf(*s).code, proto::kStatusBadOpen);

    const Relay r{"127.0.0.1", 9};
    c.send(entry.port, proto::buildOpen(c.cred, 42, 2, openTo(9, {r, r, r, r})));
    s = c.next(PacketType::STATUS);
    QVERIFY(s);
    QCOMPARE(statusOf(*s).code, proto::kStatusBadOpen);

    QUdpSocket dead; // bound, never answering
    QVERIFY(dead.bind(QHostAddress::LocalHost, 0));
    c.send(entry.port, proto::buildOpen(c.cred, 43, 3, openTo(9, {Relay{"127.0.0.1", dead.localPort()}})));
    s = c.next(PacketType::STATUS, 5000);
    QVERIFY(s);
    QCOMPARE(s->id, 43u);
    QCOMPARE(statusOf(*s).code, proto::kStatusNextSilent);

    QProcess strict;
    strict.start(TIDEWELL_RELAY_BIN, {"--listen", "127.0.0.1:0", "--secret", kSecret});
    QVERIFY(strict.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return strict.canReadLine(); }, 10000));
    static const QRegularExpression re("listening on 127\\.0\\.0\\.1:(\\d+)");
    const quint16 strictPort = re.match(QString::fromUtf8(strict.readLine())).captured(1).toUShort();
    QVERIFY(strictPort != 0);
    c.send(strictPort, proto::buildOpen(c.cred, 44, 4, openTo(9, {entry.relay()})));
    s = c.next(PacketType::STATUS);
    strict.kill();
    strict.waitForFinished();
    QVERIFY(s);
    QCOMPARE(statusOf(*s).code, proto::kStatusTargetNotAllowed);
    QCOMPARE(statusOf(*s).object.value("error").toString(), QString("next relay not allowed"));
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
    c.send(a.port,
           proto::buildPeers(c.cred, 1234, proto::PeersRequest{{b.relay(), nobody}, QString("10.9.8.7")}));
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
    QVERIFY(!r->hasTargetRtt);            // not measured: absent, not null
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
    c.send(relay.port,
           proto::buildTcpOpen(c.cred, tunnel, 1, 7, {QHostAddress("127.0.0.1"), server.serverPort()}));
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
    QVERIFY(
        !pingWith(RelayCredential(std::span<const std::uint8_t>(valid), 43, now + 3600, true))); // other uid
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
    junk << sealed(PacketType::OPEN, 12,
                   R"({"target":["127.0.0.1",5],"via":[)" + QByteArray("[\"h\",1],").repeated(150) +
                       "[\"h\",1]]}");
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

  // Flows that open, carry traffic and expire, round after round: once the
  // first round has sized the heap, the relay's memory stays where it was.
  // The relay then stops cleanly on SIGTERM (so a leak checker can report).
  void endedFlowsGiveTheirMemoryBack() {
    constexpr int kRounds = 10, kFlows = 250, kBatch = 10, kUps = 16;
    RelayProcess relay({"--flow-idle", "1", "--max-flows-per-user", QString::number(kFlows)});
    QVERIFY(relay.port);
    UdpEcho echo;
    Client c(secretCredential(false));
    const int idleDescriptors = openDescriptors(relay.pid());
    const QByteArray payload(1000, 'x');
    quint32 session = 1000;
    qint64 afterFirst = 0, last = 0;
    for (int round = 0; round < kRounds; ++round) {
      int downs = 0;
      for (int batch = 0; batch < kFlows / kBatch; ++batch) {
        const quint32 first = session;
        for (int i = 0; i < kBatch; ++i)
          c.send(relay.port, proto::buildOpen(c.cred, session++, 1, openTo(echo.port())));
        QCOMPARE(c.await(PacketType::STATUS, kBatch, 5000), kBatch);
        // One flow's datagrams at a time, so that no socket buffer on the
        // way overflows.
        for (quint32 id = first; id != session; ++id) {
          for (quint32 seq = 1; seq <= quint32(kUps); ++seq)
            c.send(relay.port, proto::buildUp(c.cred, id, seq, payload));
          downs += c.await(PacketType::DOWN, kUps, 2000);
        }
      }
      QVERIFY2(downs > kFlows * kUps / 2, qPrintable(QString::number(downs)));
      // Every flow's socket towards the game server is gone once it expired.
      QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(relay.pid()) <= idleDescriptors, 20000);
      last = residentKb(relay.pid());
      QVERIFY(last > 0);
      if (round == 0)
        afterFirst = last;
    }
    qInfo("relay resident memory: %lld kB after the first round, %lld kB after %d rounds of %d flows",
          afterFirst, last, kRounds, kFlows);
    if (!kAddressSanitizer) // its quarantine keeps freed memory resident on purpose
      QVERIFY2(last - afterFirst < 8 * 1024, qPrintable(QString::number(last - afterFirst)));
    QCOMPARE(relay.terminate(), 0);
  }

  // A host name lookup that does not come back holds up neither PING nor
  // the PEERS reply (null for that name) nor the OPEN's answer.
  void hangingNameLookupDoesNotStopTheRelay() {
    RelayProcess relay({"--test-resolve-delay-ms", "60000"});
    RelayProcess peer;
    UdpEcho echo;
    QVERIFY(relay.port && peer.port);
    const Relay named{"localhost", peer.port};
    Client asker(secretCredential(false)), opener(secretCredential(false)), pinger(secretCredential(true));
    asker.send(relay.port, proto::buildPeers(asker.cred, 77, proto::PeersRequest{{named, peer.relay()}, {}}));
    opener.send(relay.port, proto::buildOpen(opener.cred, 5, 1, openTo(echo.port(), {named})));
    for (quint32 i = 1; i <= 5; ++i) {
      pinger.send(relay.port, proto::buildPing(pinger.cred, i));
      const auto pong = pinger.next(PacketType::PONG);
      QVERIFY(pong);
      QCOMPARE(pong->id, i);
    }
    const auto reply = asker.next(PacketType::PEERS_REPLY, 6000);
    QVERIFY(reply);
    const auto r = proto::parsePeersReply(payloadView(*reply));
    QVERIFY(r);
    QCOMPARE(r->rtts.size(), 2);
    for (const auto& e : r->rtts) {
      QVERIFY(e.relay == named || e.relay == peer.relay());
      // A literal address is measured at once; the name was not known in time.
      QCOMPARE(e.ms.has_value(), e.relay == peer.relay());
    }
    const auto status = opener.next(PacketType::STATUS, 10000);
    QVERIFY(status);
    QCOMPARE(status->id, 5u);
    QCOMPARE(statusOf(*status).code, proto::kStatusNextUnresolved);
  }

  // A name that takes a moment to look up: the waiting OPEN and PEERS (one
  // lookup for both) complete when the answer arrives.
  void namedNextRelayIsLookedUp() {
    RelayProcess entry({"--test-resolve-delay-ms", "100"});
    RelayProcess exit;
    UdpEcho echo;
    const Relay named{"localhost", exit.port};
    Client opener(secretCredential(true)), asker(secretCredential(false));
    opener.send(entry.port, proto::buildOpen(opener.cred, 8, 1, openTo(echo.port(), {named})));
    asker.send(entry.port, proto::buildPeers(asker.cred, 9, proto::PeersRequest{{named}, {}}));
    const auto status = opener.next(PacketType::STATUS);
    QVERIFY(status);
    QVERIFY(statusOf(*status).established()); // from the exit, through the entry
    opener.send(entry.port, proto::buildUp(opener.cred, 8, 1, "by name"));
    const auto down = opener.next(PacketType::DOWN);
    QVERIFY(down);
    QCOMPARE(payloadView(*down).toByteArray(), QByteArray("by name"));
    const auto reply = asker.next(PacketType::PEERS_REPLY, 6000);
    QVERIFY(reply);
    const auto r = proto::parsePeersReply(payloadView(*reply));
    QVERIFY(r && r->rtts.size() == 1);
    QVERIFY(r->rtts[0].ms.has_value());
  }

  // Each credential uid holds a bounded share of the flow table; an OPEN
  // beyond it is answered with a refusal, and other users are unaffected.
  void flowQuotaPerCredential() {
    RelayProcess relay(masterKeyArgs() << "--max-flows-per-user"
                                       << "3");
    UdpEcho echo;
    Client greedy(userCredential(42)), other(userCredential(43));
    for (quint32 id = 1; id <= 3; ++id)
      establish(greedy, relay.port, id, openTo(echo.port()));
    for (quint32 id = 4; id <= 6; ++id) {
      greedy.send(relay.port, proto::buildOpen(greedy.cred, id, 1, openTo(echo.port())));
      const auto refused = greedy.next(PacketType::STATUS);
      QVERIFY(refused);
      QCOMPARE(refused->id, id);
      QCOMPARE(statusOf(*refused).code, proto::kStatusRefused);
      QVERIFY(!statusOf(*refused).object.value("error").toString().isEmpty());
    }
    establish(greedy, relay.port, 2, openTo(echo.port())); // a flow it holds opens again
    establish(other, relay.port, 1, openTo(echo.port()));
    other.send(relay.port, proto::buildUp(other.cred, 1, 1, "mine"));
    const auto down = other.next(PacketType::DOWN);
    QVERIFY(down);
    QCOMPARE(payloadView(*down).toByteArray(), QByteArray("mine"));
  }

  void expiredFlowFreesItsQuota() {
    RelayProcess relay({"--max-flows-per-user", "1", "--flow-idle", "2"});
    UdpEcho echo;
    Client c(secretCredential(false));
    const int idleDescriptors = openDescriptors(relay.pid());
    establish(c, relay.port, 1, openTo(echo.port()));
    c.send(relay.port, proto::buildOpen(c.cred, 2, 1, openTo(echo.port())));
    const auto refused = c.next(PacketType::STATUS);
    QVERIFY(refused);
    QCOMPARE(statusOf(*refused).code, proto::kStatusRefused);
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(relay.pid()) <= idleDescriptors, 20000); // flow 1 expired
    establish(c, relay.port, 2, openTo(echo.port()));
  }

  void tcpQuotaPerCredential() {
    RelayProcess relay(masterKeyArgs() << "--max-tcp-per-user"
                                       << "1");
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const proto::TcpTarget dest{QHostAddress("127.0.0.1"), server.serverPort()};
    auto openKind = [&](Client& c, quint16 conn) {
      c.send(relay.port, proto::buildTcpOpen(c.cred, 0x77, conn, conn, dest));
      const auto p = c.next(PacketType::TCP);
      return p ? int(proto::parseTcpFrame(payloadView(*p))->kind) : -1;
    };
    Client greedy(userCredential(42)), other(userCredential(43));
    QCOMPARE(openKind(greedy, 1), int(proto::TcpKind::OpenAccepted));
    QCOMPARE(openKind(greedy, 2), int(proto::TcpKind::OpenRefused));
    QCOMPARE(openKind(other, 1), int(proto::TcpKind::OpenAccepted));
  }

  // Under a small descriptor limit the relay sizes its tables to fit: every
  // OPEN is answered, established or refused, never left failing on a
  // socket it cannot create, and the relay keeps serving.
  void tablesFitTheDescriptorLimit() {
    QProcess proc;
    proc.setChildProcessModifier([] {
      const rlimit rl{64, 64};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    });
    proc.start(TIDEWELL_RELAY_BIN, {"--listen", "127.0.0.1:0", "--allow-private", "--secret", kSecret,
                                    "--max-flows-per-user", "1000"});
    QVERIFY(proc.waitForStarted(10000));
    static const QRegularExpression re("listening on 127\\.0\\.0\\.1:(\\d+)");
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += proc.readAllStandardOutput(), re.match(QString::fromUtf8(out)).hasMatch()), 10000);
    const quint16 port = re.match(QString::fromUtf8(out)).captured(1).toUShort();
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += proc.readAllStandardError(), err.contains("relay: descriptor limit 64")),
                             10000);

    UdpEcho echo;
    Client c(secretCredential(false));
    constexpr quint32 kOpens = 80;
    for (quint32 id = 1; id <= kOpens; ++id)
      c.send(port, proto::buildOpen(c.cred, id, 1, openTo(echo.port())));
    std::map<quint32, int> codes;
    while (codes.size() < kOpens) {
      const auto s = c.next(PacketType::STATUS, 5000);
      QVERIFY2(s, qPrintable(QStringLiteral("%1 answers").arg(codes.size())));
      codes[s->id] = statusOf(*s).code;
    }
    int established = 0, refused = 0;
    for (const auto& [id, code] : codes) {
      QVERIFY2(code == proto::kStatusEstablished || code == proto::kStatusRefused,
               qPrintable(QString::number(code)));
      (code == proto::kStatusEstablished ? established : refused) += 1;
    }
    QVERIFY(established > 0);
    QVERIFY(refused > 0);
    quint32 working = 0;
    for (const auto& [id, code] : codes)
      if (code == proto::kStatusEstablished)
        working = id;
    c.send(port, proto::buildUp(c.cred, working, 1, "fits"));
    QVERIFY(c.next(PacketType::DOWN));
    c.send(port, proto::buildPing(c.cred, 3));
    QVERIFY(c.next(PacketType::PONG));
    proc.kill();
    proc.waitForFinished();
  }

  // A relay that lost a flow (restart, expiry) says so when the flow's UP or
  // LOST arrives, so the client can open it again.
  void unknownFlowIsReported_data() {
    QTest::addColumn<bool>("lost");
    QTest::newRow("UP") << false;
    QTest::newRow("LOST") << true;
  }
  void unknownFlowIsReported() {
    QFETCH(bool, lost);
    RelayProcess relay;
    UdpEcho echo;
    Client c(secretCredential(true));
    auto probe = [&](quint32 seq) {
      c.send(relay.port,
             lost ? proto::buildLost(c.cred, 31, seq, {1}) : proto::buildUp(c.cred, 31, seq, "x"));
    };
    probe(1);
    const auto status = c.next(PacketType::STATUS);
    QVERIFY(status);
    QCOMPARE(status->id, 31u);
    QVERIFY(status->encrypted);
    QCOMPARE(statusOf(*status).code, proto::kStatusUnknownFlow);
    QCOMPARE(statusOf(*status).object.value("error").toString(), QString("unknown flow"));

    establish(c, relay.port, 31, openTo(echo.port()));
    c.send(relay.port, proto::buildUp(c.cred, 31, 1, "known now"));
    c.send(relay.port, proto::buildLost(c.cred, 31, 2, {1}));
    bool down = false;
    for (const Packet& p : c.collect(500)) {
      QVERIFY(p.type != quint8(PacketType::STATUS));
      down = down || p.type == quint8(PacketType::DOWN);
    }
    QVERIFY(down);
  }

  // A burst of UPs for an unknown flow gets a few answers, not one each.
  void unknownFlowAnswersAreRateLimited() {
    RelayProcess relay;
    Client c(secretCredential(false));
    for (quint32 seq = 1; seq <= 100; ++seq)
      c.send(relay.port, proto::buildUp(c.cred, 55, seq, "burst"));
    c.send(relay.port, proto::buildUp(c.cred, 56, 1, "another flow"));
    int answers55 = 0, answers56 = 0;
    for (const Packet& p : c.collect(600)) {
      if (p.type != quint8(PacketType::STATUS))
        continue;
      QCOMPARE(statusOf(p).code, proto::kStatusUnknownFlow);
      (p.id == 55 ? answers55 : answers56) += 1;
    }
    QVERIFY2(answers55 >= 1 && answers55 <= 3, qPrintable(QString::number(answers55)));
    QCOMPARE(answers56, 1);
  }

  // A game server knows a player by the address and port it hears from. The
  // exit reports its port in the STATUS; a relay restarted on its port
  // (killed, as by a crash or a deploy) takes that port again when the
  // client, told the flow is unknown, opens it asking for it.
  void exitPortSurvivesARestart() {
    GameServer server;
    QVERIFY(server.bound);
    auto relay = std::make_unique<LoggedRelay>(relayArgs("127.0.0.1:0"));
    const quint16 relayPort = relay->port;
    QVERIFY(relayPort);
    Client c(secretCredential(true));
    const int exitPort = openExit(c, relayPort, 61, openTo(server.port()));
    QVERIFY(exitPort > 0);
    const GameServer::Source heard{QHostAddress(QHostAddress::LocalHost), quint16(exitPort)};
    QCOMPARE(roundTrip(c, relayPort, 61, 1, server), heard);

    relay.reset();
    relay = std::make_unique<LoggedRelay>(relayArgs(QStringLiteral("127.0.0.1:%1").arg(relayPort)));
    QCOMPARE(relay->port, relayPort);
    c.send(relayPort, proto::buildUp(c.cred, 61, 2, upPayload(2)));
    const auto unknown = c.next(PacketType::STATUS);
    QVERIFY(unknown);
    QCOMPARE(statusOf(*unknown).code, proto::kStatusUnknownFlow);
    proto::OpenRequest again = openTo(server.port());
    again.exitPort = quint16(exitPort);
    QCOMPARE(openExit(c, relayPort, 61, again), exitPort);
    QCOMPARE(roundTrip(c, relayPort, 61, 3, server), heard);
    QCOMPARE(server.sources.size(), qsizetype(2)); // nothing reached it from elsewhere
    QVERIFY2(!relay->log().contains("exit port"), relay->log().constData());
  }

  // An exit port the relay may not or cannot take again: the flow is still
  // established, on another port that its STATUS names and the server
  // sees, and the relay says why in its log. A port held by another socket
  // is never shared.
  void exitPortNotGrantedFallsBack_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("logged"); // %1: the port asked for
    QTest::newRow("held by a socket on the relay's address") << "address"
                                                             << "cannot have exit port %1 again";
    QTest::newRow("held by a socket on the wildcard address") << "wildcard"
                                                              << "cannot have exit port %1 again";
    QTest::newRow("held by another flow") << "flow"
                                          << "cannot have exit port %1 again";
    QTest::newRow("privileged port") << "privileged"
                                     << "asked for exit port %1, outside";
    QTest::newRow("above the ephemeral range") << "above"
                                               << "asked for exit port %1, outside";
  }
  void exitPortNotGrantedFallsBack() {
    QFETCH(QString, holder);
    QFETCH(QString, logged);
    GameServer server;
    QVERIFY(server.bound);
    LoggedRelay relay(relayArgs("127.0.0.1:0"));
    QVERIFY(relay.port);
    Client c(secretCredential(false));
    const QHostAddress loopback(QHostAddress::LocalHost);
    QUdpSocket other;
    int asked = 0;
    if (holder == "address" || holder == "wildcard") {
      // A holder willing to share: only the relay's own socket keeps the
      // port apart.
      QVERIFY(other.bind(holder == "address" ? loopback : QHostAddress(QHostAddress::AnyIPv4), 0,
                         QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
      asked = other.localPort(); // one the kernel chose: in the ephemeral range
    } else if (holder == "flow") {
      asked = openExit(c, relay.port, 70, openTo(server.port()));
      QVERIFY(asked > 0);
    } else if (holder == "privileged") {
      asked = 80;
    } else {
      const int high = ephemeralRange().second;
      if (high >= 65535)
        QSKIP("the ephemeral range ends at 65535");
      asked = freePortFrom(high + 1);
      if (asked == 0)
        QSKIP("no free port above the ephemeral range");
    }

    proto::OpenRequest req = openTo(server.port());
    req.exitPort = quint16(asked);
    const int got = openExit(c, relay.port, 71, req);
    QVERIFY(got > 0);
    QVERIFY(got != asked);
    QCOMPARE(roundTrip(c, relay.port, 71, 1, server), (GameServer::Source{loopback, quint16(got)}));
    if (holder == "flow") // the first flow keeps its port to itself
      QCOMPARE(roundTrip(c, relay.port, 70, 1, server), (GameServer::Source{loopback, quint16(asked)}));
    QTRY_VERIFY2(relay.log().contains("relay: flow 0/71 " + logged.arg(asked).toUtf8()),
                 relay.log().constData());
    QVERIFY2(relay.log().contains("using port " + QByteArray::number(got)), relay.log().constData());
  }

  // A repeated OPEN of a live flow to the same server keeps its socket,
  // whatever port it asks for: the server goes on hearing the same source.
  void repeatedOpenKeepsTheExitPort() {
    GameServer server;
    QVERIFY(server.bound);
    RelayProcess relay;
    QVERIFY(relay.port);
    Client c(secretCredential(true));
    const int first = openExit(c, relay.port, 81, openTo(server.port()));
    QVERIFY(first > 0);
    const GameServer::Source heard = roundTrip(c, relay.port, 81, 1, server);
    QCOMPARE(heard.port, quint16(first));
    proto::OpenRequest req = openTo(server.port());
    req.exitPort = freePortFrom(ephemeralRange().first);
    QVERIFY(req.exitPort != 0);
    QCOMPARE(openExit(c, relay.port, 81, req), first);
    QCOMPARE(roundTrip(c, relay.port, 81, 2, server), heard);
  }

  // A relay serving on a specific address talks to game servers from it,
  // not from whichever address the routing would pick; one serving on
  // loopback still reaches servers beyond the machine.
  void exitSocketUsesTheListenAddress_data() {
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("server");
    QTest::newRow("second loopback address") << "127.0.0.2"
                                             << "127.0.0.1";
    QTest::newRow("loopback relay, server on the host's address") << "127.0.0.1"
                                                                  << "host";
    QTest::newRow("relay on the host's address, server on loopback") << "host"
                                                                     << "127.0.0.1";
  }
  void exitSocketUsesTheListenAddress() {
    QFETCH(QString, listen);
    QFETCH(QString, server);
    QHostAddress host;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
        host = a;
    if (host.isNull() && (listen == "host" || server == "host"))
      QSKIP("this machine has no address besides loopback");
    const QHostAddress relayAddress = listen == "host" ? host : QHostAddress(listen);
    const QHostAddress serverAddress = server == "host" ? host : QHostAddress(server);
    if (QUdpSocket probe; !probe.bind(relayAddress, 0))
      QSKIP(qPrintable(relayAddress.toString() + " cannot be bound here"));

    GameServer game(serverAddress);
    QVERIFY(game.bound);
    LoggedRelay relay(relayArgs(relayAddress.toString() + ":0"));
    QVERIFY(relay.port);
    Client c(secretCredential(true));
    c.relayAddress = relayAddress;
    proto::OpenRequest req{serverAddress, game.port(), {}};
    const int exitPort = openExit(c, relay.port, 91, req);
    QVERIFY(exitPort > 0);
    QCOMPARE(roundTrip(c, relay.port, 91, 1, game), (GameServer::Source{relayAddress, quint16(exitPort)}));
  }

  void loopbackRelayReachesServersBeyondTheMachine() {
    // Whether this machine has a route to a documentation address at all
    // (connecting a UDP socket sends nothing).
    const QHostAddress beyond("203.0.113.7");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(beyond.toIPv4Address());
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(probe >= 0);
    const bool routed = ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(probe);
    if (!routed)
      QSKIP("no route beyond this machine");
    RelayProcess relay; // on 127.0.0.1
    QVERIFY(relay.port);
    Client c(secretCredential(false));
    QVERIFY(openExit(c, relay.port, 95, proto::OpenRequest{beyond, 9, {}}) > 0);
  }

  // Through two relays the entry passes the OPEN's exit port on to the exit
  // and the exit's STATUS back unchanged: a restarted exit keeps the port.
  void twoRelayPathCarriesTheExitPort() {
    GameServer server;
    QVERIFY(server.bound);
    RelayProcess entry;
    QVERIFY(entry.port);
    auto exit = std::make_unique<LoggedRelay>(relayArgs("127.0.0.1:0"));
    const quint16 exitRelayPort = exit->port;
    QVERIFY(exitRelayPort);
    const Relay exitRelay{"127.0.0.1", exitRelayPort};
    Client c(secretCredential(true));
    const int exitPort = openExit(c, entry.port, 97, openTo(server.port(), {exitRelay}));
    QVERIFY(exitPort > 0);
    const GameServer::Source heard{QHostAddress(QHostAddress::LocalHost), quint16(exitPort)};
    QCOMPARE(roundTrip(c, entry.port, 97, 1, server), heard);

    exit.reset();
    exit = std::make_unique<LoggedRelay>(relayArgs(QStringLiteral("127.0.0.1:%1").arg(exitRelayPort)));
    QCOMPARE(exit->port, exitRelayPort);
    c.send(entry.port, proto::buildUp(c.cred, 97, 2, upPayload(2)));
    const auto unknown = c.next(PacketType::STATUS);
    QVERIFY(unknown);
    QCOMPARE(statusOf(*unknown).code, proto::kStatusUnknownFlow);
    proto::OpenRequest again = openTo(server.port(), {exitRelay});
    again.exitPort = quint16(exitPort);
    QCOMPARE(openExit(c, entry.port, 97, again), exitPort);
    QCOMPARE(roundTrip(c, entry.port, 97, 3, server), heard);
  }

  // --metrics: the relay's counters, fetched over HTTP as a Prometheus
  // server does, move with the datagrams it carries, drops and refuses.
  void metricsAreServedOverHttp() {
    QProcess relay;
    relay.start(TIDEWELL_RELAY_BIN, relayArgs("127.0.0.1:0") << "--metrics"
                                                             << "127.0.0.1:0");
    QVERIFY(relay.waitForStarted(10000));
    static const QRegularExpression re(
        "listening on 127\\.0\\.0\\.1:(\\d+)\n.*metrics on 127\\.0\\.0\\.1:(\\d+)\n",
        QRegularExpression::DotMatchesEverythingOption);
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += relay.readAllStandardOutput(), re.match(QString::fromUtf8(out)).hasMatch()), 10000);
    const auto m = re.match(QString::fromUtf8(out));
    const quint16 port = m.captured(1).toUShort(), metricsPort = m.captured(2).toUShort();
    QVERIFY(port != 0 && metricsPort != 0);

    UdpEcho echo;
    Client c(secretCredential(true));
    c.send(port, sealDatagram(c.cred, quint8(PacketType::OPEN), 41, 1, R"({"target":["127.0.0.1",)"));
    const auto refused = c.next(PacketType::STATUS);
    QVERIFY(refused);
    QCOMPARE(statusOf(*refused).code, proto::kStatusBadOpen);
    establish(c, port, 42, openTo(echo.port()));
    c.send(port, proto::buildUp(c.cred, 42, 1, upPayload(1)));
    QVERIFY(c.next(PacketType::DOWN));
    Client wrong(RelayCredential(std::string_view("not-the-secret"), 0, 0, true));
    wrong.send(port, proto::buildPing(wrong.cred, 1));

    // On the relay's port: three datagrams in and out for c, one in for
    // wrong; on the flow's socket: the UP out and its echo in.
    QByteArray text;
    const auto counted = [&] {
      const HttpAnswer a = httpGet(metricsPort, "/metrics");
      text = a.body;
      return a.status == 200 &&
             metricSum(text, "tidewell_relay_datagrams_received_total", "socket=\"listen\"") == 4 &&
             metricSum(text, "tidewell_relay_datagrams_sent_total", "socket=\"listen\"") == 3 &&
             metricSum(text, "tidewell_relay_datagrams_received_total", "socket=\"exit\"") == 1 &&
             metricSum(text, "tidewell_relay_datagrams_sent_total", "socket=\"exit\"") == 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(counted(), 10000);
    QCOMPARE(httpGet(metricsPort, "/metrics").type, QByteArray("text/plain; version=0.0.4"));
    QVERIFY(text.contains("tidewell_relay_datagrams_received_total{worker=\"0\",socket=\"listen\"} "));
    QVERIFY(metricSum(text, "tidewell_relay_received_bytes_total", "socket=\"listen\"") > 0);
    QVERIFY(metricSum(text, "tidewell_relay_sent_bytes_total", "socket=\"exit\"") > 0);
    QCOMPARE(metricSum(text, "tidewell_relay_refusals_total", "code=\"9\""), 1.0);
    QCOMPARE(metricSum(text, "tidewell_relay_refusals_total", "code=\"8\""), 0.0);
    QCOMPARE(metricSum(text, "tidewell_relay_datagrams_dropped_total", "reason=\"not_authentic\""), 1.0);
    QCOMPARE(metricSum(text, "tidewell_relay_flows"), 1.0);
    QVERIFY(metricSum(text, "tidewell_relay_worker_busy_seconds_total") > 0);

    const HttpAnswer health = httpGet(metricsPort, "/healthz");
    QCOMPARE(health.status, 200);
    QCOMPARE(health.body, QByteArray("ok\n"));
    QCOMPARE(httpGet(metricsPort, "/elsewhere").status, 404);

    // A metrics address that cannot be bound stops a relay at start.
    QProcess taken;
    taken.start(TIDEWELL_RELAY_BIN, relayArgs("127.0.0.1:0")
                                        << "--metrics" << QStringLiteral("127.0.0.1:%1").arg(metricsPort));
    QVERIFY(taken.waitForFinished(10000));
    QCOMPARE(taken.exitCode(), 2);
    QVERIFY(taken.readAllStandardError().contains("tidewell-relay: cannot listen for --metrics"));

    relay.terminate(); // the workers and the endpoint's event loop stop cleanly
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
  }

  void badCommandLinesAreRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no key") << QStringList{"--listen", "127.0.0.1:0"};
    QTest::newRow("bad listen") << QStringList{"--listen", "nowhere", "--secret", "s"};
    QTest::newRow("bad drop") << QStringList{"--listen", "127.0.0.1:0", "--secret", "s", "--drop", "2"};
    QTest::newRow("bad master") << QStringList{"--listen", "127.0.0.1:0", "--master-key", "zz"};
    QTest::newRow("bad flow idle") << QStringList{"--listen", "127.0.0.1:0", "--secret",
                                                  "s",        "--flow-idle", "0"};
    QTest::newRow("bad user quota") << QStringList{"--listen", "127.0.0.1:0",          "--secret",
                                                   "s",        "--max-flows-per-user", "many"};
    QTest::newRow("bad resolve delay")
        << QStringList{"--listen", "127.0.0.1:0", "--secret", "s", "--test-resolve-delay-ms", "-1"};
    QTest::newRow("empty secret") << QStringList{"--listen", "127.0.0.1:0", "--secret", ""};
    QTest::newRow("no workers") << QStringList{"--listen", "127.0.0.1:0", "--secret", "s", "--workers", "0"};
    QTest::newRow("bad metrics") << QStringList{"--listen", "127.0.0.1:0", "--secret",
                                                "s",        "--metrics",   "9101"};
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
