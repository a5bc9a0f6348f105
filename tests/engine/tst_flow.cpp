// Flows carrying datagrams through real relays to a UDP echo server.
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/flow.h"
#include "tidewell/engine/protocol.h"

#include "tests/support/relayprocess.h"

#include <QElapsedTimer>
#include <QHash>
#include <QNetworkDatagram>
#include <QTest>
#include <QTimer>

#include <QSet>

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
        Packet p;
        try {
          p = openDatagram(credential(), d.data());
        } catch (const BadPacket&) {
          continue;
        }
        if (d.senderPort() != m_relayPort) {
          // A flow and its prober both PING through here: a PONG goes back
          // to whoever sent its PING.
          if (p.type == quint8(PacketType::PING))
            m_pingers[p.id] = quint16(d.senderPort());
          else
            m_clientPort = quint16(d.senderPort());
          m_socket.writeDatagram(d.data(), QHostAddress::LocalHost, m_relayPort);
          continue;
        }
        if (p.type == quint8(PacketType::STATUS) && !m_ate) {
          m_ate = true;
          continue;
        }
        const quint16 to =
            p.type == quint8(PacketType::PONG) ? m_pingers.value(p.id, m_clientPort) : m_clientPort;
        m_socket.writeDatagram(d.data(), QHostAddress::LocalHost, to);
      }
    });
  }
  Relay relay() const { return Relay{QStringLiteral("127.0.0.1"), m_socket.localPort()}; }
  bool ate() const { return m_ate; }

private:
  QUdpSocket m_socket;
  quint16 m_relayPort, m_clientPort = 0;
  QHash<quint32, quint16> m_pingers;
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
    QCOMPARE(s["events"].toStringList(), QStringList{"saída: " + a.relay().toString()});
  }

  void twoRelayPath() {
    RelayProcess entry, exit({"--no-pong"}); // the exit cannot be reached from here directly
    UdpEcho echo;
    Harness h({entry.relay(), exit.relay()}, echo.port());
    // The entry relay is far from the server, the link entry -> exit is short.
    CostMatrix& m = h.flow.matrix();
    m.targetLinks[entry.relay()] = LinkStats{400, 0, 0};
    m.relayLinks[{entry.relay(), exit.relay()}] = LinkStats{1, 0, 0};
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(m.current, Route(entry.relay(), exit.relay()));
    QCOMPARE(h.flow.exitRelay(), exit.relay());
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
    QCOMPARE(h.flow.stats()["switches"].toInt(), 0); // never left the relay
    // The restarted relay speaks to the server from the same port again.
    QCOMPARE(QSet<quint16>(echo.senders.begin(), echo.senders.end()).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(h.flow.stats()["status"].toMap().value("code").toInt(), 2, 5000);
  }

  // The exit is chosen before the first datagram leaves, within a bound,
  // from a PING of each relay not measured yet: an answering relay is
  // taken, a silent one never (the flow then stays direct).
  void exitIsChosenBeforeTheFirstDatagram_data() {
    QTest::addColumn<bool>("relayAnswers");
    QTest::newRow("relay answers") << true;
    QTest::newRow("relay silent") << false;
  }
  void exitIsChosenBeforeTheFirstDatagram() {
    QFETCH(bool, relayAnswers);
    RelayProcess a;
    if (!relayAnswers)
      a.pause();
    UdpEcho echo;
    Harness h({a.relay()}, echo.port());
    QElapsedTimer t;
    t.start();
    h.flow.start();
    QVERIFY(!h.flow.isDecided() || relayAnswers == false);
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.isDecided(), 5000);
    qInfo("flow: exit chosen after %lld ms (held %.1f ms)", static_cast<long long>(t.elapsed()),
          h.flow.stats()["held_ms"].toDouble());
    QVERIFY(h.flow.stats()["held_ms"].toDouble() <= Flow::kDecideMaxMs + 50);
    QCOMPARE(h.flow.isDirect(), !relayAnswers);
    QCOMPARE(h.flow.exitRelay().has_value(), relayAnswers);
    QCOMPARE(h.flow.stats()["exit"].toString(), relayAnswers ? a.relay().toString() : QString("direct"));
    a.resume();
  }

  // A flow under way before the boost stays direct for good, however good
  // the relays measure.
  void keptDirectNeverMoves() {
    RelayProcess a;
    UdpEcho echo;
    Harness h({a.relay()}, echo.port());
    h.flow.matrix().clientLinks[a.relay()] = LinkStats{1, 0, 0};
    h.flow.keepDirect();
    h.flow.start();
    QVERIFY(h.flow.isDecided() && h.flow.isDirect());
    h.flow.evaluateRoute();
    QVERIFY(h.flow.isDirect());
    QCOMPARE(h.flow.stats()["kept_direct"].toBool(), true);
    QCOMPARE(h.flow.stats()["relayed"].toBool(), false);
  }

  // The entry of a two-relay path dies: the flow moves to another path to
  // the same exit (the server never sees another address). Time is the
  // test's clock; the relays' answers are real.
  void deadEntryMovesToAPathToTheSameExit() {
    RelayProcess a, b;
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    double t = 100;
    h.flow.setClock([&t] { return t; });
    h.flow.matrix().current = Route(b.relay(), a.relay());
    // b -> a measured, so the flow's own probe cycles keep the path.
    h.flow.matrix().relayLinks[{b.relay(), a.relay()}] = LinkStats{1, 0, 0};
    h.flow.evaluateRoute(); // nothing else measured: the route set is taken, exit a
    h.flow.start();
    QCOMPARE(h.flow.exitRelay(), a.relay());
    for (int i = 1; i <= 3; ++i) {
      h.flow.sendUp(datagram(i));
      QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), i, 5000);
    }
    b.pause();
    h.flow.sendUp(datagram(4));
    t += 1.0;
    QVERIFY(!h.flow.checkSilence()); // asks the relays
    // a answers, b cannot
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.stats()["relays_alive"].toStringList().contains(a.relay().toString()),
                             5000);
    t += 0.5;
    QVERIFY(h.flow.checkSilence());
    QCOMPARE(h.flow.matrix().current, Route(a.relay()));
    QVERIFY(h.flow.matrix().isBanned(b.relay()));
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), false);
    h.flow.sendUp(datagram(5));
    QTRY_VERIFY_WITH_TIMEOUT(h.delivered.contains(datagram(5)), 5000);
    QCOMPARE(QSet<quint16>(echo.senders.begin(), echo.senders.end()).size(), 1); // one address at the server
    b.resume();
  }

  // The server stops answering while the relays answer their PINGs: no
  // relay is banned and the route stays.
  void silentServerIsNotARelayFailure() {
    RelayProcess a, b;
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    double t = 100;
    h.flow.setClock([&t] { return t; });
    h.flow.start();
    QVERIFY(h.waitRouted());
    const Route route = h.flow.matrix().current;
    h.flow.sendUp(datagram(1));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 1, 5000);
    echo.silent = true;
    for (int round = 0; round < 3; ++round) {
      h.flow.sendUp(datagram(2 + round));
      t += 1.5;
      QVERIFY(!h.flow.checkSilence());
      QTRY_VERIFY_WITH_TIMEOUT(
          h.flow.stats()["relays_alive"].toStringList().contains(route.relays().last().toString()), 5000);
      t += 0.5;
      QVERIFY(!h.flow.checkSilence());
    }
    QCOMPARE(h.flow.matrix().current, route);
    QVERIFY(h.flow.matrix().bans.empty());
    QCOMPARE(h.flow.stats()["server_silent"].toBool(), true);
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), false);
    echo.silent = false;
    h.flow.sendUp(datagram(9));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.last(), datagram(9), 5000);
    QCOMPARE(h.flow.stats()["server_silent"].toBool(), false);
  }

  // The exit dies: it is kept and asked again until it answers, and once it
  // is back (a restart on the same address) the game goes on through it,
  // from the same port at the server.
  void deadExitIsKeptUntilItReturns() {
    auto a = std::make_unique<RelayProcess>();
    const quint16 port = a->port;
    RelayProcess b;
    UdpEcho echo;
    Harness h({a->relay(), b.relay()}, echo.port());
    h.flow.matrix().clientLinks[b.relay()] = LinkStats{50, 0, 0}; // a is the better exit
    double t = 100;
    h.flow.setClock([&t] { return t; });
    h.flow.start();
    QVERIFY(h.waitRouted());
    const Relay exit = a->relay();
    QCOMPARE(h.flow.exitRelay(), exit);
    h.flow.sendUp(datagram(1));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 1, 5000);

    a.reset();
    h.flow.sendUp(datagram(2));
    t += 1.0;
    QVERIFY(!h.flow.checkSilence());
    QTest::qWait(200);
    t += 0.5;
    QVERIFY(!h.flow.checkSilence()); // nothing to move to: the exit is kept
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), true);
    QCOMPARE(h.flow.exitRelay(), exit);
    t += 10; // long, but not past what a server keeps a player for
    h.flow.sendUp(datagram(3));
    QVERIFY(!h.flow.checkSilence());
    QCOMPARE(h.flow.exitRelay(), exit);

    a = std::make_unique<RelayProcess>(QStringList{"--listen", "127.0.0.1:" + QString::number(port)});
    QElapsedTimer back;
    back.start();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          t += 0.3; // the flow's own clock moves on: it asks the exit again
          h.flow.checkSilence();
          h.flow.sendUp(datagram(4));
          return h.delivered.last() == datagram(4);
        }(),
        10000);
    qInfo("flow: the game's datagrams passed again %lld ms after the exit was back",
          static_cast<long long>(back.elapsed()));
    QCOMPARE(h.flow.exitRelay(), exit);
    // The exit's answer to the re-open may be read just after the game's reply.
    QTRY_COMPARE_WITH_TIMEOUT(h.flow.stats()["exit_lost"].toBool(), false, 2000);
    QCOMPARE(h.flow.stats()["switches"].toInt(), 0);
    QCOMPARE(QSet<quint16>(echo.senders.begin(), echo.senders.end()).size(), 1);
  }

  // The exit is given up only once the session is evidently over: silent
  // longer than servers keep a player, or the game stopped sending. The new
  // exit numbers its DOWNs from 1 again.
  void exitGivenUpOnceTheSessionIsOver_data() {
    QTest::addColumn<bool>("gameStops");
    QTest::newRow("exit silent too long") << false;
    QTest::newRow("game stopped sending") << true;
  }
  void exitGivenUpOnceTheSessionIsOver() {
    QFETCH(bool, gameStops);
    RelayProcess a, b;
    UdpEcho echo;
    Harness h({a.relay(), b.relay()}, echo.port());
    h.flow.matrix().clientLinks[b.relay()] = LinkStats{50, 0, 0};
    double t = 100;
    h.flow.setClock([&t] { return t; });
    h.flow.start();
    QVERIFY(h.waitRouted());
    QCOMPARE(h.flow.exitRelay(), a.relay());
    for (int i = 1; i <= 3; ++i)
      h.flow.sendUp(datagram(i));
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.size(), 3, 5000);

    a.pause();
    h.flow.sendUp(datagram(4));
    t += 1.0;
    QVERIFY(!h.flow.checkSilence());
    QTest::qWait(200);
    t += 0.5;
    QVERIFY(!h.flow.checkSilence());
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), true);
    if (gameStops) {
      t += Flow::kSessionGapSecs + 1;
    } else {
      for (double s = 0; s < Flow::kExitGiveUpSecs; s += 2) { // the game goes on sending
        t += 2;
        h.flow.sendUp(datagram(5));
        if (s + 2 < Flow::kExitGiveUpSecs)
          QVERIFY(!h.flow.checkSilence() && h.flow.exitRelay() == a.relay());
      }
      t += 1;
    }
    QVERIFY(h.flow.checkSilence());
    QCOMPARE(h.flow.exitRelay(), b.relay());
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), true); // until the new exit answers
    QTRY_VERIFY_WITH_TIMEOUT(h.flow.stats()["status"].toMap().value("code").toInt() == 2, 5000);
    h.flow.sendUp(datagram(6)); // b's DOWN number 1
    QTRY_COMPARE_WITH_TIMEOUT(h.delivered.last(), datagram(6), 5000);
    QCOMPARE(h.flow.stats()["exit_lost"].toBool(), false);
    a.resume();
  }
};

QTEST_GUILESS_MAIN(TstFlow)
#include "tst_flow.moc"
