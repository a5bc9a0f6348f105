// A boost end to end on Linux, in network namespaces:
//
//   game ns  10.88.1.2 ── router ns ── inet ns  203.0.113.10  game server (UDP echo :9000, TCP :9001)
//   (this test, the engine,   (40 ms each way    203.0.113.21  relay A
//    fakegame.exe)             and 5 % loss to   203.0.113.22  relay B
//                              the server only)
//
// The direct path to the server is slow and lossy, the relays are close.
// Needs root; skips otherwise. The same executable also serves as the game
// (--game) and the server (--echo).
#include "tidewell/cloud/account.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/flow.h"
#include "tidewell/engine/protocol.h"
#include "tidewell/engine/sessions.h"
#include "tidewell/facade/backend.h"

#include "e2elab.h"
#include "e2esupport.h"
#include "tests/support/apiprocess.h"
#include "tests/support/netnsmain.h"
#include "tests/support/onthread.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace tw;
using tw::test::onThreadOf;

namespace {

using tw::e2e::ask;
using tw::e2e::boostThroughTheLab;
using tw::e2e::endpoint;
using tw::e2e::iptablesLegacy;
using tw::e2e::nowMs;
using tw::e2e::packetPathRulesPresent;
using tw::e2e::sh;

const char* kServer = "203.0.113.10";
const char* kRelayA = "203.0.113.21";
const char* kRelayB = "203.0.113.22";
// The relays also take per-user keys derived from this master key, which the
// API server hands out with its directory.
const char* kMasterKey = "5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f";
const QString kSecret = "e2e-secret";

// --- helper process modes ---------------------------------------------------------

// The game server: UDP echo on :9000; on TCP :9001 every connection gets
// "from <peer address> " followed by what it sent.
int runEcho(const char* ip) {
  std::thread tcp([ip] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = endpoint(ip, 9001);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 16);
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0)
        continue;
      char buf[512];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      std::string reply = std::string("from ") + ::inet_ntoa(peer.sin_addr) + " ";
      if (n > 0)
        reply.append(buf, size_t(n));
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = endpoint(ip, 9000);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::printf("echo ready\n");
  std::fflush(stdout);
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0)
      ::sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// N request/response pairs, one at a time, 5 ms apart, on socket s: prints
// "udp sent=N recv=M min= p50= p99=" (ms). send(text) sends a request;
// isReply(data, from, text) says whether a datagram answers it.
template <class Send, class IsReply>
void measurePairs(int s, int count, std::uint32_t& seq, Send send, IsReply isReply) {
  std::vector<double> rtts;
  for (int i = 0; i < count; ++i) {
    char out[64];
    ++seq;
    std::snprintf(out, sizeof out, "ping %u padding-to-look-like-a-game-packet", seq);
    const double sent = nowMs();
    send(std::string_view(out));
    for (;;) {
      const double left = 400 - (nowMs() - sent);
      pollfd p{s, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
        break;
      char in[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && isReply(QByteArrayView(in, n), from, std::string_view(out))) {
        rtts.push_back(nowMs() - sent);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) { return rtts.empty() ? -1.0 : rtts[size_t(q * double(rtts.size() - 1))]; };
  std::printf("udp sent=%d recv=%zu min=%.2f p50=%.2f p99=%.2f\n", count, rtts.size(), pct(0), pct(0.5),
              pct(0.99));
}

// The game: one UDP socket for its whole life (as a game keeps its socket),
// commands on stdin: "udp N" (N request/response pairs, one at a time),
// "relay-udp N" (the same pairs carried through relay A by this process
// itself, with no engine: the plain relay hop) and "tcp" (one connection to
// the server).
int runGame(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = endpoint("0.0.0.0", port);
  ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
  const sockaddr_in server = endpoint(kServer, 9000);
  std::printf("game ready\n");
  std::fflush(stdout);
  std::string cmd;
  std::uint32_t seq = 0;
  while (std::getline(std::cin, cmd)) {
    if (cmd.rfind("udp ", 0) == 0) {
      measurePairs(
          s, std::atoi(cmd.c_str() + 4), seq,
          [&](std::string_view out) {
            ::sendto(s, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
          },
          // The reply must come from the server itself, whatever carried it.
          [&](QByteArrayView in, const sockaddr_in& from, std::string_view out) {
            return from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port &&
                   in == QByteArrayView(out.data(), qsizetype(out.size()));
          });
    } else if (cmd.rfind("relay-udp ", 0) == 0) {
      const RelayCredential credential = credentialFromSecret(kSecret);
      const quint32 session = 0x7e570000u | port;
      const sockaddr_in relay = endpoint(kRelayA, 7000);
      const auto sendToRelay = [&](const QByteArray& d) {
        ::sendto(s, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr*>(&relay),
                 sizeof relay);
      };
      const auto request = protocol::OpenRequest::forRoute(QHostAddress(QString::fromLatin1(kServer)), 9000,
                                                           Route(Relay{kRelayA, 7000}));
      sendToRelay(protocol::buildOpen(credential, session, 1, request));
      std::uint32_t up = 0;
      measurePairs(
          s, std::atoi(cmd.c_str() + 10), seq,
          [&](std::string_view out) {
            sendToRelay(protocol::buildUp(credential, session, ++up,
                                          QByteArrayView(out.data(), qsizetype(out.size()))));
          },
          [&](QByteArrayView in, const sockaddr_in&, std::string_view out) {
            try {
              const Packet p = openDatagram(credential, in);
              return p.type == quint8(PacketType::DOWN) &&
                     payloadView(p) == QByteArrayView(out.data(), qsizetype(out.size()));
            } catch (const BadPacket&) {
              return false;
            }
          });
    } else if (cmd.rfind("stream ", 0) == 0) {
      // Plays for S seconds at 200 datagrams/s without waiting for replies,
      // as a game does: the replies, those more than 50 ms late (a game
      // counts them as lost), the longest time without one and the median
      // round trip.
      const double until = nowMs() + 1000 * std::atof(cmd.c_str() + 7);
      double next = nowMs(), lastReply = -1, maxGap = 0;
      int sent = 0, replies = 0, late = 0;
      std::vector<double> sentAt{0}, rtts;
      double fastest = 1e9;
      while (nowMs() < until + 300) { // the last replies may take a moment
        if (nowMs() >= next && nowMs() < until) {
          const std::string out = "stream " + std::to_string(++sent);
          sentAt.push_back(nowMs());
          ::sendto(s, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
          next += 5;
        }
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, std::max(0, int(next - nowMs()))) <= 0)
          continue;
        char in[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 7 && std::memcmp(in, "stream ", 7) == 0 && from.sin_addr.s_addr == server.sin_addr.s_addr) {
          const double now = nowMs();
          if (lastReply >= 0)
            maxGap = std::max(maxGap, now - lastReply);
          lastReply = now;
          ++replies;
          const auto number = std::size_t(std::atoi(std::string(in + 7, std::size_t(n - 7)).c_str()));
          if (number > 0 && number < sentAt.size()) {
            fastest = std::min(fastest, now - sentAt[number]);
            late += now - sentAt[number] > fastest + 50 ? 1 : 0;
            rtts.push_back(now - sentAt[number]);
          }
        }
      }
      std::sort(rtts.begin(), rtts.end());
      std::printf("stream sent=%d recv=%d maxgap=%.0f late=%d p50=%.2f\n", sent, replies, maxGap, late,
                  rtts.empty() ? -1.0 : rtts[rtts.size() / 2]);
    } else if (cmd == "tcp") {
      const int t = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = endpoint(kServer, 9001);
      std::string reply = "connect failed";
      if (::connect(t, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        ::send(t, "hello", 5, MSG_NOSIGNAL);
        char buf[256];
        std::string got;
        ssize_t n;
        while ((n = ::recv(t, buf, sizeof buf, 0)) > 0)
          got.append(buf, size_t(n));
        reply = got;
      }
      ::close(t);
      std::printf("tcp %s\n", reply.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}

// --- namespaces -----------------------------------------------------------------------

struct Topology {
  QString game, router, inet;
  bool up = false;

  bool create() {
    // Namespaces of an earlier run that was killed go first.
    sh("for ns in $(ip netns list | awk '{print $1}' | grep -E '^tw[gri][0-9]+$'); do "
       "[ -d /proc/${ns#tw?} ] || { ip netns pids $ns | xargs -r kill -9; ip netns del $ns; }; done "
       "2>/dev/null");
    const QString id = QString::number(::getpid());
    game = "twg" + id;
    router = "twr" + id;
    inet = "twi" + id;
    const QString vg = "vg" + id, vrg = "vrg" + id, vi = "vi" + id, vri = "vri" + id;
    const QStringList steps{
        "ip netns add " + game,
        "ip netns add " + router,
        "ip netns add " + inet,
        "ip link add " + vg + " type veth peer name " + vrg,
        "ip link set " + vg + " netns " + game,
        "ip link set " + vrg + " netns " + router,
        "ip link add " + vi + " type veth peer name " + vri,
        "ip link set " + vi + " netns " + inet,
        "ip link set " + vri + " netns " + router,
        "ip -n " + game + " link set lo up",
        "ip -n " + router + " link set lo up",
        "ip -n " + inet + " link set lo up",
        "ip -n " + game + " addr add 10.88.1.2/24 dev " + vg,
        "ip -n " + game + " link set " + vg + " up",
        "ip -n " + game + " route add default via 10.88.1.1",
        "ip -n " + router + " addr add 10.88.1.1/24 dev " + vrg,
        "ip -n " + router + " addr add 203.0.113.1/24 dev " + vri,
        "ip -n " + router + " link set " + vrg + " up",
        "ip -n " + router + " link set " + vri + " up",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + inet + " addr add 203.0.113.10/24 dev " + vi,
        "ip -n " + inet + " addr add 203.0.113.21/24 dev " + vi,
        "ip -n " + inet + " addr add 203.0.113.22/24 dev " + vi,
        "ip -n " + inet + " link set " + vi + " up",
        "ip -n " + inet + " route add default via 203.0.113.1",
        // The direct path to the server: slow both ways and lossy on the way
        // out, for the game (UDP from ports 40000/40001) and for ping. Port
        // 40002 keeps the plain path, as a reference.
        ipt(router) + " -t mangle -A FORWARD -s 10.88.1.2 -d 203.0.113.10 -p udp -m multiport --sports "
                      "40000,40001 -j NFQUEUE --queue-num 5",
        ipt(router) + " -t mangle -A FORWARD -s 203.0.113.10 -d 10.88.1.2 -p udp -m multiport --dports "
                      "40000,40001 -j NFQUEUE --queue-num 5",
        ipt(router) + " -t mangle -A FORWARD -s 10.88.1.2 -d 203.0.113.10 -p icmp -j NFQUEUE --queue-num 5",
        ipt(router) + " -t mangle -A FORWARD -s 203.0.113.10 -d 10.88.1.2 -p icmp -j NFQUEUE --queue-num 5",
        ipt(router) + " -A FORWARD -s 10.88.1.2 -d 203.0.113.10 -p udp -m multiport --sports 40000,40001 -m "
                      "statistic --mode random --probability 0.05 -j DROP",
    };
    up = true;
    for (const QString& s : steps)
      if (sh(s + " >/dev/null 2>&1") != 0) {
        qWarning("e2e: setup step failed: %s", qPrintable(s));
        return false;
      }
    return true;
  }
  static QString ipt(const QString& ns) {
    const QString legacy = iptablesLegacy();
    return "ip netns exec " + ns + " " + legacy;
  }
  void destroy() {
    if (!up)
      return;
    // This process and the shell below live in the game's namespace: only
    // the other two are emptied of processes (the test ends its own children).
    for (const QString& ns : {router, inet})
      sh("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9");
    for (const QString& ns : {game, router, inet})
      sh("ip netns del " + ns + " 2>/dev/null");
  }
};

Topology g_topology;
bool g_ready = false;
QString g_skip;

struct UdpStats {
  int sent = 0, recv = 0;
  double min = -1, p50 = -1, p99 = -1;
  double loss() const { return sent ? 1.0 - double(recv) / sent : 0; }
};

} // namespace

class TstE2eBoost : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QList<QProcess*> m_procs;
  QHash<QString, QProcess*> m_relays; // by address

  QProcess* spawn(const QString& ns, const QStringList& args, const QByteArray& readyLine) {
    auto* p = new QProcess(this);
    QStringList full = args;
    if (!ns.isEmpty())
      full = QStringList{"netns", "exec", ns} + args;
    p->start(ns.isEmpty() ? args.first() : "ip", ns.isEmpty() ? args.mid(1) : full);
    m_procs << p;
    p->waitForStarted(10000);
    if (!readyLine.isEmpty())
      (void)QTest::qWaitFor([&] { return p->canReadLine() || p->state() != QProcess::Running; }, 10000);
    if (!readyLine.isEmpty() && !p->readLine().startsWith(readyLine))
      qWarning("e2e: %s did not start", qPrintable(args.join(' ')));
    return p;
  }
  void end(QProcess* p) {
    p->kill();
    p->waitForFinished();
    m_procs.removeAll(p);
    delete p;
  }
  // The real program, configured to boost fakegame.exe through the two
  // relays by itself, in this namespace, with its data directory in appdata.
  QProcess* startApp(const QString& appdata) {
    QDir().mkpath(appdata + "/Tidewell");
    QFile config(appdata + "/Tidewell/config.json");
    if (!config.exists() && config.open(QIODevice::WriteOnly)) {
      config.write(QJsonDocument(QJsonObject{
                                     {"relays", QJsonArray{"A|lab|" + QString(kRelayA) + ":7000",
                                                           "B|lab|" + QString(kRelayB) + ":7000"}},
                                     {"secret", kSecret},
                                     {"auto_boost", true},
                                     {"tour_done", true},
                                     {"games", QJsonObject{{"Fake Game", "fakegame.exe"}}},
                                 })
                       .toJson());
      config.close();
    }
    auto* app = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app->start(QStringLiteral(TIDEWELL_BIN), {"--tray"});
    app->waitForStarted(10000);
    m_procs << app;
    return app;
  }
  static QString appLog(const QString& appdata) {
    QFile f(appdata + "/Tidewell/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Plays until the game's round trips show the relayed path.
  static bool playUntilRelayed(QProcess* game, int ms = 90000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      const UdpStats s = udp(game, 5);
      if (s.recv == s.sent && s.p50 >= 0 && s.p50 < 60)
        return true;
    }
    return false;
  }

  // A lab relay in the internet namespace (again, after it was killed).
  void startRelay(const QString& host, const QStringList& extra = {}) {
    m_relays[host] = spawn(g_topology.inet,
                           QStringList{QStringLiteral(TIDEWELL_RELAY_BIN), "--listen", host + ":7000",
                                       "--secret", kSecret, "--master-key", kMasterKey} +
                               extra,
                           "tidewell-relay: listening");
  }
  QProcess* startGame(const QString& name, quint16 port) {
    // This test's program under the game's file name: the capture names a
    // process by its executable.
    static const QTemporaryDir games;
    const QString exe = tw::e2e::namedCopy(QCoreApplication::applicationFilePath(), games.path(), name);
    if (exe.isEmpty())
      qWarning("e2e: no program file named %s", qPrintable(name));
    return spawn(QString(), {exe, "--game", QString::number(port)}, "game ready");
  }
  static UdpStats udp(QProcess* game, int count, const QByteArray& how = "udp") {
    const QByteArray line = ask(game, how + ' ' + QByteArray::number(count));
    UdpStats s;
    std::sscanf(line.constData(), "udp sent=%d recv=%d min=%lf p50=%lf p99=%lf", &s.sent, &s.recv, &s.min,
                &s.p50, &s.p99);
    return s;
  }
  // Round trips per measured phase: TW_E2E_PAIRS, 300 unless set.
  static int pairsPerPhase() {
    const int n = qEnvironmentVariableIntValue("TW_E2E_PAIRS");
    return n > 0 ? n : 300;
  }
  // A game joins its server a moment after the boost started: what it sent
  // at once would be a match under way, which stays direct.
  static void joinAfterTheStart() { QTest::qWait(PacketCapture::kUnderWayGraceMs + 100); }
  // The real program has started a boost (one more "boost started" line in
  // its log than `before`), and the game joins a moment later.
  static bool joinOnceTheAppBoosts(const QString& appdata, int before) {
    const bool started =
        QTest::qWaitFor([&] { return appLog(appdata).count("boost started") > before; }, 30000);
    joinAfterTheStart();
    return started;
  }
  // The game joins after the boost started and plays until its server's
  // flow is relayed: that flow, or null after a minute.
  static Flow* playUntilEngineRelays(Engine& engine, QProcess* game) {
    joinAfterTheStart();
    Flow* flow = nullptr;
    const bool relayed = QTest::qWaitFor(
        [&] {
          udp(game, 2);
          const QList<Flow*> flows = engine.packetCapture()->flows();
          return flows.size() == 1 && !(flow = flows.first())->isDirect();
        },
        60000);
    return relayed ? flow : nullptr;
  }
  // As playUntilEngineRelays, then until the flow sends over `paths` paths
  // (2 with multipath): that flow, or null.
  static Flow* playUntilPaths(Engine& engine, QProcess* game, int paths) {
    Flow* flow = playUntilEngineRelays(engine, game);
    const bool ready =
        flow && QTest::qWaitFor(
                    [&] {
                      udp(game, 2);
                      return onThreadOf(flow, [flow] { return flow->paths().size(); }) == paths;
                    },
                    30000);
    return ready ? flow : nullptr;
  }
  static void report(const char* what, const UdpStats& s) {
    qInfo("e2e: %s: %d/%d answered (loss %.1f %%), rtt min %.2f p50 %.2f p99 %.2f ms", what, s.recv, s.sent,
          100 * s.loss(), s.min, s.p50, s.p99);
  }

private slots:
  void initTestCase() {
    if (!g_ready)
      QSKIP(qPrintable(g_skip));
    qputenv("APPDATA", m_tmp.path().toUtf8());
    const QString dir = QCoreApplication::applicationDirPath();
    spawn(g_topology.router, {dir + "/nfdelay", "5", "40"}, "nfdelay");
    spawn(g_topology.inet, {QCoreApplication::applicationFilePath(), "--echo", kServer}, "echo ready");
    for (const char* relay : {kRelayA, kRelayB})
      startRelay(relay);
  }

  void cleanupTestCase() {
    for (QProcess* p : m_procs) {
      p->kill();
      p->waitForFinished();
    }
  }

  void gameTrafficMovesToTheRelaysAndBack() {
    QProcess* game = startGame("fakegame.exe", 40000);
    QProcess* other = startGame("otherapp.exe", 40001);
    QProcess* reference = startGame("reference.exe", 40002);
    const int pairs = pairsPerPhase();
    const UdpStats plain = udp(reference, pairs);
    report("plain path, for reference", plain);
    const UdpStats hop = udp(reference, pairs, "relay-udp");
    report("plain relay hop, for reference", hop);
    QVERIFY(hop.recv >= hop.sent - 1);
    const UdpStats direct = udp(game, 100);
    report("direct", direct);
    QVERIFY2(direct.p50 >= 75, "the direct path should be slow");

    Model model;
    boostThroughTheLab(model);
    model.tcpBoost = true;
    qint64 wallShift = 0;
    Engine engine(model, 1.0);
    engine.setWallClock([&] { return QDateTime::currentMSecsSinceEpoch() + wallShift; });
    engine.setFpsToolPath("/nonexistent/PresentMon");

    QString error;
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY2(engine.startBoost(error), qPrintable(error));
    Flow* flow = nullptr;
    QVERIFY(flow = playUntilEngineRelays(engine, game));
    qInfo("e2e: boost start to relayed route: %lld ms (route %s)",
          static_cast<long long>(sinceStart.elapsed()),
          qPrintable(onThreadOf(flow, [flow] { return flow->matrix().current.toString(); })));
    QCOMPARE(flow->targetHost(), QString(kServer));

    const UdpStats boosted = udp(game, pairs);
    report("boosted", boosted);
    qInfo("e2e: added by the relayed path over the plain one: min %.2f ms, p50 %.2f ms",
          boosted.min - plain.min, boosted.p50 - plain.p50);
    qInfo("e2e: added by the engine over a plain relay hop: min %.3f ms, p50 %.3f ms", boosted.min - hop.min,
          boosted.p50 - hop.p50);
    QVERIFY(boosted.recv >= boosted.sent - 1);
    QVERIFY(boosted.p50 < direct.p50 / 2);
    QVERIFY(onThreadOf(flow, [flow] { return flow->stats(); })["tx_bytes"].toULongLong() > 0);

    // Another program on the same machine keeps its own, direct path.
    const UdpStats bystander = udp(other, 20);
    QVERIFY(bystander.p50 >= 75);
    QCOMPARE(engine.packetCapture()->flows().size(), 1);

    // A game TCP connection goes through the tunnel: the server sees it come
    // from the relays' host, not from the game's address.
    const QByteArray tcp = ask(game, "tcp", 20000);
    qInfo("e2e: tcp through the tunnel: %s", tcp.constData());
    QVERIFY2(tcp.startsWith("tcp from 203.0.113.") && tcp.endsWith(" hello"), tcp.constData());

    wallShift = 31000; // a long enough boost leaves a session record
    QSignalSpy ended(&engine, &Engine::sessionEnded);
    QSignalSpy drained(&engine, &Engine::drainFinished);
    engine.stopBoost();
    QCOMPARE(ended.size(), 1);
    QCOMPARE(SessionHistory::load().size(), 1);
    // The match in progress keeps its relay until the game stops using it.
    QVERIFY(engine.isDraining());
    const UdpStats draining = udp(game, 20);
    report("switched off, the match goes on through the relay", draining);
    QVERIFY(draining.recv >= draining.sent - 1 && draining.p50 < 60);
    QVERIFY(drained.wait(PacketCapture::kDrainIdleMs + 10000));
    QVERIFY(!packetPathRulesPresent());

    const UdpStats after = udp(game, 20);
    report("after the boost", after);
    QVERIFY(after.p50 >= 75);
    for (QProcess* p : {game, other, reference})
      end(p);
  }

  // Signed in through the facade to tidewell-api (in the internet
  // namespace), the program takes the lab relays and a per-user relay key
  // from the directory, without any configured secret, and boosts with them.
  void boostWithTheDirectorysRelayKey() {
    const QString certs = m_tmp.path() + "/api";
    QDir().mkpath(certs);
    QVERIFY(tw::test::makeServerCertificate(certs, kRelayA));
    QFile directory(certs + "/directory.json");
    QVERIFY(directory.open(QIODevice::WriteOnly));
    directory.write(
        QJsonDocument(
            QJsonArray{
                QJsonObject{{"name", "A"}, {"region", "lab"}, {"host", kRelayA}, {"port", 7000}, {"id", 1}},
                QJsonObject{{"name", "B"}, {"region", "lab"}, {"host", kRelayB}, {"port", 7000}, {"id", 2}}})
            .toJson());
    directory.close();
    spawn(g_topology.inet,
          {QStringLiteral(TIDEWELL_API_BIN), "--listen", QString(kRelayA) + ":8443", "--cert",
           certs + "/server.pem", "--key", certs + "/server.key", "--db", certs + "/api.db", "--directory",
           certs + "/directory.json", "--master-key", kMasterKey, "--account",
           "e2e@tidewell.test:senha-e2e-123"},
          "listening on");
    QProcess* game = startGame("fakegame.exe", 40000);
    const UdpStats direct = udp(game, 50);
    QVERIFY2(direct.p50 >= 75, "the direct path should be slow");

    Model model;
    model.games = {{"Fake Game", "fakegame.exe"}};
    model.tcpBoost = false;
    Engine engine(model, 1.0);
    engine.setFpsToolPath("/nonexistent/PresentMon");
    Account account(QStringLiteral("https://%1:8443").arg(kRelayA));
    account.setPins({tw::test::certificatePin(certs + "/server.pem")});
    Backend backend(model, engine, &account, false);
    backend.login("e2e@tidewell.test", "senha-e2e-123");
    QTRY_VERIFY_WITH_TIMEOUT(backend.loggedIn() && !backend.authBusy(), 30000);
    QCOMPARE(backend.authError(), QString());
    QCOMPARE(model.relays.size(), 2);
    QVERIFY(model.secret.isEmpty());
    QVERIFY(engine.credential().uid() != 0); // the per-user key, not the shared secret

    backend.toggleBoost();
    QVERIFY(backend.boosting());
    Flow* flow = nullptr;
    QVERIFY(flow = playUntilEngineRelays(engine, game));
    const UdpStats boosted = udp(game, 100);
    report("boosted with the directory's relay key", boosted);
    QVERIFY(boosted.recv >= boosted.sent - 1);
    QVERIFY(boosted.p50 < direct.p50 / 2);
    backend.toggleBoost(); // the relayed match runs until the game leaves it
    QVERIFY(!backend.boosting());
    QTRY_VERIFY_WITH_TIMEOUT(!packetPathRulesPresent(), PacketCapture::kDrainIdleMs + 10000);
    end(game);
  }

  // A benchmark, not a test (bench/e2e_lossy.sh runs it with
  // TW_E2E_LOSSY_BENCH=1): 5 % random loss each way between the game's PC
  // and the relays; the game plays at 200 datagrams/s for 10 s per round.
  // Printed: datagrams whose reply never came, and those more than 50 ms
  // late, on one path and with multipath, with the relays asking for
  // missing UP numbers and without (--no-up-repair), interleaved.
  void lossyLinkBench() {
    if (!qEnvironmentVariableIsSet("TW_E2E_LOSSY_BENCH"))
      QSKIP("a benchmark: bench/e2e_lossy.sh runs it");
    for (const char* relay : {kRelayA, kRelayB})
      for (const QString& way :
           {QString("-s 10.88.1.2 -d ") + relay, QString("-s ") + relay + " -d 10.88.1.2"})
        QCOMPARE(sh(Topology::ipt(g_topology.router) + " -I FORWARD -p udp " + way +
                    " -m statistic --mode random --probability 0.05 -j DROP"),
                 0);
    QProcess* game = startGame("fakegame.exe", 40000);
    for (int round = 1; round <= 2; ++round) {
      for (const bool repair : {true, false}) {
        for (const char* relay : {kRelayA, kRelayB}) {
          QProcess* old = m_relays.value(relay);
          old->kill();
          old->waitForFinished();
          m_procs.removeAll(old);
          startRelay(relay, repair ? QStringList() : QStringList{"--no-up-repair"});
        }
        for (const bool multipath : {false, true}) {
          Model model;
          boostThroughTheLab(model);
          model.tcpBoost = false;
          model.multipath = multipath;
          Engine engine(model, 1.0);
          engine.setFpsToolPath("/nonexistent/PresentMon");
          QString error;
          QVERIFY2(engine.startBoost(error), qPrintable(error));
          QVERIFY(playUntilPaths(engine, game, multipath ? 2 : 1));
          const QByteArray line = ask(game, "stream 10", 30000);
          int sent = 0, recv = 0, late = 0;
          double maxGap = 0;
          std::sscanf(line.constData(), "stream sent=%d recv=%d maxgap=%lf late=%d", &sent, &recv, &maxGap,
                      &late);
          qInfo("e2e-lossy: round %d, %-9s %-12s: no reply %.2f %%, late %.2f %% of %d", round,
                multipath ? "multipath" : "one path", repair ? "UP repair" : "no UP repair",
                100.0 * (sent - recv) / std::max(1, sent), 100.0 * late / std::max(1, sent), sent);
          engine.stopBoostNow();
        }
      }
    }
    end(game);
  }

  // A benchmark, not a test (bench/e2e_protection.sh runs it with
  // TW_E2E_PROTECTION_BENCH=1): 5 % random loss each way on the game PC's
  // link, the game at 200 datagrams/s for 20 s per case. Cases:
  // no protection; the loss protection (repair groups of up to 4); the same
  // code with groups of 1, where every datagram's repair is a copy of it
  // (duplicates); and multipath without protection (a copy over another
  // relay). Printed per case: game-visible loss (no reply, or more than
  // 50 ms late), the median round trip of the replies, and the bytes that
  // crossed the PC's link against the unprotected case of the same round.
  void lossProtectionBench() {
    if (!qEnvironmentVariableIsSet("TW_E2E_PROTECTION_BENCH"))
      QSKIP("a benchmark: bench/e2e_protection.sh runs it");
    const QString ipt = Topology::ipt(g_topology.router);
    // The PC's own link is lossy: the direct path to the server too, or the
    // route choice would flee to it from the relays.
    for (const char* way : {"-s 10.88.1.2", "-d 10.88.1.2"})
      QCOMPARE(sh(ipt + " -I FORWARD " + way + " -m statistic --mode random --probability 0.05 -j DROP"), 0);
    // Counted ahead of the drops: what the PC sent, what the relays sent it.
    for (const char* way : {"-s 10.88.1.2", "-d 10.88.1.2"})
      QCOMPARE(sh(ipt + " -I FORWARD 1 -p udp " + way + " -m comment --comment twbench"), 0);
    const auto linkBytes = [&] {
      QProcess p;
      p.start("sh", {"-c", ipt + " -nvxL FORWARD | awk '/twbench/ {s += $2} END {print s + 0}'"});
      p.waitForFinished();
      return p.readAllStandardOutput().trimmed().toDouble();
    };
    enum class Mode { Off, Fec, Duplicates, Multipath };
    struct Case {
      const char* name;
      Mode mode;
    };
    QProcess* game = startGame("fakegame.exe", 40000);
    for (int round = 1; round <= 2; ++round) {
      double offBytes = 0;
      for (const Case& c : {Case{"no protection", Mode::Off}, Case{"loss protection", Mode::Fec},
                            Case{"duplicates", Mode::Duplicates}, Case{"multipath", Mode::Multipath}}) {
        Model model;
        boostThroughTheLab(model);
        model.tcpBoost = false;
        model.multipath = c.mode == Mode::Multipath;
        model.lossProtection = c.mode == Mode::Fec || c.mode == Mode::Duplicates;
        Engine engine(model, 1.0);
        engine.setFpsToolPath("/nonexistent/PresentMon");
        QString error;
        QVERIFY2(engine.startBoost(error), qPrintable(error));
        Flow* flow = playUntilPaths(engine, game, c.mode == Mode::Multipath ? 2 : 1);
        QVERIFY(flow);
        const int group = c.mode == Mode::Fec ? fec::kDefaultGroup : c.mode == Mode::Duplicates ? 1 : 0;
        if (c.mode == Mode::Duplicates)
          onThreadOf(flow, [flow] { flow->setLossProtection(1); });
        QVERIFY(QTest::qWaitFor(
            [&] {
              udp(game, 2);
              return onThreadOf(flow, [flow] { return flow->lossProtectionConfirmed(); }) == group;
            },
            10000));
        QCOMPARE(sh(ipt + " -Z FORWARD"), 0);
        const QByteArray line = ask(game, "stream 20", 60000);
        const double bytes = linkBytes();
        if (c.mode == Mode::Off)
          offBytes = bytes;
        int sent = 0, recv = 0, late = 0;
        double maxGap = 0, p50 = 0;
        std::sscanf(line.constData(), "stream sent=%d recv=%d maxgap=%lf late=%d p50=%lf", &sent, &recv,
                    &maxGap, &late, &p50);
        const QVariantMap stats = onThreadOf(flow, [flow] { return flow->stats(); });
        qInfo("e2e-protection: round %d, %-15s: game-visible loss %.2f %% (no reply %d, late %d of %d), "
              "p50 %.2f ms, PC link %.0f kB (x%.2f), rebuilt %llu, LOST asked %llu",
              round, c.name, 100.0 * (sent - recv + late) / std::max(1, sent), sent - recv, late, sent, p50,
              bytes / 1000, offBytes > 0 ? bytes / offBytes : 0.0, stats["fec_recovered"].toULongLong(),
              stats["retx_acked"].toULongLong());
        engine.stopBoostNow();
      }
    }
    end(game);
  }

  // A benchmark, not a test (bench/e2e_failover.sh runs it with
  // TW_E2E_FAILOVER_BENCH=1): the game plays at 200 datagrams/s and a relay
  // of its route is killed; printed: the longest time without a reply and
  // the datagrams lost. Cases: one path and its relay restarts (back 2 s
  // later); multipath and the entry of the second path dies; multipath and
  // the shared exit restarts. An exit is kept, never replaced, mid-match.
  void failoverBench() {
    if (!qEnvironmentVariableIsSet("TW_E2E_FAILOVER_BENCH"))
      QSKIP("a benchmark: bench/e2e_failover.sh runs it");
    QProcess* game = startGame("fakegame.exe", 40000);
    struct Case {
      const char* name;
      bool multipath, exitDies;
    };
    for (const Case& c : {Case{"one path, its relay restarts", false, true},
                          Case{"multipath, the second entry dies", true, false},
                          Case{"multipath, the shared exit restarts", true, true}}) {
      for (int round = 1; round <= 3; ++round) {
        Model model;
        boostThroughTheLab(model);
        model.tcpBoost = false;
        model.multipath = c.multipath;
        Engine engine(model, 1.0);
        engine.setFpsToolPath("/nonexistent/PresentMon");
        QString error;
        QVERIFY2(engine.startBoost(error), qPrintable(error));
        Flow* flow = nullptr;
        QVERIFY(flow = playUntilPaths(engine, game, c.multipath ? 2 : 1));
        const QList<Route> paths = onThreadOf(flow, [flow] { return flow->paths(); });
        const Relay victim = c.exitDies ? paths.first().relays().last() : paths.last().relays().first();

        game->write("stream 6\n");
        QTest::qWait(2500);
        m_relays.value(victim.host)->kill();
        if (c.exitDies) { // the exit is kept (the server knows the player by it): back 2 s later, as in a
                          // deploy
          QTest::qWait(2000);
          m_procs.removeAll(m_relays.value(victim.host));
          startRelay(victim.host);
        }
        QVERIFY(QTest::qWaitFor([&] { return game->canReadLine(); }, 15000));
        const QByteArray line = game->readLine().trimmed();
        int sent = 0, recv = 0;
        double maxGap = 0;
        int late = 0;
        std::sscanf(line.constData(), "stream sent=%d recv=%d maxgap=%lf late=%d", &sent, &recv, &maxGap,
                    &late);
        qInfo("e2e-failover: %-32s round %d: killed %s; longest gap %.0f ms, lost %d of %d", c.name, round,
              qPrintable(victim.toString()), maxGap, sent - recv, sent);
        engine.stopBoostNow();
        if (!c.exitDies) {
          m_procs.removeAll(m_relays.value(victim.host));
          startRelay(victim.host);
        }
        QTest::qWait(500);
      }
    }
    end(game);
  }

  // A benchmark, not a test (bench/e2e_stall.sh runs it with
  // TW_E2E_STALL_BENCH=1): the boosted game's round trips and the relay round
  // trip the engine's prober reports, with the engine's thread free and with
  // it busy 30 ms of every 50 ms, as a window rendering in software holds it.
  void boostUnderAStalledUiThread() {
    if (!qEnvironmentVariableIsSet("TW_E2E_STALL_BENCH"))
      QSKIP("a benchmark: bench/e2e_stall.sh runs it");
    const int pairs = pairsPerPhase();
    // The relays some 10 ms away, as over the internet, so that a delay on
    // the engine's side would show in the figures.
    spawn(g_topology.router, {QCoreApplication::applicationDirPath() + "/nfdelay", "6", "5"}, "nfdelay");
    // A program that is not boosted reaches the server over the same delay
    // line: what the machine itself adds under the stall, engine or not.
    QStringList delayed;
    for (const char* relay : {kRelayA, kRelayB})
      delayed << QString("-s 10.88.1.2 -d ") + relay << QString("-s ") + relay + " -d 10.88.1.2";
    delayed << QString("-s 10.88.1.2 -d ") + kServer + " --sport 40002"
            << QString("-s ") + kServer + " -d 10.88.1.2 --dport 40002";
    for (const QString& way : delayed)
      QCOMPARE(sh(Topology::ipt(g_topology.router) + " -t mangle -I FORWARD -p udp " + way +
                  " -j NFQUEUE --queue-num 6"),
               0);
    QProcess* reference = startGame("reference.exe", 40002);
    QProcess* game = startGame("fakegame.exe", 40000);
    Model model;
    boostThroughTheLab(model);
    model.tcpBoost = false;
    Engine engine(model, 1.0);
    engine.setFpsToolPath("/nonexistent/PresentMon");
    QString error;
    QVERIFY2(engine.startBoost(error), qPrintable(error));
    Flow* flow = nullptr;
    QVERIFY(flow = playUntilEngineRelays(engine, game));

    QTimer stall;
    stall.setInterval(50);
    connect(&stall, &QTimer::timeout, [] {
      QElapsedTimer busy;
      busy.start();
      while (busy.elapsed() < 30) {
      }
    });
    auto reportedRelayMs = [&] {
      const Route route = onThreadOf(flow, [flow] { return flow->matrix().current; });
      const Relay entry = route.isDirect() ? Relay{} : route.relays().first();
      const auto it = engine.matrix().clientLinks.find(entry);
      return it == engine.matrix().clientLinks.end() ? -1.0 : it->second.rtt;
    };
    for (int round = 1; round <= 3; ++round) {
      for (const bool stalled : {false, true}) {
        if (stalled)
          stall.start();
        else
          stall.stop();
        QTest::qWait(3500); // a few probe cycles under these conditions
        const UdpStats s = udp(game, pairs);
        const UdpStats r = udp(reference, pairs);
        qInfo("e2e-stall: %-7s round %d: game %d/%d, rtt p50 %.2f p99 %.2f ms; not boosted p50 %.2f p99 "
              "%.2f ms; prober's relay rtt %.3f ms",
              stalled ? "stalled" : "free", round, s.recv, s.sent, s.p50, s.p99, r.p50, r.p99,
              reportedRelayMs());
      }
    }
    stall.stop();
    engine.stopBoostNow();
    end(game);
    end(reference);
  }

  // The program itself, as a user runs it: quitting mid-boost (SIGTERM, the
  // same path as "Sair") ends the process with the game's traffic still
  // flowing through it and removes every rule; a killed program leaves its
  // rules, the game keeps its direct path meanwhile, and the next start
  // removes them.
  void theProgramQuitsMidBoostAndCleansUpAfterACrash() {
    const QString appdata = m_tmp.path() + "/app";
    QProcess* game = startGame("fakegame.exe", 40000);
    QProcess* app = startApp(appdata);
    QVERIFY2(joinOnceTheAppBoosts(appdata, 0), qPrintable(appLog(appdata)));
    QVERIFY2(playUntilRelayed(game), qPrintable(appLog(appdata)));

    game->write("udp 100\n"); // still playing when the quit comes
    QTest::qWait(300);
    ::kill(pid_t(app->processId()), SIGTERM);
    const bool ended = app->waitForFinished(30000); // a hang detector
    QVERIFY2(ended, "the program did not end after SIGTERM during a boost");
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app->exitCode(), 0);
    QVERIFY(!packetPathRulesPresent());
    (void)ask(game, ""); // the udp 100 summary
    const UdpStats after = udp(game, 20);
    QVERIFY2(after.recv >= 15, "the game lost its direct path after the program quit");

    // Killed mid-boost: the rules stay, the queue's bypass lets the game on.
    const int boostsBefore = int(appLog(appdata).count("boost started"));
    app = startApp(appdata);
    QVERIFY2(joinOnceTheAppBoosts(appdata, boostsBefore), qPrintable(appLog(appdata)));
    QVERIFY2(playUntilRelayed(game), qPrintable(appLog(appdata)));
    app->kill();
    app->waitForFinished();
    QVERIFY(packetPathRulesPresent());
    const UdpStats orphaned = udp(game, 20);
    QVERIFY2(orphaned.recv >= 15, "the game lost its traffic after the program was killed");

    // The next start removes them, even with no game to boost.
    end(game);
    app = startApp(appdata);
    QTRY_VERIFY_WITH_TIMEOUT(!packetPathRulesPresent(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(appLog(appdata).contains("packet diversion rules an earlier run left behind"),
                             10000);
    ::kill(pid_t(app->processId()), SIGTERM);
    QVERIFY(app->waitForFinished(30000));
    QCOMPARE(app->exitCode(), 0);
  }
};

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--echo") == 0)
    return runEcho(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--game") == 0)
    return runGame(uint16_t(std::atoi(argv[2])));

  const tw::test::NetnsMain netnsMain{"needs root (network namespaces, netfilter)",
                                      "network namespaces or netfilter unavailable here",
                                      "cannot enter the game's network namespace",
                                      [] { return g_topology.create(); },
                                      [] { return g_topology.game; },
                                      [] { g_topology.destroy(); }};
  return tw::test::runInNetns<TstE2eBoost>(argc, argv, netnsMain, g_ready, g_skip);
}

#include "tst_e2e_boost.moc"
