// The boost on Linux without rights in the window: the privileged service
// (tidewell-engine, run here as a user of its own holding only the
// capabilities its systemd unit gives it) runs the packet path for ordinary
// users (nobody, and a second user) whose windows hold no rights at all:
//
//   the lab of e2elab.h: game ns 10.88.1.2 (the service, the windows and
//   the games) ── router (40 ms each way on the direct path) ── the game
//   server 203.0.113.10 (UDP echo :9000, TCP :9001), relays A and B
//   203.0.113.21/22, each host in a namespace of its own
//
// The server's replies name the address it saw, so the test knows whether a
// datagram went direct (the game's address) or through a relay (the relays'
// host). Only the boosting user's datagrams are ever taken; two users boost
// side by side; without the service the window says so and nothing is
// installed. Needs root to set up (namespaces, switching users); skips
// otherwise. The same executable also serves as the game (--game) and the
// server (--echo).
#include "e2elab.h"
#include "tests/support/netnsmain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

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
#include <utility>
#include <vector>

namespace {

using tw::e2e::ask;
using tw::e2e::endpoint;
using tw::e2e::nowMs;
using tw::e2e::sh;

using tw::e2e::kLabPc;
using tw::e2e::kLabRelayA;
using tw::e2e::kLabRelayB;
using tw::e2e::kLabSecret;
using tw::e2e::kLabServer;
constexpr int kNobody = 65534;
constexpr int kOtherUser = 64998;   // a second player, with no account entry
constexpr int kServiceUser = 64999; // what the package's system user is
// What the service's unit grants: CAP_NET_ADMIN and CAP_NET_RAW, nothing
// to look into the users' processes (their windows say which sockets are
// the game's).
const QString kServiceCaps = "0000000000003000";

// --- helper process modes ---------------------------------------------------------

// The game server: every UDP datagram on :9000 comes back followed by
// "|from <the address it came from>"; every TCP connection to :9001 gets
// "from <the address it came from>".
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
      const std::string reply = std::string("from ") + ::inet_ntoa(peer.sin_addr);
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
    const ssize_t n = ::recvfrom(s, buf, sizeof buf - 64, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0)
      continue;
    const std::string reply = std::string(buf, std::size_t(n)) + "|from " + ::inet_ntoa(from.sin_addr);
    ::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The game: one UDP socket for its whole life; "udp N" on stdin sends N
// requests one at a time, 5 ms apart, and prints
// "udp sent=N recv=M p50=<ms> from=<address the server saw last>"; "tcp"
// connects to the server and prints "tcp <what it answered>".
int runGame(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = endpoint("0.0.0.0", port);
  ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
  const sockaddr_in server = endpoint(kLabServer, 9000);
  std::printf("game ready\n");
  std::fflush(stdout);
  std::string cmd;
  std::uint32_t seq = 0;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "tcp") {
      const int t = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = endpoint(kLabServer, 9001);
      std::string got = "connect failed";
      if (::connect(t, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        got.clear();
        char buf[256];
        ssize_t n;
        while ((n = ::recv(t, buf, sizeof buf, 0)) > 0)
          got.append(buf, std::size_t(n));
      }
      ::close(t);
      std::printf("tcp %s\n", got.c_str());
      std::fflush(stdout);
      continue;
    }
    if (cmd.rfind("udp ", 0) != 0)
      continue;
    const int count = std::atoi(cmd.c_str() + 4);
    std::vector<double> rtts;
    std::string seen = "none";
    for (int i = 0; i < count; ++i) {
      const std::string out = "ping " + std::to_string(++seq) + " padding-to-look-like-a-game-packet";
      const double sent = nowMs();
      ::sendto(s, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      for (;;) {
        const double left = 400 - (nowMs() - sent);
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
          break;
        char in[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        const std::string reply(in, std::size_t(std::max<ssize_t>(n, 0)));
        // The reply must come from the server itself, whatever carried it.
        if (from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port &&
            reply.rfind(out + "|from ", 0) == 0) {
          rtts.push_back(nowMs() - sent);
          seen = reply.substr(out.size() + 6);
          break;
        }
      }
      ::usleep(5000);
    }
    std::sort(rtts.begin(), rtts.end());
    std::printf("udp sent=%d recv=%zu p50=%.2f from=%s\n", count, rtts.size(),
                rtts.empty() ? -1.0 : rtts[rtts.size() / 2], seen.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// The game uses these source ports; the lab makes them slow on the direct path.
tw::e2e::Lab g_lab("tvs", "40000:40001");
bool g_ready = false;
QString g_skip;

struct UdpStats {
  int sent = 0, recv = 0;
  double p50 = -1;
  QString from;
  // The server saw the datagrams come from the relays' host (which is its
  // own here), not from the game's address.
  bool relayed() const { return from.startsWith("203.0.113."); }
};

} // namespace

class TstE2eService : public QObject {
  Q_OBJECT
  QTemporaryDir m_scratch; // what the users run, and their home folders
  QString m_app, m_engine, m_game, m_socket;
  QProcess* m_service = nullptr;
  tw::e2e::LabProcesses m_procs{this};
  QList<QProcess*> m_perCase; // the windows and the games of the running case

  static QStringList as(int uid, const QStringList& command) {
    return QStringList{"setpriv", "--reuid=" + QString::number(uid), "--regid=" + QString::number(uid),
                       "--clear-groups"} +
           command;
  }
  QProcess* startGame(int uid, quint16 port) {
    QProcess* game =
        m_procs.spawn(QString(), as(uid, {m_game, "--game", QString::number(port)}), "game ready");
    m_perCase << game;
    return game;
  }
  static UdpStats udp(QProcess* game, int count) {
    const QByteArray line = ask(game, "udp " + QByteArray::number(count));
    UdpStats s;
    char from[64] = {};
    std::sscanf(line.constData(), "udp sent=%d recv=%d p50=%lf from=%63s", &s.sent, &s.recv, &s.p50, from);
    s.from = QString::fromLatin1(from);
    return s;
  }
  // Keeps asking until the game's datagrams go through a relay (or time runs out).
  static UdpStats waitRelayed(QProcess* game, const QString& home) {
    UdpStats boosted;
    QElapsedTimer t;
    t.start();
    while (!boosted.relayed() && t.elapsed() < 90000 && !appLog(home).contains("auto-boost failed"))
      boosted = udp(game, 5);
    return boosted;
  }
  static QByteArray rules() {
    QProcess save;
    save.start("sh", {"-c", "iptables-legacy-save 2>/dev/null || iptables-save"});
    save.waitForFinished(10000);
    return save.readAllStandardOutput();
  }
  // Rules that divert this user's traffic.
  static bool rulesFor(int uid) { return rules().contains("--uid-owner " + QByteArray::number(uid)); }
  QString makeHome(const QString& name, int uid) {
    const QString home = m_scratch.path() + "/" + name;
    QDir().mkpath(home + "/appdata/Tidewell");
    QDir().mkpath(home + "/run");
    QFile config(home + "/appdata/Tidewell/config.json");
    if (config.open(QIODevice::WriteOnly))
      config.write(QJsonDocument(QJsonObject{
                                     {"relays", QJsonArray{"A|lab|" + QString(kLabRelayA) + ":7000",
                                                           "B|lab|" + QString(kLabRelayB) + ":7000"}},
                                     {"secret", kLabSecret},
                                     {"auto_boost", true},
                                     {"tour_done", true},
                                     {"tcp_boost", true},
                                     {"games", QJsonObject{{"Fake Game", "fakegame.exe"}}},
                                 })
                       .toJson());
    config.close();
    sh("chown -R " + QString::number(uid) + ":" + QString::number(uid) + " " + home + " && chmod 700 " +
       home + " " + home + "/run");
    return home;
  }
  QProcessEnvironment sanitizerEnvironment() {
    QProcessEnvironment env;
    for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (qEnvironmentVariableIsSet(sanitizer))
        env.insert(sanitizer, readableByNobody(qEnvironmentVariable(sanitizer)));
    env.insert("PATH", qEnvironmentVariable("PATH"));
    return env;
  }
  // The window, as `uid`, in this namespace, with no session bus, reaching
  // the service at `socket`.
  QProcess* startApp(const QString& home, int uid, const QString& socket) {
    auto* app = new QProcess(this);
    QProcessEnvironment env = sanitizerEnvironment();
    env.insert("HOME", home);
    env.insert("APPDATA", home + "/appdata");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    env.insert("TIDEWELL_ENGINE_SOCKET", socket);
    app->setProcessEnvironment(env);
    app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command = as(uid, {m_app, "--tray"});
    app->start(command.first(), command.mid(1));
    app->waitForStarted(10000);
    m_perCase << app;
    return app;
  }
  // Sanitizer options (a sanitizer build's suite) with their suppression
  // files copied where the other users can read them, whatever the build
  // tree's permissions.
  QString readableByNobody(const QString& options) {
    QStringList parts = options.split(':');
    for (QString& part : parts) {
      if (!part.startsWith("suppressions="))
        continue;
      const QString from = part.mid(int(std::strlen("suppressions=")));
      const QString to = m_scratch.path() + "/sanitizer-" + QString::number(qHash(from)) + ".supp";
      if (!QFile::exists(to) && QFile::copy(from, to))
        QFile::setPermissions(to, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
      part = "suppressions=" + to;
    }
    return parts.join(':');
  }
  static QString appLog(const QString& home) {
    QFile f(home + "/appdata/Tidewell/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // A line of /proc/<pid>/status ("CapPrm", "Uid", ...), its value trimmed.
  static QString status(qint64 pid, const QByteArray& key) {
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    for (const QByteArray& line : f.readAll().split('\n'))
      if (line.startsWith(key + ":"))
        return QString::fromLatin1(line.mid(key.size() + 1).trimmed());
    return {};
  }
  // The process setpriv became (its only child once exec'd, or itself).
  static QString uidOf(qint64 pid) { return status(pid, "Uid").section('\t', 1, 1); }
  // Ends the program as "Sair" does: exit code 0 in time.
  static void quit(QProcess* app) {
    ::kill(pid_t(app->processId()), SIGTERM);
    QVERIFY2(app->waitForFinished(30000), "the program did not end after SIGTERM");
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app->exitCode(), 0);
  }
  // A window as `uid` whose boost runs through the service; its game's
  // datagrams are relayed.
  QProcess* boostingWindow(const QString& home, int uid, QProcess* game) {
    QProcess* app = startApp(home, uid, m_socket);
    (void)QTest::qWaitFor(
        [&] { return appLog(home).contains("boost started") || appLog(home).contains("auto-boost failed"); },
        30000);
    QTest::qWait(1600); // past the capture's 1.5 s for matches under way
    const UdpStats boosted = waitRelayed(game, home);
    if (!boosted.relayed())
      qWarning("e2e: not relayed; the window's log:\n%s", qPrintable(appLog(home)));
    return boosted.relayed() ? app : nullptr;
  }

private slots:
  void initTestCase() {
    if (!g_ready)
      QSKIP(qPrintable(g_skip));
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
      QSKIP("setpriv is not installed");
    // Copies the users can run, wherever the build tree is: the window, the
    // service, and this test as the game, in a file of the game's name.
    QVERIFY(m_scratch.isValid());
    QVERIFY(QFile::setPermissions(m_scratch.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadOther | QFile::ExeOther |
                                                        QFile::ReadGroup | QFile::ExeGroup));
    m_app = m_scratch.path() + "/app/tidewell";
    m_engine = m_scratch.path() + "/engine/tidewell-engine";
    m_game = m_scratch.path() + "/game/fakegame.exe";
    for (const auto& [from, to] : {std::pair{QStringLiteral(TIDEWELL_BIN), m_app},
                                   std::pair{QStringLiteral(TIDEWELL_ENGINE_BIN), m_engine},
                                   std::pair{QCoreApplication::applicationFilePath(), m_game}}) {
      QDir().mkpath(QFileInfo(to).path());
      QVERIFY(QFile::copy(from, to));
      QVERIFY(sh("chmod 755 " + QFileInfo(to).path() + " " + to) == 0);
    }

    // The service as its unit runs it: a user of its own, the unit's
    // capabilities ambient, a runtime folder of its own, no other variable.
    const QString run = m_scratch.path() + "/service-run", sock = m_scratch.path() + "/socket";
    QVERIFY(sh(QString("mkdir -p %1 %2 && chown %3:%3 %1 %2 && chmod 755 %1 %2")
                   .arg(run, sock)
                   .arg(kServiceUser)) == 0);
    m_socket = sock + "/engine.sock";
    QStringList env{"env", "-i", "RUNTIME_DIRECTORY=" + run};
    const QProcessEnvironment sanitizers = sanitizerEnvironment();
    for (const QString& key : sanitizers.keys())
      env << key + "=" + sanitizers.value(key);
    m_service = new QProcess(this);
    m_service->setProcessChannelMode(QProcess::ForwardedChannels);
    const QStringList command = QStringList{"setpriv",
                                            "--reuid=" + QString::number(kServiceUser),
                                            "--regid=" + QString::number(kServiceUser),
                                            "--clear-groups",
                                            "--inh-caps=+net_admin,+net_raw",
                                            "--ambient-caps=+net_admin,+net_raw"} +
                                env + QStringList{m_engine, "--listen", m_socket};
    m_service->start(command.first(), command.mid(1));
    QVERIFY(m_service->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_socket), 10000);

    const QString dir = QCoreApplication::applicationDirPath();
    m_procs.spawn(g_lab.router, {dir + "/nfdelay", "5", "40"}, "nfdelay");
    m_procs.spawn(g_lab.server, {QCoreApplication::applicationFilePath(), "--echo", kLabServer},
                  "echo ready");
    for (const char* relay : {kLabRelayA, kLabRelayB})
      QVERIFY(m_procs.startRelay(g_lab, relay)->state() == QProcess::Running);
  }

  // A failed case leaves no window or game behind for the next one.
  void cleanup() {
    for (QProcess* p : std::exchange(m_perCase, {})) {
      ::kill(pid_t(p->processId()), SIGCONT);
      m_procs.end(p);
    }
  }

  void cleanupTestCase() {
    m_procs.endAll();
    if (m_service) {
      ::kill(pid_t(m_service->processId()), SIGTERM);
      m_service->waitForFinished(10000);
    }
  }

  // nobody's window holds no rights; the service runs its boost: the
  // game's datagrams move to a relay and back, its TCP goes through the
  // tunnel, the rules match only nobody's sockets and go away when the
  // window quits, and the game is direct again.
  void aUserWithoutRightsBoostsThroughTheService() {
    QProcess* game = startGame(kNobody, 40000);
    const UdpStats direct = udp(game, 10);
    QCOMPARE(direct.from, QString(kLabPc));
    QVERIFY2(direct.p50 >= 75, "the direct path should be slow");

    const QString home = makeHome("first", kNobody);
    QProcess* app = boostingWindow(home, kNobody, game);
    QVERIFY(app);
    QCOMPARE(uidOf(app->processId()), QString::number(kNobody));
    QCOMPARE(status(app->processId(), "CapPrm"), QString("0000000000000000"));
    QCOMPARE(status(app->processId(), "CapEff"), QString("0000000000000000"));
    QCOMPARE(status(m_service->processId(), "CapEff"), kServiceCaps);
    QCOMPARE(uidOf(m_service->processId()), QString::number(kServiceUser));

    const UdpStats boosted = udp(game, 50);
    QVERIFY(boosted.relayed());
    QVERIFY(boosted.recv >= boosted.sent - 1);
    QVERIFY(boosted.p50 < direct.p50 / 2);
    QVERIFY(rulesFor(kNobody));
    QVERIFY(!rulesFor(0));
    const QByteArray tcp = ask(game, "tcp");
    QVERIFY2(tcp.startsWith("tcp from 203.0.113."), tcp.constData());

    quit(app);
    QTRY_VERIFY_WITH_TIMEOUT(!rulesFor(kNobody), 10000);
    const UdpStats after = udp(game, 10);
    QCOMPARE(after.from, QString(kLabPc));
    QVERIFY(after.recv >= 8);
    QVERIFY2(!appLog(home).contains("auto-boost failed"), qPrintable(appLog(home)));
  }

  // While nobody boosts, another user's program talking to the same server
  // is never taken: its datagrams go direct, and stopping nobody's window
  // (kill -STOP) costs it nothing; nobody's own game goes on through the
  // relay, since the packet path is not in the window.
  void anotherUsersTrafficIsNeverTaken() {
    QProcess* game = startGame(kNobody, 40000);
    QProcess* other = startGame(kOtherUser, 40001);
    QProcess* app = boostingWindow(makeHome("taken", kNobody), kNobody, game);
    QVERIFY(app);
    UdpStats theirs = udp(other, 20);
    QCOMPARE(theirs.from, QString(kLabPc));
    QVERIFY(theirs.recv >= 19);

    QCOMPARE(::kill(pid_t(app->processId()), SIGSTOP), 0);
    theirs = udp(other, 20);
    const UdpStats mine = udp(game, 20);
    QCOMPARE(::kill(pid_t(app->processId()), SIGCONT), 0);
    QCOMPARE(theirs.from, QString(kLabPc));
    QVERIFY(theirs.recv >= 19);
    QVERIFY(mine.relayed());
    QVERIFY(mine.recv >= 19);
    quit(app);
  }

  // Two users boost at once through the one service, each with rules of
  // their own; one quitting leaves the other's boost as it was.
  void twoUsersBoostSideBySide() {
    QProcess* game = startGame(kNobody, 40000);
    QProcess* other = startGame(kOtherUser, 40001);
    QProcess* first = boostingWindow(makeHome("side-a", kNobody), kNobody, game);
    QVERIFY(first);
    QProcess* second = boostingWindow(makeHome("side-b", kOtherUser), kOtherUser, other);
    QVERIFY(second);
    QVERIFY(rulesFor(kNobody) && rulesFor(kOtherUser));
    QVERIFY(udp(game, 10).relayed());

    quit(first);
    QTRY_VERIFY_WITH_TIMEOUT(!rulesFor(kNobody), 10000);
    QVERIFY(rulesFor(kOtherUser));
    const UdpStats still = udp(other, 20);
    QVERIFY(still.relayed());
    QVERIFY(still.recv >= 19);
    quit(second);
    QTRY_VERIFY_WITH_TIMEOUT(!rulesFor(kOtherUser), 10000);
  }

  // Without the service the window says what to do, and nothing is
  // installed.
  void withoutTheServiceTheBoostIsRefused() {
    QProcess* game = startGame(kNobody, 40000);
    const QString home = makeHome("no-service", kNobody);
    QProcess* app = startApp(home, kNobody, m_scratch.path() + "/no-such-socket");
    QTRY_VERIFY_WITH_TIMEOUT(appLog(home).contains("auto-boost failed: O serviço de boost do Tidewell"),
                             30000);
    QVERIFY(!rulesFor(kNobody));
    const UdpStats direct = udp(game, 10);
    QCOMPARE(direct.from, QString(kLabPc));
    QVERIFY(direct.recv >= 8);
    quit(app);
  }
};

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--echo") == 0)
    return runEcho(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--game") == 0)
    return runGame(uint16_t(std::atoi(argv[2])));

  const tw::test::NetnsMain netnsMain{"needs root (network namespaces, switching users)",
                                      "network namespaces or netfilter unavailable here",
                                      "cannot enter the game's network namespace",
                                      [] { return g_lab.create(); },
                                      [] { return g_lab.game; },
                                      [] { g_lab.destroy(); }};
  return tw::test::runInNetns<TstE2eService>(argc, argv, netnsMain, g_ready, g_skip);
}

#include "tst_e2e_service.moc"
