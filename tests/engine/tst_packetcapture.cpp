// The capture against an in-memory diversion: what it takes over, what it
// leaves alone, what it injects.
#include "tidewell/engine/packetcapture.h"

#include "tests/support/memorydiversion.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>

#include <atomic>

using namespace tw;
using tw::os::ipv4;
using tw::os::Ipv4Endpoint;
using tw::test::MemoryDiversion;
using Verdict = MemoryDiversion::Verdict;

namespace {

constexpr quint32 kGamePid = 100, kOtherPid = 200;
constexpr quint16 kGamePort = 40000, kOtherPort = 41000;
const Ipv4Endpoint kGame{ipv4(192, 168, 1, 20), kGamePort};
const Ipv4Endpoint kServer{ipv4(203, 0, 113, 7), 27015};

std::vector<std::uint8_t> bytes(const char* s) {
  return {s, s + strlen(s)};
}

// A capture whose flows are forced onto a relay route (no relay answers:
// nothing here leaves the machine) or left direct.
struct Fixture {
  MemoryDiversion* diversion = nullptr;
  std::unique_ptr<PacketCapture> capture;
  QList<Flow*> made;
  QList<Flow::Deliver> delivers; // what each flow hands the server's replies to
  QList<bool> underWay;          // what the capture said of each flow
  bool relayed = true;
  qint64 clockMs = 1000000;
  double flowClock = 100;

  explicit Fixture(quint16 tunnelPort = 0) {
    capture = std::make_unique<PacketCapture>(
        QSet<QString>{"FakeGame.exe"}, [this](const Addr& a, bool wasUnderWay, Flow::Deliver deliver) {
          auto* f = new Flow(RelayCredential(std::string_view("k"), 0, 0, false), a.host, a.port,
                             {Relay{"127.0.0.1", 9}}, false, deliver);
          delivers << deliver;
          underWay << wasUnderWay;
          f->setClock([this] { return flowClock; });
          if (relayed) {
            f->matrix().current = Route(Relay{"127.0.0.1", 9});
            f->evaluateRoute(); // nothing measured: the exit is the route set
          }
          f->start();
          made << f;
          return f;
        });
    capture->setClock([this] { return clockMs; });
    capture->setTunnelPort(tunnelPort);
    capture->setDiversionFactory([this, tunnelPort](const os::DiversionOptions&) {
      auto d = std::make_unique<MemoryDiversion>(tunnelPort, false);
      d->setUdpTable({{{0, kGamePort}, {}, kGamePid}, {{0, kOtherPort}, {}, kOtherPid}});
      d->setTcpTable({{{0, kGamePort}, {}, kGamePid}});
      d->setProcessName(kGamePid, "fakegame.exe");
      d->setProcessName(kOtherPid, "chrome.exe");
      diversion = d.get();
      return d;
    });
    QString error;
    ok = capture->start(error);
  }
  // Feeds one datagram and waits for its verdict, handling this thread's
  // events meanwhile (a new flow is made there).
  std::optional<MemoryDiversion::Decision> send(Ipv4Endpoint src, Ipv4Endpoint dst,
                                                const char* payload = "hello", std::uint32_t ifIndex = 7) {
    return decisionOf(diversion->feedUdp(src, dst, bytes(payload), ifIndex, 3));
  }
  std::optional<MemoryDiversion::Decision> decisionOf(std::uint64_t id) {
    std::optional<MemoryDiversion::Decision> d;
    (void)QTest::qWaitFor(
        [&] { return (d = diversion->waitForDecision(id, std::chrono::milliseconds(0))).has_value(); }, 5000);
    return d;
  }
  // The same without handling events.
  std::optional<MemoryDiversion::Decision> sendBlocking(Ipv4Endpoint src, Ipv4Endpoint dst) {
    return diversion->waitForDecision(diversion->feedUdp(src, dst, bytes("hello"), 7, 3));
  }
  bool ok = false;
};

} // namespace

class TstPacketCapture : public QObject {
  Q_OBJECT

private slots:
  void publicAddressRule_data() {
    QTest::addColumn<quint32>("address");
    QTest::addColumn<bool>("isPublic");
    QTest::newRow("8.8.8.8") << ipv4(8, 8, 8, 8) << true;
    QTest::newRow("0.1.2.3") << ipv4(0, 1, 2, 3) << false;
    QTest::newRow("10.1.1.1") << ipv4(10, 1, 1, 1) << false;
    QTest::newRow("100.63.255.255") << ipv4(100, 63, 255, 255) << true;
    QTest::newRow("100.64.0.1") << ipv4(100, 64, 0, 1) << false;
    QTest::newRow("100.127.255.255") << ipv4(100, 127, 255, 255) << false;
    QTest::newRow("100.128.0.0") << ipv4(100, 128, 0, 0) << true;
    QTest::newRow("127.0.0.1") << ipv4(127, 0, 0, 1) << false;
    QTest::newRow("169.254.3.3") << ipv4(169, 254, 3, 3) << false;
    QTest::newRow("172.15.0.1") << ipv4(172, 15, 0, 1) << true;
    QTest::newRow("172.16.0.1") << ipv4(172, 16, 0, 1) << false;
    QTest::newRow("172.31.255.1") << ipv4(172, 31, 255, 1) << false;
    QTest::newRow("172.32.0.1") << ipv4(172, 32, 0, 1) << true;
    QTest::newRow("192.168.1.10") << ipv4(192, 168, 1, 10) << false;
    QTest::newRow("224.0.0.1") << ipv4(224, 0, 0, 1) << false;
    QTest::newRow("255.255.255.255") << ipv4(255, 255, 255, 255) << false;
  }
  void publicAddressRule() {
    QFETCH(quint32, address);
    QTEST(PacketCapture::isPublicIPv4(address), "isPublic");
  }

  void leavesOtherTrafficAlone() {
    Fixture fx;
    QVERIFY(fx.ok);
    QCOMPARE(fx.send(kGame, {ipv4(192, 168, 1, 10), 27015})->verdict,
             Verdict::Exempted); // private: never relayed
    QCOMPARE(fx.send({kGame.addr, kOtherPort}, kServer)->verdict, Verdict::Reinjected); // not the game
    QCOMPARE(fx.send({kGame.addr, 45555}, kServer)->verdict, Verdict::Reinjected);      // unknown socket
    QTest::qWait(50);
    QVERIFY(fx.made.isEmpty());
  }

  void malformedPacketsGoOnUnchanged() {
    Fixture fx;
    QVERIFY(fx.ok);
    std::vector<std::vector<std::uint8_t>> junk{{}, {0x45}, std::vector<std::uint8_t>(27, 0x45)};
    auto truncated = os::buildIpv4Udp(kGame, kServer, bytes("payload"));
    truncated[25] = 200; // UDP length beyond the packet
    junk.push_back(truncated);
    auto v6 = truncated;
    v6[0] = 0x65;
    junk.push_back(v6);
    for (auto& j : junk) {
      const auto id = fx.diversion->feed(j);
      const auto d = fx.diversion->waitForDecision(id);
      QVERIFY(d);
      QCOMPARE(d->verdict, Verdict::Reinjected);
      QVERIFY(d->data == j);
    }
    QVERIFY(fx.diversion->faultyVerdicts().empty());
  }

  // A new flow's first datagrams wait for its exit and then go that way:
  // none leaves by a way the server would not know the player by.
  void firstPacketsWaitForTheExit_data() {
    QTest::addColumn<bool>("relayed");
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("relay exit") << true << Verdict::Dropped;
    QTest::newRow("direct exit") << false << Verdict::Reinjected;
  }
  void firstPacketsWaitForTheExit() {
    QFETCH(bool, relayed);
    Fixture fx;
    fx.relayed = relayed;
    QVERIFY(fx.ok);
    QList<std::uint64_t> ids;
    for (const char* payload : {"one", "two", "three"})
      ids << fx.diversion->feedUdp(kGame, kServer, bytes(payload), 7, 3);
    for (std::uint64_t id : ids) // nothing settled before the flow exists (made on this thread)
      QVERIFY(!fx.diversion->waitForDecision(id, std::chrono::milliseconds(30)));
    QTRY_COMPARE(fx.made.size(), 1); // one flow, however many packets
    for (std::uint64_t id : ids) {
      const auto d = fx.decisionOf(id);
      QVERIFY(d);
      QTEST(d->verdict, "verdict");
    }
    QTRY_COMPARE(fx.made[0]->stats()["tx_bytes"].toULongLong(), quint64(relayed ? strlen("onetwothree") : 0));
    QVERIFY(fx.diversion->faultyVerdicts().empty());
  }

  void relayedFlowCarriesAndInjects() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    QTRY_COMPARE(fx.made.size(), 1);
    QCOMPARE(fx.made[0]->targetHost(), QString("203.0.113.7"));
    QCOMPARE(fx.made[0]->targetPort(), quint16(27015));
    const quint64 before = fx.made[0]->stats()["tx_bytes"].toULongLong();

    const auto d = fx.send(kGame, kServer, "relayed payload", 9);
    QCOMPARE(d->verdict, Verdict::Dropped);
    const ReturnPath p = fx.capture->returnPath(kServer.addr, kServer.port);
    QVERIFY(p.valid);
    QCOMPARE(p.srcAddr, kGame.addr);
    QCOMPARE(p.srcPort, kGame.port);
    QCOMPARE(p.dstAddr, kServer.addr);
    QCOMPARE(p.dstPort, kServer.port);
    QCOMPARE(p.ifIndex, 9u);
    QCOMPARE(p.subIfIndex, 3u);
    // The payload reached the flow intact, sent from the packet thread.
    QTRY_COMPARE(fx.made[0]->stats()["tx_bytes"].toULongLong(), before + strlen("relayed payload"));
    QCOMPARE(fx.capture->flowStats().first().toMap()["target"].toString(), QString("203.0.113.7:27015"));

    // A reply the flow hands back is injected as the server's, on the path
    // of the game's latest datagram.
    fx.delivers[0](fx.made[0], "the server answers");
    const auto inj = fx.diversion->injections();
    QCOMPARE(inj.size(), size_t(1));
    QCOMPARE(inj[0].ifIndex, 9u);
    const auto t = os::parseIpv4(inj[0].data);
    QVERIFY(t);
    QCOMPARE(t->src, kServer);
    QCOMPARE(t->dst, kGame);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(t->payload.data()), qsizetype(t->payload.size())),
             QByteArray("the server answers"));
  }

  void directFlowsLeavePacketsAlone() {
    Fixture fx;
    fx.relayed = false;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    QTRY_COMPARE(fx.made.size(), 1);
    QCOMPARE(fx.send(kGame, kServer)->verdict, Verdict::Reinjected);
  }

  // Each game socket is a conversation of its own: a second socket talking
  // to the same server gets its own flow (and its own exit).
  void aFlowPerGameSocket() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    fx.send({kGame.addr, 45555}, kServer); // not a game socket: left alone
    QTRY_COMPARE(fx.made.size(), 1);
    fx.diversion->setUdpTable({{{0, kGamePort}, {}, kGamePid}, {{0, 40001}, {}, kGamePid}});
    QTRY_VERIFY_WITH_TIMEOUT(fx.send({kGame.addr, 40001}, kServer) && fx.made.size() == 2, 10000);
  }

  // A socket whose datagrams went direct while the tables did not name it
  // the game's (they were late) is under way once they do: its server
  // already knows it by this PC's address.
  void aSocketThatWentDirectStaysDirect() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.clockMs += PacketCapture::kUnderWayGraceMs + 1;
    QCOMPARE(fx.send({kGame.addr, 45555}, kServer)->verdict, Verdict::Reinjected);
    fx.diversion->setUdpTable({{{0, kGamePort}, {}, kGamePid}, {{0, 45555}, {}, kGamePid}});
    fx.clockMs += PacketCapture::kNotGamePortMs + 1; // the port is asked about again
    fx.send(kGame, kServer);
    QTRY_VERIFY_WITH_TIMEOUT(fx.send({kGame.addr, 45555}, kServer) && fx.made.size() == 2, 10000);
    QCOMPARE(fx.underWay, (QList<bool>{false, true}));
  }

  // A socket the game had at the start that speaks at once was already
  // talking to its server (under way: the engine keeps it direct); what
  // starts later is new.
  void underWayOnlyRightAtTheStart() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    QTRY_COMPARE(fx.made.size(), 1);
    fx.clockMs += PacketCapture::kUnderWayGraceMs + 1;
    fx.send(kGame, {ipv4(198, 51, 100, 9), 27015});
    QTRY_COMPARE(fx.made.size(), 2);
    QCOMPARE(fx.underWay, (QList<bool>{true, false}));
  }

  // Switched off: a relayed flow in use keeps its route, nothing new is
  // taken, and once the game stops using it the capture says it is drained.
  void drainingKeepsRelayedFlowsUntilIdle() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    QTRY_COMPARE(fx.made.size(), 1);
    QSignalSpy drained(fx.capture.get(), &PacketCapture::drained);
    fx.capture->setDraining(true);
    QCOMPARE(fx.send(kGame, kServer)->verdict, Verdict::Dropped); // still relayed
    QCOMPARE(fx.send(kGame, {ipv4(198, 51, 100, 9), 27015})->verdict, Verdict::Reinjected);
    QTest::qWait(50);
    QCOMPARE(fx.made.size(), 1); // no new flow
    fx.clockMs += PacketCapture::kDrainIdleMs - 1000;
    fx.capture->reapIdleFlows();
    QCOMPARE(fx.capture->flows().size(), 1);
    QCOMPARE(drained.size(), 0);
    fx.clockMs += 2000;
    fx.capture->reapIdleFlows();
    QVERIFY(fx.capture->flows().isEmpty());
    QCOMPARE(drained.size(), 1);
    fx.capture->reapIdleFlows();
    QCOMPARE(drained.size(), 1); // said once
  }

  void injectionBuildsTheServersReply() {
    Fixture fx;
    QVERIFY(fx.ok);
    const QByteArray payload("reply from the server");
    QVERIFY(fx.capture->injectUdp(kServer.addr, kServer.port, kGame.addr, kGame.port, 9, 3, payload));
    const auto inj = fx.diversion->injections();
    QCOMPARE(inj.size(), size_t(1));
    QCOMPARE(inj[0].ifIndex, 9u);
    QCOMPARE(inj[0].subIfIndex, 3u);
    QVERIFY(os::checksumsValid(inj[0].data));
    const auto t = os::parseIpv4(inj[0].data);
    QVERIFY(t);
    QCOMPARE(t->src, kServer);
    QCOMPARE(t->dst, kGame);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(t->payload.data()), qsizetype(t->payload.size())),
             payload);
  }

  void idleFlowsAreRemovedAndCapped() {
    Fixture fx;
    fx.relayed = false;
    QVERIFY(fx.ok);
    for (int i = 0; i < PacketCapture::kMaxFlows + 6; ++i)
      fx.send(kGame, {ipv4(203, 0, 113, quint8(i + 1)), 27015});
    QTRY_COMPARE(fx.made.size(), PacketCapture::kMaxFlows);
    QTest::qWait(50);
    QCOMPARE(fx.made.size(), PacketCapture::kMaxFlows); // the rest stay direct

    fx.send(kGame, {ipv4(203, 0, 113, 1), 27015}); // keeps the first one busy
    fx.clockMs += 61000;
    fx.flowClock += 61;
    fx.send(kGame, {ipv4(203, 0, 113, 1), 27015});
    fx.capture->reapIdleFlows();
    QCOMPARE(fx.capture->flows().size(), 1);
    fx.send(kGame, {ipv4(198, 51, 100, 1), 27015}); // room again
    QTRY_COMPARE(fx.capture->flows().size(), 2);
  }

  void tcpRedirectOnlyWithATunnelPort() {
    Fixture none;
    QVERIFY(none.ok);
    QVERIFY(!none.capture->hasTcpRedirect());

    Fixture fx(5555);
    QVERIFY(fx.ok);
    QVERIFY(fx.capture->hasTcpRedirect());
    std::vector<std::uint8_t> syn(40, 0);
    syn[0] = 0x45;
    syn[3] = 40;
    syn[8] = 64;
    syn[9] = os::kProtoTcp;
    auto put32 = [&](int off, quint32 v) {
      for (int i = 0; i < 4; ++i)
        syn[off + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    put32(12, kGame.addr);
    put32(16, kServer.addr);
    syn[20] = kGamePort >> 8;
    syn[21] = kGamePort & 0xff;
    syn[22] = 0x01;
    syn[23] = 0xbb; // 443
    syn[32] = 0x50;
    syn[33] = os::kTcpSyn;
    const auto id = fx.diversion->feedTcpConnect(syn);
    QCOMPARE(fx.diversion->waitForDecision(id)->verdict, Verdict::Redirected);

    quint32 address = 0;
    quint16 port = 0;
    QVERIFY(fx.capture->takeNat(kGamePort, address, port));
    QCOMPARE(address, kServer.addr);
    QCOMPARE(port, quint16(443));
    QVERIFY(!fx.capture->takeNat(kGamePort, address, port)); // taken once

    const auto again = fx.diversion->feedTcpConnect(syn);
    fx.diversion->waitForDecision(again);
    fx.clockMs += 30001;
    QVERIFY(!fx.capture->takeNat(kGamePort, address, port)); // too old
    QVERIFY(!fx.capture->takeNat(kGamePort, address, port)); // and gone
  }

  // Quitting while game datagrams still wait for their flow: the process
  // must end (Qt discards the queued calls at exit under its own lock).
  void quittingWithQueuedDatagramsEnds() {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--queued-at-exit"});
    QVERIFY(child.waitForStarted());
    const bool ended = child.waitForFinished(30000); // a hang detector, not a timing check
    if (!ended)
      child.kill();
    QVERIFY2(ended, "the process hung at exit");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(child.readAllStandardOutput().contains("queued"), "the child did not queue datagrams");
  }

  void stopEndsEveryThreadAndFlow() {
    Fixture fx;
    QVERIFY(fx.ok);
    fx.send(kGame, kServer);
    QTRY_COMPARE(fx.made.size(), 1);
    fx.capture->stop();
    QVERIFY(!fx.capture->isRunning());
    QVERIFY(fx.capture->flows().isEmpty());
  }
};

// Child mode: a relayed flow with game datagrams queued for it when the
// capture and then the application go away, as when quitting mid-boost.
static int queuedAtExit(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  {
    Fixture fx;
    if (!fx.ok)
      return 2;
    fx.send(kGame, kServer);
    if (!QTest::qWaitFor([&] { return fx.made.size() == 1; }, 10000))
      return 3;
    // Decided on the packet thread while this thread handles no events: each
    // datagram leaves a queued call behind.
    for (int i = 0; i < 50; ++i) {
      const auto d = fx.sendBlocking(kGame, kServer);
      if (!d || d->verdict != Verdict::Dropped)
        return 4;
    }
    std::printf("queued\n");
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--queued-at-exit") == 0)
    return queuedAtExit(argc, argv);
  QCoreApplication app(argc, argv);
  TstPacketCapture test;
  return QTest::qExec(&test, argc, argv);
}
#include "tst_packetcapture.moc"
