// Relay prober: figures from real PONGs of tidewell-relay, ping-tool output,
// PEERS_REPLY records.
#include "tidewell/engine/prober.h"

#include "tests/support/relayprocess.h"

#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/protocol.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>

using namespace tw;
using tw::test::RelayProcess;

namespace {
// Built from the shared test relay secret, so datagrams this test seals open under the same
// credential the fake relay in firstContactIsNotMeasured uses.
RelayCredential credential() {
  return RelayCredential(tw::test::kRelaySecret.toStdString(), 0, 0, true);
}

// Expected 12.5 is the middle of the reply times 12.1, 12.5 and 13.0; the summary's "time 2003ms"
// and 12.533 average are not taken as samples, or the result would differ.
const char* kLinuxPing = R"(PING 198.51.100.7 (198.51.100.7) 56(84) bytes of data.
64 bytes from 198.51.100.7: icmp_seq=1 ttl=57 time=12.1 ms
64 bytes from 198.51.100.7: icmp_seq=2 ttl=57 time=13.0 ms
64 bytes from 198.51.100.7: icmp_seq=3 ttl=57 time=12.5 ms

--- 198.51.100.7 ping statistics ---
3 packets transmitted, 3 received, 0% packet loss, time 2003ms
rtt min/avg/max/mdev = 12.100/12.533/13.000/0.368 ms
)";
// Reply times 12, 13, 12 sort to 12, 12, 13, so the expected figure is 12.
const char* kWindowsPing = R"(Pinging 198.51.100.7 with 32 bytes of data:
Reply from 198.51.100.7: bytes=32 time=12ms TTL=55
Reply from 198.51.100.7: bytes=32 time=13ms TTL=55
Reply from 198.51.100.7: bytes=32 time=12ms TTL=55

Ping statistics for 198.51.100.7:
    Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),
Approximate round trip times in milli-seconds:
    Minimum = 12ms, Maximum = 13ms, Average = 12ms
)";
// Comma decimals must read as points: 20.5, 21.5 and 19 sort to 19, 20.5, 21.5, giving 20.5.
const char* kWindowsPingPt = R"(Disparando 198.51.100.7 com 32 bytes de dados:
Resposta de 198.51.100.7: bytes=32 tempo=20,5ms TTL=55
Resposta de 198.51.100.7: bytes=32 tempo=21,5ms TTL=55
Resposta de 198.51.100.7: bytes=32 tempo=19ms TTL=55
)";
// No reply lines: the statistics line's "time 2040ms" must not count as a figure, so no value is
// expected.
const char* kLinuxAllLost = R"(PING 198.51.100.7 (198.51.100.7) 56(84) bytes of data.

--- 198.51.100.7 ping statistics ---
3 packets transmitted, 0 received, 100% packet loss, time 2040ms
)";
} // namespace

// Unit checks of the prober's parsing and scoring, plus cycles against a fake in-test relay, real
// relay processes and a scripted ping tool.
class TstProber : public QObject {
  Q_OBJECT

  // Runs one cycle and waits for its done callback.
  static bool runCycle(Prober& p, const QList<Relay>& relays, CostMatrix& m, const QString& target,
                       double wait) {
    // Counted rather than flagged, so a done callback fired twice fails the check as surely as one
    // never fired; 5 is the number of measured PINGs per relay.
    int done = 0;
    p.start(credential(), relays, &m, target, 5, wait, [&done] { ++done; });
    const bool finished = QTest::qWaitFor([&] { return done > 0; }, 20000);
    return finished && done == 1;
  }

private slots:
  void pingOutput_data() {
    QTest::addColumn<QString>("text");
    // A negative figure means the parser must return no value at all.
    QTest::addColumn<double>("rtt"); // < 0: none
    QTest::newRow("linux iputils") << QString(kLinuxPing) << 12.5;
    QTest::newRow("windows english") << QString(kWindowsPing) << 12.0;
    QTest::newRow("windows portuguese, comma decimals") << QString(kWindowsPingPt) << 20.5;
    // Sorted 12, 12, 12, 12, 13, 13: with an even count the upper middle value is taken, here 12.
    QTest::newRow("six figures, upper median") << "12 ms 12 ms 13 ms 12 ms 13 ms 12 ms" << 12.0;
    QTest::newRow("linux, everything lost") << QString(kLinuxAllLost) << -1.0;
    QTest::newRow("no figures") << "Request timed out.\nRequest timed out." << -1.0;
  }
  void pingOutput() {
    QFETCH(QString, text);
    QFETCH(double, rtt);
    const auto got = Prober::parsePingOutput(text);
    QCOMPARE(got.has_value(), rtt >= 0);
    if (got)
      QCOMPARE(*got, rtt);
  }

  void evaluation() {
    // Median of 20, 21, 22, 23, 40 is 22; jitter is the root of the mean squared distance from
    // that median: (4+0+1+324+1)/5 = 66, so 40 is kept.
    const LinkStats five = Prober::evaluate({20, 22, 21, 40, 23}, 5);
    QCOMPARE(five.rtt, 22.0);
    QCOMPARE(five.loss, 0.0);
    QVERIFY(std::abs(five.jitter - std::sqrt(330.0 / 5)) < 1e-9);
    // Three answers of five expected: loss is 2/5 = 0.4.
    const LinkStats three = Prober::evaluate({30, 30, 30}, 5);
    QCOMPARE(three.rtt, 30.0);
    QCOMPARE(three.jitter, 0.0);
    QVERIFY(std::abs(three.loss - 0.4) < 1e-12);
    QVERIFY(std::abs(CostMatrix().score(three) - 110) < 1e-9);
    // No samples at all: infinite RTT and full loss.
    QCOMPARE(Prober::evaluate({}, 5), (LinkStats{kInf, 1.0, 0}));

    // One sample far above the others answered, but says nothing of the link.
    const LinkStats outlier = Prober::evaluate({4.5, 130, 4.4, 4.6, 4.5}, 5);
    QCOMPARE(outlier.rtt, 4.5);
    QCOMPARE(outlier.loss, 0.0);
    QVERIFY(outlier.jitter < 0.1);
    // Two high samples are the link's own behaviour, as is one just above.
    QCOMPARE(Prober::evaluate({4.5, 130, 4.4, 130, 4.5}, 5).rtt, 4.5);
    QVERIFY(Prober::evaluate({4.5, 130, 4.4, 130, 4.5}, 5).jitter > 50);
    // Deviations from median 12 are 4, 1, 0, 1, 324, giving jitter sqrt(66) ≈ 8.1, so a single
    // high sample this close is not dropped.
    QCOMPARE(Prober::evaluate({10, 11, 12, 13, 30}, 5).jitter > 5, true);
  }

  // A relay slow on first contact (its set-up, a lookup) answers everything
  // in its first 100 ms only 150 ms after that contact: the prober's first
  // cycle does not measure that.
  void firstContactIsNotMeasured() {
    QUdpSocket relay;
    QVERIFY(relay.bind(QHostAddress::LocalHost, 0));
    QElapsedTimer sinceFirst;
    // A fake relay that opens each datagram and answers with PONG, or with an empty PEERS_REPLY so
    // no relay links are added.
    connect(&relay, &QUdpSocket::readyRead, this, [&] {
      while (relay.hasPendingDatagrams()) {
        const QNetworkDatagram d = relay.receiveDatagram();
        Packet p;
        try {
          p = openDatagram(credential(), d.data());
        } catch (const BadPacket&) {
          continue;
        }
        if (p.type == quint8(PacketType::PEERS)) { // it knows no other relay
          relay.writeDatagram(d.makeReply(protocol::buildPeersReply(credential(), p.id, 0, {})));
          continue;
        }
        if (!sinceFirst.isValid())
          sinceFirst.start();
        const QByteArray pong = protocol::buildPong(credential(), p.id, 0);
        // Everything arriving in the first 100 ms after first contact is held until the 150 ms
        // mark; later PINGs are answered at once.
        const qint64 hold = sinceFirst.elapsed() < 100 ? 150 - sinceFirst.elapsed() : 0;
        // The socket is the timer's context, so a pending reply is dropped if the socket is gone.
        QTimer::singleShot(int(hold), &relay, [&relay, pong, d] { relay.writeDatagram(d.makeReply(pong)); });
      }
    });
    const Relay r{"127.0.0.1", relay.localPort()};
    CostMatrix m;
    Prober p;
    QVERIFY(runCycle(p, {r}, m, QString(), 0.5));
    QCOMPARE(m.clientLinks.at(r).loss, 0.0);
    // Loss 0 and RTT under 100 show none of the held answers entered the figures.
    QVERIFY2(m.clientLinks.at(r).rtt < 100, qPrintable(QString::number(m.clientLinks.at(r).rtt)));
  }

  void targetQualifies_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("measured");
    QTest::newRow("public") << "198.51.100.7" << true;
    // Empty, localhost names and loopback addresses, IPv4 or IPv6, are never measured directly.
    QTest::newRow("empty") << "" << false;
    QTest::newRow("localhost") << "localhost" << false;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
    QTest::newRow("127.5.5.5") << "127.5.5.5" << false;
    QTest::newRow("::1") << "::1" << false;
  }
  void targetQualifies() {
    QFETCH(QString, target);
    QTEST(Prober::targetQualifies(target), "measured");
  }

  void peersReplyRecords() {
    CostMatrix m;
    const Relay asked{"10.0.0.1", 7000};
    m.targetLinks[asked] = LinkStats{9, 0, 0};
    // Keys are "host:port"; a bare host reads port 0, as does the unparsable port in "h:x"; null
    // values mark the link unreachable.
    Prober::applyPeersReply(m, asked,
                            R"({"rtts":{"10.0.0.2:7001":14.5,"10.0.0.3:7002":null,"bare":3,"h:x":"fast"}})");
    QCOMPARE((m.relayLinks[{asked, Relay{"10.0.0.2", 7001}}]), (LinkStats{14.5, 0, 0}));
    QCOMPARE((m.relayLinks[{asked, Relay{"10.0.0.3", 7002}}]), (LinkStats{kInf, 1.0, 0}));
    QCOMPARE((m.relayLinks[{asked, Relay{"bare", 0}}]), (LinkStats{3, 0, 0}));
    // The string "fast" is not a number and is read as RTT 0.
    QCOMPARE((m.relayLinks[{asked, Relay{"h", 0}}]), (LinkStats{0, 0, 0})); // non-number reads 0
    QCOMPARE(m.targetLinks[asked], (LinkStats{9, 0, 0}));                   // absent: left alone

    Prober::applyPeersReply(m, asked, R"({"rtts":{},"target_rtt":null})");
    // A null target_rtt marks the asked relay's target link unreachable, unlike an absent one.
    QCOMPARE(m.targetLinks[asked], (LinkStats{kInf, 1.0, 0}));
    const auto before = m.relayLinks.size();
    // Unparsable text changes no record.
    Prober::applyPeersReply(m, asked, "{not json");
    QCOMPARE(m.relayLinks.size(), before);
  }

  // Real relays: one healthy, one losing every second datagram, one whose
  // PONGs come after the wait, one dead.
  void cycleAgainstRealRelays() {
    // Wait is 0.3 s, so the 700 ms delay puts every PONG of late past the cycle.
    RelayProcess good, lossy({"--drop-every", "2"}), late({"--delay-ms", "700"}), dead({"--drop", "1"});
    QVERIFY(good.port && lossy.port && late.port && dead.port);
    const QList<Relay> relays{good.relay(), lossy.relay(), late.relay(), dead.relay()};
    CostMatrix m;
    Prober p;
    QVERIFY(runCycle(p, relays, m, "127.0.0.1", 0.3));

    const LinkStats g = m.clientLinks.at(good.relay());
    QCOMPARE(g.loss, 0.0);
    QVERIFY(g.rtt >= 0 && g.rtt < 300);
    const LinkStats l = m.clientLinks.at(lossy.relay());
    // The relay drops every second datagram it gets; the first was the
    // unmeasured first-contact PING, so 3 of the 5 measured are dropped.
    QVERIFY(std::abs(l.loss - 0.6) < 1e-9);
    QCOMPARE(m.clientLinks.at(late.relay()), (LinkStats{kInf, 1.0, 0})); // late PONGs ignored
    QCOMPARE(m.clientLinks.at(dead.relay()), (LinkStats{kInf, 1.0, 0}));

    // The good relay measured its own links: the dead one is null there.
    QVERIFY((m.relayLinks.count({good.relay(), dead.relay()})));
    QCOMPARE((m.relayLinks.at({good.relay(), dead.relay()})), (LinkStats{kInf, 1.0, 0}));
    QVERIFY(std::isfinite((m.relayLinks.at({good.relay(), late.relay()})).rtt));
    // Unusable relays are not asked for peers.
    for (const auto& [pair, stats] : m.relayLinks) {
      QVERIFY(!(pair.first == dead.relay()));
      QVERIFY(!(pair.first == late.relay()));
    }
    QVERIFY(!p.isRunning());
  }

  void startDuringACycleIsIgnored() {
    RelayProcess relay;
    CostMatrix m;
    Prober p;
    int first = 0, second = 0;
    // Issued while the first cycle runs, so it must be ignored and its callback never called.
    p.start(credential(), {relay.relay()}, &m, "", 3, 0.2, [&] { ++first; });
    p.start(credential(), {relay.relay()}, &m, "", 3, 0.2, [&] { ++second; });
    QVERIFY(QTest::qWaitFor([&] { return first > 0; }, 10000));
    QTest::qWait(100);
    QCOMPARE(first, 1);
    QCOMPARE(second, 0);
    // The done callback may start the next cycle.
    int third = 0;
    // Starting from inside the done callback must work, so the prober has to count as idle by the
    // time it calls done.
    p.start(credential(), {relay.relay()}, &m, "", 3, 0.2, [&] {
      ++third;
      if (third == 1)
        p.start(credential(), {relay.relay()}, &m, "", 3, 0.2, [&] { ++third; });
    });
    QVERIFY(QTest::qWaitFor([&] { return third == 2; }, 10000));
  }

  // The system ping tool stands in for the internet, out of reach here: a
  // script in PATH prints what the real tool prints.
  void directMeasurementUsesThePingTool() {
    QTemporaryDir bin;
    const QString marker = bin.path() + "/ran";
    QFile script(bin.path() + "/ping");
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script records its arguments in the marker file, then prints the Linux sample, whose
    // parsed figure is 12.5.
    script.write("#!/bin/sh\necho \"$@\" > '" + marker.toUtf8() + "'\ncat <<'EOF'\n" + kLinuxPing + "EOF\n");
    script.close();
    // Executable by its owner so the shell can run it from PATH.
    script.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const QByteArray oldPath = qgetenv("PATH");
    // Prepended so this script is found ahead of the system ping.
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);

    CostMatrix m;
    Prober p;
    QVERIFY(runCycle(p, {}, m, "127.0.0.1", 0.1));
    // Gives a stray ping run time to write the marker before its absence is checked.
    QTest::qWait(200);
    QVERIFY(!QFile::exists(marker)); // loopback target: no ping tool
    QCOMPARE(m.directRtt, kInf);

    QVERIFY(runCycle(p, {}, m, "198.51.100.7", 0.1));
    // Retried because the ping result may land after the cycle's done callback.
    QTRY_COMPARE_WITH_TIMEOUT(m.directRtt, 12.5, 10000);
    QFile args(marker);
    QVERIFY(args.open(QIODevice::ReadOnly));
    // The tool is called with a count of 3 and a 2-second reply wait.
    QCOMPARE(args.readAll().trimmed(), QByteArray("-c 3 -W 2 198.51.100.7"));
    qputenv("PATH", oldPath);
  }
};

// Runs under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TstProber)
#include "tst_prober.moc"
