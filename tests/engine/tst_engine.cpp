// The engine with an in-memory diversion and a real relay: boosts, flows per
// destination, injected replies, status, sessions, auto-boost.
#include "tidewell/engine/engine.h"
#include "tidewell/os/frametool.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/flow.h"

#include "tests/support/memorydiversion.h"
#include "tests/support/onthread.h"
#include "tests/support/relayprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <unistd.h>

using namespace tw;
using tw::os::ipv4;
using tw::os::Ipv4Endpoint;
using tw::test::MemoryDiversion;
using tw::test::onThreadOf;
using tw::test::RelayProcess;
using tw::test::UdpEcho;

namespace {

constexpr quint32 kGamePid = 4242;
constexpr quint16 kGamePort = 40000;
const Ipv4Endpoint kGame{ipv4(192, 168, 1, 20), kGamePort};
const quint32 kServerAddr = ipv4(203, 0, 113, 7); // reached at 127.0.0.1 through the relay

std::vector<std::uint8_t> bytes(const QByteArray& b) {
  return {b.begin(), b.end()};
}

// The executable name of the game the auto-boost tests start: unique to this
// run, so the watch finds only the process this test started (another run,
// or a leftover of one, has a game of another name).
QString watchedGame() {
  return QStringLiteral("fakegame-%1.exe").arg(QCoreApplication::applicationPid());
}

// A game process as the watch sees it: a real process whose executable has
// the game's file name (a hard link or a copy of sleep in a folder of its own).
class FakeGameProcess {
public:
  explicit FakeGameProcess(const QString& name = watchedGame()) {
    const QString exe = m_dir.filePath(name);
    const QString sleep = QStandardPaths::findExecutable("sleep");
    if (::link(QFile::encodeName(sleep).constData(), QFile::encodeName(exe).constData()) != 0 &&
        !(QFile::copy(sleep, exe) && QFile::setPermissions(exe, QFile::permissions(sleep))))
      qWarning("test: no program file named %s", qPrintable(name));
    m_proc.start(exe, {"60"});
    m_proc.waitForStarted();
  }
  ~FakeGameProcess() { stop(); }
  void stop() {
    m_proc.kill();
    m_proc.waitForFinished();
  }

private:
  QTemporaryDir m_dir;
  QProcess m_proc;
};

} // namespace

class TstEngine : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  struct Rig {
    Model model;
    std::unique_ptr<Engine> engine;
    MemoryDiversion* diversion = nullptr;
    qint64 wallMs = 1'700'000'000'000;

    explicit Rig(quint16 relayPort, const QString& secret = tw::test::kRelaySecret) {
      model.relays = {"Local|lab|127.0.0.1:" + QString::number(relayPort)};
      model.secret = secret;
      model.games = {{"Fake Game", "FakeGame.exe"}};
      model.tcpBoost = false;
      engine = std::make_unique<Engine>(model, 1.0);
      engine->setWallClock([this] { return wallMs; });
      engine->setFpsToolPath("/nonexistent/PresentMon");
      engine->setDiversionFactory([this](const os::DiversionOptions& o) {
        auto d = std::make_unique<MemoryDiversion>(o.tcpRedirectPort, false);
        d->setUdpTable({{{0, kGamePort}, {}, kGamePid}});
        d->setProcessName(kGamePid, "fakegame.exe");
        diversion = d.get();
        return d;
      });
    }
    // The game joins its server a moment after the boost started (what it
    // sends at once was already under way and stays direct).
    static void joinAfterTheStart() { QTest::qWait(PacketCapture::kUnderWayGraceMs + 100); }
  };

  // A boost whose flow runs, and a server that answers: what the tests of
  // changed settings start from.
  struct RunningFlow {
    UdpEcho echo;
    Ipv4Endpoint server;
    Flow* flow = nullptr;
    RunningFlow() : server{kServerAddr, 0} { server.port = echo.port(); }
    bool start(Rig& rig) {
      QString error;
      if (!rig.engine->startBoost(error))
        return false;
      Rig::joinAfterTheStart();
      rig.diversion->feedUdp(kGame, server, bytes("first"), 5, 2);
      if (!QTest::qWaitFor([&] { return rig.engine->packetCapture()->flows().size() == 1; }, 5000))
        return false;
      flow = rig.engine->packetCapture()->flows().first();
      return true;
    }
    // Reads of the flow's state, on the flow's own (the network) thread.
    template <class Fn> auto read(Fn fn) {
      return onThreadOf(flow, [this, fn] { return fn(*flow); });
    }
    Route route() {
      return read([](Flow& f) { return f.matrix().current; });
    }
    // Started, relayed, answered and in use: a match on the relay.
    bool startRelayedMatch(Rig& rig) {
      return start(rig) && QTest::qWaitFor([&] { return !flow->isDirect(); }, 15000) &&
             QTest::qWaitFor([&] { return roundTrip(rig); }, 5000) &&
             QTest::qWaitFor([&] { return rig.engine->relayedFlowsInUse() == 1; }, 2000);
    }
    // A game datagram whose reply comes back through the relays.
    bool roundTrip(Rig& rig) {
      const std::size_t before = rig.diversion->injections().size();
      rig.diversion->feedUdp(kGame, server, bytes("ping"), 5, 2);
      return QTest::qWaitFor([&] { return rig.diversion->injections().size() > before; }, 1000);
    }
  };

private slots:
  void initTestCase() { qputenv("APPDATA", m_tmp.path().toUtf8()); }
  void init() { QDir(m_tmp.path() + "/Tidewell").removeRecursively(); }

  void boostCarriesTheGameAndInjectsReplies() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    UdpEcho echo;
    const Ipv4Endpoint server{kServerAddr, echo.port()};
    Rig rig(relay.port);
    QSignalSpy ended(rig.engine.get(), &Engine::sessionEnded);

    QVariantMap idle = rig.engine->status();
    QCOMPARE(idle["boosting"].toBool(), false);
    QCOMPARE(idle["boost_s"].toLongLong(), 0);
    QCOMPARE(idle["tx_bytes"].toULongLong(), 0ull);
    QCOMPARE(idle["fps_status"].toString(), QString("Inicie a captura para medir FPS"));

    QString error;
    QVERIFY2(rig.engine->startBoost(error), qPrintable(error));
    QVERIFY(rig.model.boostedGames.contains("Fake Game"));
    QVERIFY(rig.engine->packetCapture()->gameExecutables().contains("fakegame.exe"));
    QCOMPARE(rig.engine->status()["fps_status"].toString(), QString::fromUtf8(os::frameToolMissingText()));

    // The first datagram creates the flow and waits for its exit, the
    // relay: it and the rest go through the relay.
    Rig::joinAfterTheStart();
    const auto first = rig.diversion->feedUdp(kGame, server, bytes("first"), 5, 2);
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 1, 5000);
    Flow* flow = rig.engine->packetCapture()->flows().first();
    QTRY_VERIFY_WITH_TIMEOUT(rig.diversion->waitForDecision(first, std::chrono::milliseconds(0)).has_value(),
                             5000);
    QCOMPARE(rig.diversion->waitForDecision(first)->verdict, MemoryDiversion::Verdict::Dropped);
    QVERIFY(!flow->isDirect());
    const auto id = rig.diversion->feedUdp(kGame, server, bytes("through the relay"), 5, 2);
    QCOMPARE(rig.diversion->waitForDecision(id)->verdict, MemoryDiversion::Verdict::Dropped);
    QTRY_VERIFY_WITH_TIMEOUT(rig.diversion->injections().size() >= 2, 5000);
    const auto inj = rig.diversion->injections().back();
    const auto t = os::parseIpv4(inj.data);
    QVERIFY(t && os::checksumsValid(inj.data));
    QCOMPARE(t->src, server); // the game sees its own server answering
    QCOMPARE(t->dst, kGame);
    QCOMPARE(inj.ifIndex, 5u);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(t->payload.data()), qsizetype(t->payload.size())),
             QByteArray("through the relay"));

    // The status shows the flows' figures as of the capture's last snapshot.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->status()["rx_bytes"].toULongLong() > 0, 2000);
    const QVariantMap s = rig.engine->status();
    QCOMPARE(s["boosting"].toBool(), true);
    QCOMPARE(s["route"].toString(), "127.0.0.1:" + QString::number(relay.port));
    QVERIFY(s["tx_bytes"].toULongLong() > 0);
    QVERIFY(s["rx_bytes"].toULongLong() > 0);

    // A session needs a relay figure from a measurement while boosting, and 30 s.
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QVERIFY(measured.wait(5000));
    rig.wallMs += 31000;
    QCOMPARE(rig.engine->status()["boost_s"].toLongLong(), 31);
    rig.engine->stopBoost();
    QCOMPARE(ended.size(), 1);
    const QVariantMap rec = ended.first().first().toMap();
    QCOMPARE(rec["dur_s"].toInt(), 31);
    QVERIFY(rec["relay_ms"].toDouble() >= 0);
    QCOMPARE(rec["fps_avg"].toDouble(), -1.0);
    QVERIFY(rec["tx_bytes"].toULongLong() > 0);
    QCOMPARE(SessionHistory::load().size(), 1);
    QVERIFY(rig.model.boostedGames.isEmpty());
    QVERIFY(!rig.engine->isBoosting());
  }

  void shortBoostRecordsNothing() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    UdpEcho echo;
    Rig rig(relay.port);
    QSignalSpy ended(rig.engine.get(), &Engine::sessionEnded);
    QString error;
    QVERIFY(rig.engine->startBoost(error));
    Rig::joinAfterTheStart();
    rig.diversion->feedUdp(kGame, {kServerAddr, echo.port()}, bytes("x"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 1, 5000);
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->packetCapture()->flows().first()->isDirect(), 15000);
    QVERIFY(measured.wait(5000));
    rig.wallMs += 29000;
    rig.engine->stopBoost();
    QCOMPARE(ended.size(), 0);
    QVERIFY(SessionHistory::load().isEmpty());
  }

  void startWithoutGamesFails() {
    Rig rig(9);
    rig.model.games.clear();
    QString error;
    QVERIFY(!rig.engine->startBoost(error));
    QCOMPARE(error, QString("adicione ao menos um jogo primeiro"));
    QVERIFY(!rig.engine->isBoosting());
  }

  void captureFailureLeavesNothingRunning() {
    Rig rig(9);
    rig.model.tcpBoost = true;
    rig.engine->setDiversionFactory([](const os::DiversionOptions&) -> std::unique_ptr<os::Diversion> {
      throw std::runtime_error("WinDivert.dll não encontrado");
    });
    QString error;
    QVERIFY(!rig.engine->startBoost(error));
    QCOMPARE(error, QString("WinDivert.dll não encontrado"));
    QVERIFY(!rig.engine->isBoosting());
    QVERIFY(!rig.engine->tunnel());
    QVERIFY(rig.model.boostedGames.isEmpty());
  }

  void javaGamesAlsoCaptureJava() {
    Rig rig(9);
    rig.model.games = {{"Minecraft", "javaw.exe"}};
    QString error;
    QVERIFY(rig.engine->startBoost(error));
    QCOMPARE(rig.engine->packetCapture()->gameExecutables(), (QSet<QString>{"javaw.exe", "java.exe"}));
    rig.engine->stopBoost();
  }

  // The key changes while the game plays: a flow that could not reach the
  // relays with the old one stays on its way (direct), the next conversation
  // is relayed under the new key.
  void newCredentialReachesTheFlows() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port, QStringLiteral("an old secret"));
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(game.read([](Flow& f) { return f.isDecided(); }), 5000);
    QVERIFY(game.flow->isDirect()); // the relay ignored the old key

    rig.model.secret = tw::test::kRelaySecret;
    emit rig.model.credentialChanged();
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QVERIFY(measured.wait(5000));
    QVERIFY(game.flow->isDirect()); // the server knows the game by this PC: it stays so
    UdpEcho other;
    rig.diversion->feedUdp(kGame, {kServerAddr, other.port()}, bytes("new match"), 5, 2);
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 2, 5000);
    Flow* next = rig.engine->packetCapture()->flows().last() == game.flow
                     ? rig.engine->packetCapture()->flows().first()
                     : rig.engine->packetCapture()->flows().last();
    QTRY_VERIFY_WITH_TIMEOUT(next->isDecided() && !next->isDirect(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(other.received, 1, 5000);
  }

  // The relay list changes mid-match: a flow keeps its exit (its server
  // knows the player by it) and goes on; the next conversation takes a
  // listed relay.
  void changedRelayListKeepsRunningExits() {
    RelayProcess a({"--rewrite-target", "203.0.113.7:127.0.0.1"}),
        b({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(a.port);
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(!game.flow->isDirect(), 15000);
    QCOMPARE(game.route().relays().first(), a.relay());

    rig.model.relays = {"B|lab|127.0.0.1:" + QString::number(b.port)};
    emit rig.model.relaysChanged();
    QTRY_COMPARE_WITH_TIMEOUT(game.read([](Flow& f) { return f.relays(); }), QList<Relay>{b.relay()}, 2000);
    QTest::qWait(2500); // evaluations pass
    QCOMPARE(game.read([](Flow& f) { return f.exitRelay(); }), a.relay());
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);

    UdpEcho other;
    rig.diversion->feedUdp(kGame, {kServerAddr, other.port()}, bytes("new match"), 5, 2);
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(other.received, 1, 5000);
    for (Flow* f : rig.engine->packetCapture()->flows())
      if (f != game.flow)
        QCOMPARE(onThreadOf(f, [f] { return f->exitRelay(); }), b.relay());
  }

  // Under way when the boost starts: the conversation stays direct for its
  // life (its server knows the player by this PC), and the status says so.
  void conversationUnderWayStaysDirect() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    UdpEcho echo;
    Rig rig(relay.port);
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QVERIFY(measured.wait(5000)); // the relays are measured: a new flow would be relayed
    QString error;
    QVERIFY(rig.engine->startBoost(error));
    const Ipv4Endpoint server{kServerAddr, echo.port()};
    const auto id = rig.diversion->feedUdp(kGame, server, bytes("mid-match"), 5, 2);
    QTRY_VERIFY_WITH_TIMEOUT(rig.diversion->waitForDecision(id, std::chrono::milliseconds(0)).has_value(),
                             5000);
    QCOMPARE(rig.diversion->waitForDecision(id)->verdict, MemoryDiversion::Verdict::Reinjected);
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 1, 5000);
    Flow* flow = rig.engine->packetCapture()->flows().first();
    QVERIFY(flow->isDirect());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->status()["flows"].toList().isEmpty(), 2000);
    const QVariantMap f = rig.engine->status()["flows"].toList().first().toMap();
    QCOMPARE(f["kept_direct"].toBool(), true);
    QCOMPARE(f["relayed"].toBool(), false);
    QCOMPARE(rig.engine->relayedFlowsInUse(), 0);
  }

  // Switched off mid-match: the relayed flow keeps its route while the game
  // uses it; once the game stops, the capture ends and drainFinished comes.
  // Switched on again meanwhile, the same flows go on as a boost.
  void stopKeepsRelayedMatchesUntilIdle() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port);
    RunningFlow game;
    QVERIFY(game.startRelayedMatch(rig));
    QSignalSpy finished(rig.engine.get(), &Engine::drainFinished);

    rig.engine->stopBoost();
    QVERIFY(!rig.engine->isBoosting());
    QVERIFY(rig.engine->isDraining());
    QVERIFY(rig.model.boostedGames.isEmpty());
    QCOMPARE(rig.engine->status()["draining"].toBool(), true);
    QVERIFY(game.roundTrip(rig)); // still through the relay
    QString error;
    QVERIFY(rig.engine->startBoost(error)); // on again: the same flow goes on
    QVERIFY(rig.engine->isBoosting() && !rig.engine->isDraining());
    QCOMPARE(rig.engine->packetCapture()->flows().first(), game.flow);
    rig.engine->stopBoost();
    QVERIFY(rig.engine->isDraining());

    QVERIFY(finished.wait(PacketCapture::kDrainIdleMs + 5000)); // the game stopped sending
    QVERIFY(!rig.engine->isDraining());
    QVERIFY(!rig.engine->packetCapture());
  }

  // Relayed, and the game server never answers: no relay figures in the
  // status, and the session claims no gain.
  void serverThatNeverAnswersGainsNothing() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    UdpEcho closed;
    const quint16 nobody = closed.port();
    closed.silent = true;
    Rig rig(relay.port);
    QSignalSpy ended(rig.engine.get(), &Engine::sessionEnded);
    QString error;
    QVERIFY(rig.engine->startBoost(error));
    Rig::joinAfterTheStart();
    rig.diversion->feedUdp(kGame, {kServerAddr, nobody}, bytes("anyone?"), 5, 2);
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->packetCapture()->flows().size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->packetCapture()->flows().first()->isDirect(), 5000);
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QVERIFY(measured.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->status()["no_server_reply"].toBool(), 2000);
    QVERIFY(rig.engine->status()["route"].isNull());
    QVERIFY(rig.engine->status()["cost_ms"].isNull());
    rig.wallMs += 31000;
    rig.engine->stopBoostNow();
    QCOMPARE(ended.size(), 1);
    const QVariantMap rec = ended.first().first().toMap();
    QCOMPARE(rec["no_server_reply"].toBool(), true);
    QCOMPARE(rec["relay_ms"].toDouble(), -1.0);
    QCOMPARE(rec["saved_ms"].toDouble(), 0.0);
  }

  // Quitting mid-match ends everything at once.
  void stopNowEndsRelayedMatches() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port);
    RunningFlow game;
    QVERIFY(game.startRelayedMatch(rig));
    rig.engine->stopBoostNow();
    QVERIFY(!rig.engine->isBoosting() && !rig.engine->isDraining());
    QVERIFY(!rig.engine->packetCapture());
  }

  // Multipath switched on during a boost: the next evaluation sends over a
  // second path; switched off, back to one.
  void multipathReachesRunningFlows() {
    RelayProcess a({"--rewrite-target", "203.0.113.7:127.0.0.1"}),
        b({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(a.port);
    rig.model.relays << "B|lab|127.0.0.1:" + QString::number(b.port);
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(!game.flow->isDirect(), 15000);
    QCOMPARE(game.read([](Flow& f) { return f.paths().size(); }), 1);

    rig.model.multipath = true;
    emit rig.model.multipathChanged();
    QTRY_COMPARE_WITH_TIMEOUT(game.read([](Flow& f) { return f.paths().size(); }), 2, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);

    rig.model.multipathAllowed = false; // the directory can forbid it
    emit rig.model.multipathChanged();
    QTRY_COMPARE_WITH_TIMEOUT(game.read([](Flow& f) { return f.paths().size(); }), 1, 15000);
  }

  // Loss protection switched on during a boost: the running flow asks its
  // relay again, which confirms it; switched off, the flow stops sending
  // repairs.
  void lossProtectionReachesRunningFlows() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port);
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(!game.flow->isDirect(), 15000);
    QCOMPARE(game.read([](Flow& f) { return f.lossProtectionConfirmed(); }), 0);

    rig.model.lossProtection = true;
    emit rig.model.lossProtectionChanged();
    QTRY_COMPARE_WITH_TIMEOUT(game.read([](Flow& f) { return f.lossProtectionConfirmed(); }),
                              fec::kDefaultGroup, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);
    QTRY_VERIFY(game.read([](Flow& f) { return f.stats()["fec_sent"].toULongLong(); }) > 0);

    rig.model.lossProtection = false;
    emit rig.model.lossProtectionChanged();
    QTRY_COMPARE_WITH_TIMEOUT(game.read([](Flow& f) { return f.lossProtection(); }), 0, 5000);
    QCOMPARE(game.read([](Flow& f) { return f.lossProtectionConfirmed(); }), 0);
  }

  // A second internet connection set up during a boost: the running flow
  // binds a socket to it and opens its paths over it; removed, it goes.
  void secondConnectionReachesRunningFlows() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port);
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(!game.flow->isDirect(), 15000);
    QVERIFY(!game.read([](Flow& f) { return f.hasAlternateSocket(); }));

    rig.model.multiInternet = true;
    rig.model.altIfIp = QStringLiteral("127.0.0.2"); // another local address
    emit rig.model.secondAdapterChanged();
    QTRY_VERIFY_WITH_TIMEOUT(game.read([](Flow& f) { return f.hasAlternateSocket(); }), 2000);
    QCOMPARE(game.read([](Flow& f) { return f.alternateAddress(); }), QStringLiteral("127.0.0.2"));
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);

    rig.model.multiInternet = false;
    emit rig.model.secondAdapterChanged();
    QTRY_VERIFY_WITH_TIMEOUT(!game.read([](Flow& f) { return f.hasAlternateSocket(); }), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);
  }

  // A game datagram leaves as soon as the capture sees it: with the network
  // thread held up it still reaches the server; the reply follows once that
  // thread reads it.
  void gameDatagramsLeaveWhileTheNetworkThreadIsBusy() {
    RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    Rig rig(relay.port);
    RunningFlow game;
    QVERIFY(game.start(rig));
    QTRY_VERIFY_WITH_TIMEOUT(!game.flow->isDirect(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(game.roundTrip(rig), 5000);

    std::atomic<bool> release{false};
    QMetaObject::invokeMethod(game.flow, [&release] {
      while (!release.load())
        QThread::msleep(1);
    });
    const int echoed = game.echo.received;
    const std::size_t injected = rig.diversion->injections().size();
    rig.diversion->feedUdp(kGame, game.server, bytes("while busy"), 5, 2);
    const bool arrived = QTest::qWaitFor([&] { return game.echo.received > echoed; }, 2000);
    release = true;
    QVERIFY(arrived);
    QTRY_VERIFY_WITH_TIMEOUT(rig.diversion->injections().size() > injected, 2000);
  }

  void credentialRule() {
    Rig rig(9);
    QCOMPARE(rig.engine->credential().encrypt(), false);
    QCOMPARE(rig.engine->credential().uid(), 0u);
    rig.model.credentialPresent = true; // a directory credential without a key counts as none
    QVERIFY(!rig.engine->credential().key().empty());
    QCOMPARE(rig.engine->credential().encrypt(), false);
    rig.model.relayKey = QByteArray::fromHex("00112233");
    rig.model.relayUid = 7;
    rig.model.relayExp = 99;
    const RelayCredential c = rig.engine->credential();
    QCOMPARE(c.encrypt(), true);
    QCOMPARE(c.uid(), 7u);
    QCOMPARE(c.exp(), 99u);
    QCOMPARE(int(c.key().size()), 4);
  }

  void noProbingWithoutAKey() {
    RelayProcess relay;
    Rig rig(relay.port, QString());
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    QVERIFY(!measured.wait(2500));
    QVERIFY(rig.engine->matrix().clientLinks.empty());

    Rig keyed(relay.port);
    QSignalSpy measuredKeyed(keyed.engine.get(), &Engine::measured);
    QVERIFY(measuredKeyed.wait(5000));
    QCOMPARE(keyed.model.relayHistory.value("127.0.0.1:" + QString::number(relay.port)).size(), 1);
    QCOMPARE(keyed.model.routeKey, "127.0.0.1:" + QString::number(relay.port));
  }

  void autoBoostFollowsTheGame() {
    Rig rig(9);
    rig.model.autoBoost = true;
    rig.model.games = {{"Fake Game", watchedGame()}};
    rig.engine->watchGames();
    QVERIFY(!rig.engine->isBoosting());

    auto game = std::make_unique<FakeGameProcess>();
    QTRY_VERIFY_WITH_TIMEOUT((rig.engine->watchGames(), rig.engine->isBoosting()), 5000);
    game.reset();
    rig.engine->watchGames();
    QVERIFY(!rig.engine->isBoosting()); // its own boost ends with the game

    // A boost started by hand is not ended by the watch.
    QString error;
    QVERIFY(rig.engine->startBoost(error));
    rig.engine->watchGames();
    QVERIFY(rig.engine->isBoosting());
    rig.engine->stopBoost();
  }

  // The watch timer lists processes on a worker and acts on this thread.
  void watchTimerStartsAndEndsAnAutoBoost() {
    Rig rig(9);
    rig.model.autoBoost = true;
    rig.model.games = {{"Fake Game", watchedGame()}};
    auto game = std::make_unique<FakeGameProcess>();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->isBoosting(), 10000);
    game.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->isBoosting(), 10000);
  }

  void manualStopIsRespectedWhileTheGameRuns() {
    Rig rig(9);
    rig.model.autoBoost = true;
    rig.model.games = {{"Fake Game", watchedGame()}};
    auto game = std::make_unique<FakeGameProcess>();
    QTRY_VERIFY_WITH_TIMEOUT((rig.engine->watchGames(), rig.engine->isBoosting()), 5000);
    rig.engine->stopBoost(); // the user's stop
    rig.engine->watchGames();
    rig.engine->watchGames();
    QVERIFY(!rig.engine->isBoosting());
    game.reset();
    rig.engine->watchGames(); // no game: auto-start allowed again
    game = std::make_unique<FakeGameProcess>();
    QTRY_VERIFY_WITH_TIMEOUT((rig.engine->watchGames(), rig.engine->isBoosting()), 5000);
    rig.engine->stopBoost();
  }
};

QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
