// Flows carrying datagrams through real relays to a UDP echo server.
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/flow.h"
#include "tidewell/engine/protocol.h"

#include "tests/support/relayprocess.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace tw;
using tw::test::RelayProcess;
using tw::test::UdpEcho;

namespace {

RelayCredential credential() {
  return RelayCredential(tw::test::kRelaySecret.toStdString(), 0, 0, true);
}

// A flow towards the echo server with its deliveries recorded.
struct Harness {
  Harness(const QList<Relay>& relays, quint16 echoPort, bool multipath = false)
      : flow(credential(), "127.0.0.1", echoPort, relays, multipath,
             [this](Flow*, const QByteArray& p) { delivered << p; }) {}
  bool waitRouted(int ms = 20000) {
    return QTest::qWaitFor([this] { return !flow.isDirect(); }, ms);
  }
  QList<QByteArray> delivered;
  Flow flow;
};

QByteArray datagram(int i) {
  return "datagram-" + QByteArray::number(i);
}

// A hop on loopback between the flow and a relay, as a router on the way
// would be: passes everything on, except the relay's first STATUS.
class StatusEatingHop : public QObject {
public:
  explicit StatusEatingHop(quint16 relayPort) : m_relayPort(relayPort) {
    m_socket.bind(QHostAddress::LocalHost, 0);
    connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
      while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_socket.receiveDatagram();
        if (d.senderPort() != m_relayPort) {
          m_clientPort = quint16(d.senderPort());
          m_socket.writeDatagram(d.data(), QHostAddress::LocalHost, m_relayPort);
          continue;
        }
        try {
          if (openDatagram(credential(), d.data()).type == quint8(PacketType::STATUS) && !m_ate) {
            m_ate = true;
            continue;
          }
        } catch (const BadPacket&) {
        }
        m_socket.writeDatagram(d.data(), QHostAddress::LocalHost, m_clientPort);
      }
    });
  }
  Relay relay() const { return Relay{QStringLiteral("127.0.0.1"), m_socket.localPort()}; }
  bool ate() const { return m_ate; }

private:
  QUdpSocket m_socket;
  quint16 m_relayPort, m_clientPort = 0;
  bool m_ate = false;
};

} // namespace

class TstFlow : public QObject {
  Q_OBJECT

private slots:
  // Multipath: [A] and [C, A]; the exit drops the second copy of every UP and
  // the flow drops the second copy of every DOWN.
  void multipathThroughASharedExit() {
    RelayProcess a, c({"--delay-ms", "40"});
    UdpEcho echo;
    Harness h({a.relay(), c.relay()}, echo.port(), true);
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.matrix().current, Route(a.relay())); // the faster relay
    QCOMPARE(h.flow.paths(), (QList<Route>{Route(a.relay()), Route(c.relay(), a.relay())}));

    int bytes = 0;
    for (int i = 1; i <= 5; ++i) {
      h.flow.sendUp(datagram(i));
      bytes += datagram(i).size();
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 5, 5000);
    QTest::qWait(300); // the copies through C arrive 40 ms later
    QCOMPARE(h.delivered.size(), 5);
    QCOMPARE(echo.received, 5);
    const QVariantMap s = h.flow.stats();
    QCOMPARE(s["rx_bytes"].toULongLong(), quint64(bytes));
    QCOMPARE(s["tx_bytes"].toULongLong(), quint64(bytes));
    QCOMPARE(s["route"].toString(), a.relay().toString());
    QCOMPARE(s["established"].toBool(), true);
    QVERIFY(s["cost_ms"].isValid());
    QVERIFY(s["direct_ms"].isNull());
    QVERIFY(s["relays"].toMap().contains(c.relay().toString()));
    QCOMPARE(s["events"].toStringList(), QStringList{"rota: direct -> " + a.relay().toString()});
  }

  void twoRelayPath() {
    RelayProcess entry, exit({"--no-pong"}); // the exit cannot be reached from here directly
    UdpEcho echo;
    Harness h({entry.relay(), exit.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.matrix().current, Route(entry.relay()));
    // The entry relay is far from the server, the link entry -> exit is short.
    CostMatrix& m = h.flow.matrix();
    m.targetLinks[entry.relay()] = LinkStats{400, 0, 0};
    m.relayLinks[{entry.relay(), exit.relay()}] = LinkStats{1, 0, 0};
    m.confirmations = 1;
    h.flow.evaluateRoute();
    QCOMPARE(m.current, Route(entry.relay(), exit.relay()));
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.stats()["status"].toMap().value("code").toInt() == 2, 5000);
    h.flow.sendUp("two hops");
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered, QList<QByteArray>{"two hops"}, 5000);
    QCOMPARE(echo.received, 1);
  }

  void lostDownstreamIsRepaired() {
    RelayProcess relay({"--drop-down-every", "2"});
    UdpEcho echo;
    Harness h({relay.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    // The relay drops the new DOWNs 2, 4, 6 and 8 (not its resends). A gap
    // is asked for as soon as the next DOWN shows it: 2 with 3, 4 with 5.
    for (int i = 1; i <= 6; ++i)
      h.flow.sendUp(datagram(i));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 5, 5000);
    QTest::qWait(100);
    QCOMPARE(h.delivered.size(), 5); // 6 is only found missing when 7 comes
    h.flow.sendUp(datagram(7));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 7, 5000);
    h.flow.sendUp(datagram(8));
    h.flow.sendUp(datagram(9));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 9, 5000);
    QCOMPARE(QSet<QByteArray>(h.delivered.begin(), h.delivered.end()).size(), 9);
    const quint64 asked = h.flow.stats()["retx_acked"].toULongLong();
    QVERIFY2(asked >= 4 && asked <= 8, qPrintable(QString::number(asked))); // 2, 4, 6, 8 (a retry at most)
  }

  // Loss protection: with the relay's own repair off (no LOST answered, no
  // UP asked for), every datagram still crosses both ways, rebuilt from the
  // groups' repairs. A relay from before the protection confirms nothing,
  // and the flow sends it no repairs.
  void lossProtection_data() {
    QTest::addColumn<QStringList>("relayArgs");
    QTest::addColumn<int>("confirmed");
    QTest::newRow("lossy relay") << QStringList{"--drop-every",      "5",
                                                "--drop-down-every", "4",
                                                "--ignore-lost",     "--no-up-repair"}
                                 << 4;
    QTest::newRow("older relay") << QStringList{"--no-fec"} << 0;
  }
  void lossProtection() {
    QFETCH(QStringList, relayArgs);
    QFETCH(int, confirmed);
    RelayProcess relay(relayArgs);
    UdpEcho echo;
    Harness h({relay.relay()}, echo.port());
    h.flow.setLossProtection(4);
    h.flow.start();
    QVERIFY(h.waitRouted());
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.stats()["status"].toMap().value("code").toInt() == 2, 5000);
    QCOMPARE(h.flow.lossProtectionConfirmed(), confirmed);
    constexpr int kCount = 40;
    for (int i = 1; i <= kCount; ++i)
      h.flow.sendUp(datagram(i));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), kCount, 5000);
    QCOMPARE(QSet<QByteArray>(h.delivered.begin(), h.delivered.end()).size(), kCount);
    QCOMPARE(echo.received, kCount);
    const QVariantMap s = h.flow.stats();
    QCOMPARE(s["fec"].toInt(), confirmed);
    if (confirmed) {
      QCOMPARE(s["retx_acked"].toULongLong(), 0ull); // nothing was asked for
      QVERIFY(s["fec_recovered"].toULongLong() >= kCount / 4);
      QCOMPARE(s["fec_sent"].toULongLong(), quint64(kCount / 4 * fec::parityFor(4)));
    } else {
      QCOMPARE(s["fec_sent"].toULongLong(), 0ull);
    }
  }

  // The STATUS confirming the protection is lost on the way, while the
  // flow itself works: the flow asks again until the confirmation comes.
  void lostConfirmationIsAskedAgain() {
    RelayProcess relay;
    StatusEatingHop hop(relay.port);
    UdpEcho echo;
    Harness h({hop.relay()}, echo.port());
    h.flow.setLossProtection(4);
    h.flow.start();
    QVERIFY(h.waitRouted());
    h.flow.sendUp(datagram(1));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 1, 5000);
    QVERIFY(hop.ate());
    QTRY_COMPARE_WITH_TIMEOUT(h.flow.lossProtectionConfirmed(), 4, 3000);
  }

  // The faster relay refuses every flow (full): the flow leaves it as soon
  // as the refusal comes, not after seconds of silence.
  void refusedPathIsLeftAtOnce() {
    RelayProcess full({"--max-flows", "0"}), spare({"--delay-ms", "30"});
    UdpEcho echo;
    Harness h({full.relay(), spare.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    QTRY_COMPARE_WITH_TIMEOUT(h.flow.matrix().current, Route(spare.relay()), 1500);
    QVERIFY(h.flow.matrix().isBanned(full.relay()));
    h.flow.sendUp(datagram(1));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 1, 3000);
  }

  // The relay's numbering wraps past 2^32 - 1; losses on both sides of the
  // wrap are still found and repaired.
  void numberingAcrossTheWrap() {
    RelayProcess relay({"--down-seq-start", "4294967293", "--drop-down-every", "3"});
    UdpEcho echo;
    Harness h({relay.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    for (int i = 1; i <= 6; ++i)
      h.flow.sendUp(datagram(i)); // DOWN ...fd, fe, [ff lost], 1, 2, [3 lost]
    // 1 shows ff missing (and 0, which no relay sends): asked for at once.
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 5, 5000);
    h.flow.sendUp(datagram(7)); // its DOWN, 4, shows 3 missing
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 7, 5000);
    h.flow.sendUp(datagram(8));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 8, 5000);
    QCOMPARE(QSet<QByteArray>(h.delivered.begin(), h.delivered.end()).size(), 8);
  }

  // A relay that cannot resend: each missing number is asked for a bounded
  // number of times, not after every DOWN forever.
  void unrepairableLossIsGivenUp() {
    RelayProcess relay({"--drop-down-every", "2", "--ignore-lost"});
    UdpEcho echo;
    Harness h({relay.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    int sent = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { h.flow.sendUp(datagram(++sent)); });
    pump.start(60);
    QTRY_VERIFY_WITH_TIMEOUT(sent >= 50, 10000);
    pump.stop();
    QTest::qWait(200);
    const quint64 asked = h.flow.stats()["retx_acked"].toULongLong();
    const int missing = sent / 2;
    QVERIFY2(asked >= quint64(missing) && asked <= quint64(3 * missing), qPrintable(QString::number(asked)));
  }

  // DOWN numbers belong to the exit relay: a new exit starts again at 1.
  void newExitStartsItsOwnNumbering() {
    RelayProcess a, b({"--delay-ms", "30"});
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.matrix().current, Route(a.relay()));
    for (int i = 1; i <= 3; ++i)
      h.flow.sendUp(datagram(i));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 3, 5000);

    h.flow.matrix().banRelay(a.relay());
    h.flow.evaluateRoute();
    QCOMPARE(h.flow.matrix().current, Route(b.relay()));
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.stats()["status"].toMap().contains("at"), 5000);
    h.flow.sendUp(datagram(4)); // b's DOWN number 1
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 4, 5000);
    QCOMPARE(h.delivered.last(), datagram(4));
  }

  // The relay restarts mid-boost and forgets the flow: the flow opens its path
  // again and the game's traffic resumes on the same relay.
  void relayThatLostTheFlowIsOpenedAgain() {
    auto relay = std::make_unique<RelayProcess>();
    const quint16 port = relay->port;
    UdpEcho echo;
    Harness h({relay->relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    int sent = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { h.flow.sendUp(datagram(++sent)); });
    pump.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(h.delivered.size() >= 5, 5000);

    relay.reset();
    relay = std::make_unique<RelayProcess>(QStringList{"--listen", "127.0.0.1:" + QString::number(port)});
    QCOMPARE(relay->port, port);
    const int before = h.delivered.size();
    QTRY_VERIFY_WITH_TIMEOUT(h.delivered.size() > before + 5, 20000);
    pump.stop();
    QCOMPARE(h.flow.matrix().current, Route(relay->relay()));
    QCOMPARE(h.flow.stats()["switches"].toInt(), 1); // never left the relay
    QTRY_COMPARE_WITH_TIMEOUT(h.flow.stats()["status"].toMap().value("code").toInt(), 2, 5000);
  }

  // A route that answered and then falls silent is left after a few of its
  // round trips, not at the next probe cycle: to the next-best relay, and
  // direct when no relay is left. Time is the test's clock.
  void deadRouteIsLeftAtOnce() {
    RelayProcess a, b({"--delay-ms", "20"});
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    double t = 100;
    h.flow.setClock([&t] { return t; });
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.matrix().current, Route(a.relay()));

    h.flow.sendUp(datagram(1));
    t += 5;
    QVERIFY(!h.flow.checkSilence()); // it never answered: nothing to judge by
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 1, 5000);
    for (int i = 2; i <= 4; ++i) {
      h.flow.sendUp(datagram(i));
      QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), i, 5000);
    }

    a.pause();
    h.flow.sendUp(datagram(5));
    t += 0.1;
    QVERIFY(!h.flow.checkSilence()); // within its round trips
    t += 1.0;
    QVERIFY(h.flow.checkSilence());
    QCOMPARE(h.flow.matrix().current, Route(b.relay()));
    for (int i = 6; i <= 8; ++i) {
      h.flow.sendUp(datagram(i));
      QTRY_COMPARE_WITH_TIMEOUT(h.delivered.last(), datagram(i), 5000);
    }

    b.pause();
    h.flow.sendUp(datagram(9));
    t += 1.0;
    QVERIFY(h.flow.checkSilence());
    QVERIFY(h.flow.isDirect());
    QVERIFY(h.flow.paths().isEmpty());
  }

  // The route's relay falls silent while the game keeps sending: it is banned
  // and the traffic moves to the other relay.
  void silentRelayIsBannedAndRouteMoves() {
    RelayProcess a, b({"--delay-ms", "20"});
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.matrix().current, Route(a.relay()));
    int sent = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { h.flow.sendUp(datagram(++sent)); });
    pump.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(h.delivered.size() >= 5, 5000);

    a.pause();
    QElapsedTimer silent;
    silent.start();
    QTest::qWait(200);
    const int before = h.delivered.size();
    QTRY_VERIFY_WITH_TIMEOUT(h.delivered.size() > before + 5, 30000);
    qInfo("flow: traffic back through the other relay %lld ms after the first went silent",
          static_cast<long long>(silent.elapsed()));
    QCOMPARE(h.flow.matrix().current, Route(b.relay()));
    QVERIFY(h.flow.stats()["events"].toStringList().last().endsWith(b.relay().toString()));
    pump.stop();
  }
};

QTEST_GUILESS_MAIN(TstFlow)
#include "tst_flow.moc"
