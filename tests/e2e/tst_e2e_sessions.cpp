// A game server's view of a boost, end to end on Linux in network
// namespaces (the lab of e2elab.h: the direct path to the server is slow,
// the relays are close).
//
// A real game server binds a player's session to the source address:port it
// first hears the player from, ignores that player's datagrams from any
// other address, and drops the session after some seconds without hearing
// the player. The boost must never make the server see the player's address
// change while a session lives: a new game is relayed from its first
// datagram, a game already playing when the boost starts stays direct, a
// stop lets a relayed game finish on its relay, a restarted exit relay takes
// the session back under the same address, and a server that falls silent
// is not taken for a broken relay.
//
// Needs root; skips otherwise. The same executable also serves as the game
// server (--session-server) and, through a link named like the game, as the
// game (--session-game).
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/engine/flow.h"

#include "e2elab.h"
#include "e2esupport.h"
#include "tests/support/netnsmain.h"
#include "tests/support/onthread.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tw;
using tw::test::onThreadOf;

namespace {

using tw::e2e::endpoint;
using tw::e2e::kLabPc;
using tw::e2e::kLabRelayA;
using tw::e2e::kLabRelayB;
using tw::e2e::kLabServer;
using tw::e2e::nowMs;

constexpr quint16 kServerPort = 9100;
// A session the server has not heard from for this long is dropped. Real
// servers wait several seconds; 5 s leaves a relay restarted after 2 s room
// for its start and the flow's re-open on a busy machine, so a session lost
// there would be the boost's fault, not the clock's.
constexpr int kSessionTimeoutSecs = 5;
// The game's source ports: all on the slow direct path.
constexpr quint16 kFirstGamePort = 41000;
const char* const kSlowPorts = "41000:41099";
constexpr int kPacketsPerSecond = 50;

std::string addressText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// --- helper process modes ---------------------------------------------------------

// The game server. Every datagram is "p=<player> s=<seq>". The first one of
// a player binds the player's session to its source address:port; the
// player's datagrams from any other address are ignored (and counted); a
// session not heard from for timeoutSecs is dropped, and the player's next
// datagram, from anywhere, starts a new one (counted as a rebind). Each
// accepted datagram is answered with the same text.
// stdin: "stats" prints "stats" and, per player, " <player>=<address:port>/
// <rebinds>/<ignored>/<accepted>"; "silent S" answers nothing for S seconds
// (the sessions still hear their players meanwhile).
int runSessionServer(const char* ip, quint16 port, int timeoutSecs) {
  struct Player {
    sockaddr_in bound{};
    double lastHeard = 0;
    int rebinds = 0, ignored = 0, accepted = 0;
  };
  std::map<std::string, Player> players;
  double silentUntil = 0;

  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = endpoint(ip, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("session server ready\n");
  std::fflush(stdout);
  std::string line;
  for (;;) {
    pollfd fds[2] = {{s, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0)
      continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0)
        return 0;
      line.append(buf, std::size_t(n));
      for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
        const std::string cmd = line.substr(0, nl);
        line.erase(0, nl + 1);
        if (cmd == "stats") {
          std::string out = "stats";
          for (const auto& [id, p] : players)
            out += " " + id + "=" + addressText(p.bound) + "/" + std::to_string(p.rebinds) + "/" +
                   std::to_string(p.ignored) + "/" + std::to_string(p.accepted);
          std::printf("%s\n", out.c_str());
        } else if (cmd.rfind("silent ", 0) == 0) {
          silentUntil = nowMs() + 1000 * std::atof(cmd.c_str() + 7);
          std::printf("silent ok\n");
        }
        std::fflush(stdout);
      }
    }
    if (!(fds[0].revents & POLLIN))
      continue;
    char in[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s, in, sizeof in - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0)
      continue;
    in[n] = 0;
    char id[32] = {};
    unsigned seq = 0;
    if (std::sscanf(in, "p=%31s s=%u", id, &seq) != 2)
      continue;
    const double now = nowMs();
    auto [it, fresh] = players.try_emplace(id);
    Player& p = it->second;
    if (fresh || now - p.lastHeard > 1000.0 * timeoutSecs) {
      if (!fresh)
        ++p.rebinds;
      p.bound = from;
    } else if (!sameEndpoint(from, p.bound)) {
      ++p.ignored;
      continue;
    }
    p.lastHeard = now;
    ++p.accepted;
    if (now >= silentUntil)
      ::sendto(s, in, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// The game: one UDP socket from source port `port` for its whole life, as
// a game keeps its socket, playing as `player`. stdin: "play S" sends
// kPacketsPerSecond datagrams a second for S seconds and then prints
// "play sent=N replies=M first=F maxgap=G resumed=R": the replies to this
// play's datagrams (each counted once), the time from the start to the
// first reply (ms, -1: none), the longest time without a reply (between two
// replies, or from the last one to the end of the sending), and when the
// replies resumed after that longest time (nowMs(); -1 when they did not).
int runSessionGame(quint16 port, const char* player) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = endpoint("0.0.0.0", port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::perror("bind");
    return 1;
  }
  const sockaddr_in server = endpoint(kLabServer, kServerPort);
  std::printf("game ready\n");
  std::fflush(stdout);
  unsigned seq = 0;
  char cmd[64];
  while (std::fgets(cmd, sizeof cmd, stdin)) {
    if (std::strncmp(cmd, "play ", 5) != 0)
      continue;
    const double start = nowMs(), until = start + 1000 * std::atof(cmd + 5);
    const unsigned firstSeq = seq + 1;
    std::vector<bool> answered;
    int sent = 0, replies = 0;
    double next = start, first = -1, last = start, maxGap = 0, resumed = -1;
    while (nowMs() < until + 300) { // the last replies may take a moment
      if (nowMs() >= next && nowMs() < until) {
        char out[64];
        const int len = std::snprintf(out, sizeof out, "p=%s s=%u", player, ++seq);
        ::sendto(s, out, std::size_t(len), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        answered.push_back(false);
        ++sent;
        next += 1000.0 / kPacketsPerSecond;
      }
      pollfd p{s, POLLIN, 0};
      const double wait = nowMs() < until ? next - nowMs() : until + 300 - nowMs();
      if (::poll(&p, 1, std::max(0, int(wait))) <= 0)
        continue;
      char in[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(s, in, sizeof in - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0 || !sameEndpoint(from, server))
        continue;
      in[n] = 0;
      char id[32] = {};
      unsigned got = 0;
      if (std::sscanf(in, "p=%31s s=%u", id, &got) != 2 || std::strcmp(id, player) != 0 || got < firstSeq ||
          got - firstSeq >= answered.size() || answered[got - firstSeq])
        continue;
      answered[got - firstSeq] = true;
      const double now = nowMs();
      if (first < 0)
        first = now - start;
      else if (now - last > maxGap) {
        maxGap = now - last;
        resumed = now;
      }
      last = now;
      ++replies;
    }
    if (first >= 0 && until - last > maxGap) {
      maxGap = until - last;
      resumed = -1;
    }
    std::printf("play sent=%d replies=%d first=%.1f maxgap=%.1f resumed=%.1f\n", sent, replies, first, maxGap,
                resumed);
    std::fflush(stdout);
  }
  return 0;
}

e2e::Lab g_lab("tws", kSlowPorts);
bool g_ready = false;
QString g_skip;

struct Play {
  int sent = 0, replies = 0;
  double first = -1, maxGap = -1, resumed = -1;
  bool ok = false; // a summary line came
};

struct Session {
  QString address; // ip:port the server bound the player to
  int rebinds = -1, ignored = -1, accepted = -1;
  QString ip() const { return address.section(':', 0, 0); }
};

} // namespace

class TstE2eSessions : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  e2e::LabProcesses m_procs{this};
  QProcess* m_server = nullptr;
  QString m_gameExe; // this program, under the game's executable name
  QList<QProcess*> m_games;

  // A game process playing as `player` from source port kFirstGamePort + n.
  QProcess* startGame(int n, const QString& player) {
    QProcess* game = m_procs.spawn(
        QString(), {m_gameExe, "--session-game", QString::number(kFirstGamePort + n), player}, "game ready");
    m_games << game;
    return game;
  }
  static Play readPlay(QProcess* game, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!game->canReadLine() && t.elapsed() < timeoutMs && game->state() == QProcess::Running) {
      QSignalSpy spy(game, &QProcess::readyReadStandardOutput);
      if (!game->canReadLine())
        spy.wait(int(std::max<qint64>(1, timeoutMs - t.elapsed())));
    }
    const QByteArray line = game->readLine().trimmed();
    Play p;
    p.ok = std::sscanf(line.constData(), "play sent=%d replies=%d first=%lf maxgap=%lf resumed=%lf", &p.sent,
                       &p.replies, &p.first, &p.maxGap, &p.resumed) == 5;
    if (!p.ok)
      qWarning("e2e-sessions: the game said '%s'", line.constData());
    return p;
  }
  // Plays for secs seconds, waiting in a real event loop (the engine's queued
  // work runs meanwhile).
  static Play play(QProcess* game, double secs) {
    game->write("play " + QByteArray::number(secs) + "\n");
    return readPlay(game, int(secs * 1000) + 20000);
  }
  QHash<QString, Session> sessions() {
    const QByteArray line = e2e::ask(m_server, "stats", 10000);
    QHash<QString, Session> out;
    for (const QByteArray& part : line.split(' ').mid(1)) {
      const QList<QByteArray> kv = part.split('=');
      const QList<QByteArray> f = kv.value(1).split('/');
      if (kv.size() != 2 || f.size() != 4)
        continue;
      out.insert(QString::fromLatin1(kv[0]),
                 Session{QString::fromLatin1(f[0]), f[1].toInt(), f[2].toInt(), f[3].toInt()});
    }
    return out;
  }
  Session session(const QString& player) { return sessions().value(player); }
  static QString describe(const Session& s) {
    return QStringLiteral("bound to %1, %2 rebinds, %3 ignored, %4 accepted")
        .arg(s.address)
        .arg(s.rebinds)
        .arg(s.ignored)
        .arg(s.accepted);
  }
  static bool isRelayAddress(const QString& ip) { return ip == kLabRelayA || ip == kLabRelayB; }

  // An engine boosting the lab's game through its relays.
  static std::unique_ptr<Engine> makeEngine(Model& model) {
    e2e::boostThroughTheLab(model);
    model.tcpBoost = false;
    auto engine = std::make_unique<Engine>(model, 1.0);
    engine->setFpsToolPath("/nonexistent/PresentMon");
    return engine;
  }
  // Starts the boost and waits for the engine's first measurement of the
  // relays (taken since the engine was made).
  static bool boostAndMeasure(Engine& engine) {
    QSignalSpy measured(&engine, &Engine::measured);
    QString error;
    if (!engine.startBoost(error)) {
      qWarning("e2e-sessions: the boost did not start: %s", qPrintable(error));
      return false;
    }
    return measured.wait(20000);
  }
  static QList<Flow*> flows(Engine& engine) {
    return engine.packetCapture() ? engine.packetCapture()->flows() : QList<Flow*>();
  }
  static QVariantMap statsOf(Flow* flow) {
    return onThreadOf(flow, [flow] { return flow->stats(); });
  }
  static QByteArray json(const QVariantMap& stats) {
    return QJsonDocument(QJsonObject::fromVariantMap(stats)).toJson(QJsonDocument::Compact);
  }
  // The exit relay of a relayed flow (as "host:port"), from its paths.
  static QString exitOf(Flow* flow) {
    const QList<Route> paths = onThreadOf(flow, [flow] { return flow->paths(); });
    return paths.isEmpty() || paths.first().isDirect() ? QStringLiteral("direct")
                                                       : paths.first().relays().last().toString();
  }
  // A new game joins the running boost and plays for 2 s: its relayed flow
  // (null if it has none), with the server's session checked to be on the
  // flow's exit relay.
  Flow* joinRelayed(Engine& engine, QProcess* game, const QString& player) {
    const Play warm = play(game, 2);
    if (!warm.ok || warm.replies == 0) {
      qWarning("e2e-sessions: %s got no reply", qPrintable(player));
      return nullptr;
    }
    const QList<Flow*> all = flows(engine);
    if (all.size() != 1) {
      qWarning("e2e-sessions: %lld flows", static_cast<long long>(all.size()));
      return nullptr;
    }
    Flow* flow = all.first();
    const QString exit = exitOf(flow);
    const Session s = session(player);
    if (!isRelayAddress(s.ip()) || exit != s.ip() + ":" + e2e::kLabRelayPort) {
      qWarning("e2e-sessions: %s is %s, the flow's exit %s; flow: %s", qPrintable(player),
               qPrintable(describe(s)), qPrintable(exit), json(statsOf(flow)).constData());
      return nullptr;
    }
    return flow;
  }

private slots:
  void initTestCase() {
    if (!g_ready)
      QSKIP(qPrintable(g_skip));
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", m_tmp.path().toUtf8());
    // The capture knows a game by its executable's file name.
    m_gameExe =
        e2e::namedCopy(QCoreApplication::applicationFilePath(), m_tmp.path() + "/games", "fakegame.exe");
    QVERIFY(!m_gameExe.isEmpty());
    m_procs.spawn(g_lab.router, {QCoreApplication::applicationDirPath() + "/nfdelay", "5", "40"}, "nfdelay");
    m_server = m_procs.spawn(g_lab.server,
                             {QCoreApplication::applicationFilePath(), "--session-server", kLabServer,
                              QString::number(kServerPort), QString::number(kSessionTimeoutSecs)},
                             "session server ready");
    QCOMPARE(m_server->state(), QProcess::Running);
  }

  void init() {
    // Every case starts with both relays up (one may have been restarted).
    for (const char* relay : {kLabRelayA, kLabRelayB})
      if (!m_procs.relayRunning(relay))
        QVERIFY(m_procs.startRelay(g_lab, relay)->state() == QProcess::Running);
  }

  void cleanup() {
    for (QProcess* game : std::as_const(m_games))
      m_procs.end(game);
    m_games.clear();
    // The case's engine is gone: it left no rule behind.
    QVERIFY(!e2e::packetPathRulesPresent());
  }

  void cleanupTestCase() { m_procs.endAll(); }

  // A game that joins a server while the boost is on is heard by the server
  // from a relay from its very first datagram: never from the PC.
  void aNewSessionIsRelayedFromItsFirstDatagram() {
    Model model;
    auto engine = makeEngine(model);
    QVERIFY(boostAndMeasure(*engine));
    QProcess* game = startGame(1, "c1");
    const Play p = play(game, 3);
    QVERIFY(p.ok);
    qInfo("e2e-sessions: a new session's first reply came %.1f ms after its first datagram; %d/%d answered",
          p.first, p.replies, p.sent);
    const Session s = session("c1");
    QVERIFY2(isRelayAddress(s.ip()), qPrintable(describe(s)));
    QCOMPARE(s.ignored, 0);
    QCOMPARE(s.rebinds, 0);
    QVERIFY(p.first >= 0);
    QVERIFY2(p.first < 1000, "the first datagrams were held too long"); // ~200 ms hold + the round trip
    QVERIFY(p.replies >= p.sent - 2);

    const QList<Flow*> all = flows(*engine);
    QCOMPARE(all.size(), 1);
    const QVariantMap stats = statsOf(all.first());
    qInfo("e2e-sessions: the flow's first datagrams were held %s ms",
          qPrintable(stats["held_ms"].toString()));
    QVERIFY2(stats["relayed"].toBool(), json(stats).constData());
    QVERIFY2(!stats["kept_direct"].toBool(), json(stats).constData());
    QCOMPARE(stats["exit"].toString(), s.ip() + ":" + e2e::kLabRelayPort);
    QVERIFY2(stats["answered"].toBool(), json(stats).constData());
    QVERIFY2(stats.contains("held_ms") && stats["held_ms"].toDouble() >= 0, json(stats).constData());
    QVERIFY2(!stats["exit_lost"].toBool(), json(stats).constData());
  }

  // The boost is switched on while a game plays: its session stays direct
  // for its life, and a second game joining later is relayed.
  void aSessionUnderWayWhenTheBoostStartsStaysDirect() {
    QProcess* game = startGame(2, "c2a");
    QVERIFY(play(game, 1).replies > 0);
    const Session before = session("c2a");
    QCOMPARE(before.ip(), QString(kLabPc));

    Model model;
    auto engine = makeEngine(model);
    {
      QSignalSpy measured(engine.get(), &Engine::measured);
      QVERIFY(measured.wait(20000)); // the engine knows the relays are better
    }
    game->write("play 8\n");
    QTest::qWait(1500); // mid-game
    QString error;
    QVERIFY2(engine->startBoost(error), qPrintable(error));
    {
      QSignalSpy measured(engine.get(), &Engine::measured);
      QVERIFY(measured.wait(20000));
      QVERIFY(measured.wait(20000)); // the route choices of two measurements
    }
    const Play p = readPlay(game, 30000);
    QVERIFY(p.ok);
    qInfo("e2e-sessions: boost started mid-game: %d/%d answered, longest gap %.0f ms", p.replies, p.sent,
          p.maxGap);
    Session s = session("c2a");
    QVERIFY2(s.address == before.address && s.ignored == 0 && s.rebinds == 0, qPrintable(describe(s)));
    QVERIFY(p.replies >= p.sent - 2);
    QList<Flow*> all = flows(*engine);
    QCOMPARE(all.size(), 1);
    Flow* kept = all.first();
    const QVariantMap stats = statsOf(kept);
    QVERIFY2(stats["kept_direct"].toBool(), json(stats).constData());
    QVERIFY2(!stats["relayed"].toBool(), json(stats).constData());
    QCOMPARE(stats["exit"].toString(), QStringLiteral("direct"));

    // A second game process (its own socket, its own player) joins while
    // the first one goes on playing.
    QProcess* second = startGame(3, "c2b");
    game->write("play 4\n");
    QTest::qWait(300);
    const Play joined = play(second, 3);
    const Play still = readPlay(game, 20000);
    QVERIFY(joined.ok && still.ok);
    qInfo("e2e-sessions: a second session joining later: first reply after %.1f ms, %d/%d answered; the "
          "first one meanwhile %d/%d",
          joined.first, joined.replies, joined.sent, still.replies, still.sent);
    const Session s2 = session("c2b");
    QVERIFY2(isRelayAddress(s2.ip()), qPrintable(describe(s2)));
    QCOMPARE(s2.ignored, 0);
    QCOMPARE(s2.rebinds, 0);
    s = session("c2a");
    QVERIFY2(s.address == before.address && s.ignored == 0 && s.rebinds == 0, qPrintable(describe(s)));
    QVERIFY(still.replies >= still.sent - 2);
    all = flows(*engine);
    QCOMPARE(all.size(), 2);
    QVERIFY(all.contains(kept));
    QVERIFY(statsOf(kept)["kept_direct"].toBool());
    all.removeAll(kept);
    const QVariantMap joinedStats = statsOf(all.first());
    QVERIFY2(joinedStats["relayed"].toBool() && !joinedStats["kept_direct"].toBool(),
             json(joinedStats).constData());
    QCOMPARE(joinedStats["exit"].toString(), s2.ip() + ":" + e2e::kLabRelayPort);
  }

  // The exit relay dies mid-game and comes back 2 s later at the same
  // address: the flow keeps its exit, opens to it again, and the server
  // hears the player from the same address:port as before.
  void aRestartedExitRelayTakesTheSessionBack() {
    Model model;
    auto engine = makeEngine(model);
    QVERIFY(boostAndMeasure(*engine));
    QProcess* game = startGame(4, "c3");
    Flow* flow = joinRelayed(*engine, game, "c3");
    QVERIFY(flow);
    const Session before = session("c3");
    const QString exit = exitOf(flow);

    game->write("play 7\n");
    QTest::qWait(1000);
    m_procs.killRelay(before.ip());
    const double killedAt = nowMs();
    // The flow notices its exit is gone; the relay stays down 2 s.
    const bool lost = QTest::qWaitFor([&] { return statsOf(flow)["exit_lost"].toBool(); }, 1900);
    const QVariantMap whileDown = statsOf(flow);
    QTest::qWait(int(std::max(0.0, 2000 - (nowMs() - killedAt))));
    m_procs.startRelay(g_lab, before.ip());
    const double backAt = nowMs();
    const Play p = readPlay(game, 30000);
    QVERIFY(p.ok);
    qInfo("e2e-sessions: exit relay %s down for %.0f ms; replies resumed %.0f ms after it was back (longest "
          "gap %.0f ms, %d/%d answered)",
          qPrintable(exit), backAt - killedAt, p.resumed < 0 ? -1.0 : p.resumed - backAt, p.maxGap, p.replies,
          p.sent);
    QVERIFY2(p.resumed > 0, "the replies did not resume");
    QVERIFY2(p.resumed - backAt < 3000, "the replies took too long to resume");
    const Session s = session("c3");
    QVERIFY2(s.address == before.address && s.ignored == 0 && s.rebinds == 0, qPrintable(describe(s)));
    QVERIFY2(lost, json(whileDown).constData());
    QCOMPARE(whileDown["exit"].toString(), exit);
    const QVariantMap after = statsOf(flow);
    QCOMPARE(after["exit"].toString(), exit);
    QVERIFY2(!after["exit_lost"].toBool(), json(after).constData());
  }

  // The user stops the boost mid-game: the relayed session goes on on its
  // relay until the game stops sending, then the boost ends and removes its
  // rules.
  void aStopMidGameLetsTheSessionFinishOnItsRelay() {
    Model model;
    auto engine = makeEngine(model);
    QVERIFY(boostAndMeasure(*engine));
    QProcess* game = startGame(5, "c4");
    QVERIFY(joinRelayed(*engine, game, "c4"));
    const Session before = session("c4");
    QSignalSpy drained(engine.get(), &Engine::drainFinished);

    game->write("play 7\n");
    QTest::qWait(1500);
    engine->stopBoost();
    QVERIFY(engine->isDraining());
    QTest::qWait(4500);
    QVERIFY2(engine->isDraining(), "the drain ended while the game was still sending");
    QVERIFY(drained.isEmpty());
    QVERIFY(e2e::packetPathRulesPresent());
    const Play p = readPlay(game, 20000);
    const double stoppedAt = nowMs() - 300; // the game's summary comes 300 ms after its last datagram
    QVERIFY(p.ok);
    qInfo("e2e-sessions: stopped mid-game: %d/%d answered, longest gap %.0f ms", p.replies, p.sent, p.maxGap);
    QCOMPARE(p.replies, p.sent);
    const Session s = session("c4");
    QVERIFY2(s.address == before.address && s.ignored == 0 && s.rebinds == 0, qPrintable(describe(s)));

    QVERIFY(drained.size() == 1 || drained.wait(60000));
    qInfo("e2e-sessions: the drain ended %.0f ms after the game's last datagram", nowMs() - stoppedAt);
    QVERIFY(!engine->isDraining());
    QVERIFY(!e2e::packetPathRulesPresent());
  }

  // The game server falls silent for 5 s (it still hears the player, so the
  // session lives) while the relays answer their pings: no relay is banned,
  // the route stays, and the replies come back when the server speaks again.
  void aSilentServerIsNotABrokenRelay() {
    Model model;
    auto engine = makeEngine(model);
    QVERIFY(boostAndMeasure(*engine));
    QProcess* game = startGame(6, "c5");
    Flow* flow = joinRelayed(*engine, game, "c5");
    QVERIFY(flow);
    const Session before = session("c5");
    const QString route = onThreadOf(flow, [flow] { return flow->matrix().current.toString(); });
    const QString exit = exitOf(flow);

    game->write("play 9\n");
    QTest::qWait(1000);
    QCOMPARE(e2e::ask(m_server, "silent 5", 10000), QByteArray("silent ok"));
    const double speaksAt = nowMs() + 5000;
    QTest::qWait(4800);
    const QVariantMap silent = statsOf(flow);
    const Play p = readPlay(game, 30000);
    QVERIFY(p.ok);
    qInfo("e2e-sessions: server silent 5 s: replies resumed %.0f ms after it spoke again (longest gap %.0f "
          "ms); late in the silence the flow said answered=%s",
          p.resumed < 0 ? -1.0 : p.resumed - speaksAt, p.maxGap,
          silent["answered"].toBool() ? "true" : "false");
    const auto bans = onThreadOf(flow, [flow] { return flow->matrix().bans; });
    QStringList banned;
    for (const auto& [relay, until] : bans)
      banned << relay.toString();
    QVERIFY2(banned.isEmpty(), qPrintable(banned.join(", ")));
    QCOMPARE(onThreadOf(flow, [flow] { return flow->matrix().current.toString(); }), route);
    QCOMPARE(exitOf(flow), exit);
    QCOMPARE(silent["exit"].toString(), exit);
    QVERIFY2(!silent["exit_lost"].toBool(), json(silent).constData());
    const Session s = session("c5");
    QVERIFY2(s.address == before.address && s.ignored == 0 && s.rebinds == 0, qPrintable(describe(s)));
    QVERIFY2(p.resumed > 0, "the replies did not resume");
    QVERIFY2(p.resumed - speaksAt < 2000, "the replies took too long to resume");
    QVERIFY(statsOf(flow)["answered"].toBool());
  }
};

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--session-server") == 0)
    return runSessionServer(argv[2], quint16(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc >= 4 && std::strcmp(argv[1], "--session-game") == 0)
    return runSessionGame(quint16(std::atoi(argv[2])), argv[3]);

  const tw::test::NetnsMain netnsMain{"needs root (network namespaces, netfilter)",
                                      "network namespaces or netfilter unavailable here",
                                      "cannot enter the game's network namespace",
                                      [] { return g_lab.create(); },
                                      [] { return g_lab.game; },
                                      [] { g_lab.destroy(); }};
  return tw::test::runInNetns<TstE2eSessions>(argc, argv, netnsMain, g_ready, g_skip);
}

#include "tst_e2e_sessions.moc"
