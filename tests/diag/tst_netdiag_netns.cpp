// The diagnostics' tools and scan against a real network, in namespaces:
//
//   client ns  10.77.1.2     ── router ns ──  server ns  198.51.100.10  (internet target, TCP :7001)
//              fd77:1::2        10.77.1.1                198.51.100.20  (a relay server)
//   (this test and the          198.51.100.1             fd77:2::10
//    tools it runs)             fd77:1::1, fd77:2::1
//
// The router delays packets with the nfdelay tool (20 ms each time a packet
// is queued) and drops them with iptables' statistic match, per test.
// Needs root; skips otherwise. The same executable serves as the TCP
// listener (--listen <port>).
#include "tidewell/diag/netdiag.h"
#include "tidewell/os/command.h"
#include "tidewell/os/pingtool.h"

#include "tests/support/netnsmain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace tw::diag;

namespace {

// Checks the diagnostics' ping, TCP ping, trace tools and full scan against a routed
// three-namespace network, one row of data per case. main either runs as the TCP listener or hands
// Topology's create, client-name and destroy callbacks to runInNetns, which runs the test class.
// initTestCase starts nfdelay in the router and this executable's listener in the server, and
// cleanupTestCase kills both. Each test adds its rules to the twdelay or twdrop chain through
// rule(), and cleanup() empties both chains after every test so one case's delay or loss never
// reaches the next.
const QString kRouter = "10.77.1.1";
const QString kServer = "198.51.100.10";
const QString kRelay = "198.51.100.20";
const QString kServer6 = "fd77:2::10";
const QString kUnused = "198.51.100.99";

// Accepts every TCP connection on the port (IPv4 and IPv6) and closes it.
int runListener(int port) {
  // A single IPv6 socket with IPV6_V6ONLY cleared also takes IPv4 connections as mapped addresses,
  // so kServer and kServer6 both reach this one listener on the same port.
  const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int zero = 0, one = 1;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_any;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0)
    return 1;
  // spawnIn waits for this exact first line as its ready signal; the flush matters because stdout
  // is a pipe here and would otherwise stay buffered.
  std::printf("listening\n");
  std::fflush(stdout);
  // Never returns: the listener ends only when it is killed.
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c >= 0)
      ::close(c);
  }
}

// Returns std::system's raw wait status; callers only compare it with 0.
int sh(const QString& command) {
  return std::system(command.toLocal8Bit().constData());
}

// Names carry this process's pid so concurrent runs get separate namespaces and links; up tells
// destroy whether there is anything to remove.
struct Topology {
  QString client, router, server, toClient, toServer;
  bool up = false;

  // Prefers iptables-legacy when it is installed; -w waits for the xtables lock instead of failing
  // while another iptables call holds it.
  static QString ipt(const QString& ns) {
    const char* legacy = ::access("/usr/sbin/iptables-legacy", X_OK) == 0 ? "iptables-legacy" : "iptables";
    return "ip netns exec " + ns + " " + legacy + " -w";
  }
  bool create() {
    // Namespaces of an earlier run that was killed go first.
    sh("for ns in $(ip netns list | awk '{print $1}' | grep -E '^twd[crs][0-9]+$'); do "
       "[ -d /proc/${ns#twd?} ] || { ip netns pids $ns | xargs -r kill -9; ip netns del $ns; }; done "
       "2>/dev/null");
    // For pid 4242 the namespaces are twdc4242, twdr4242 and twds4242; the stale-run sweep above
    // strips "twd" and one letter to get 4242 back and checks /proc/4242.
    const QString id = QString::number(::getpid());
    client = "twdc" + id;
    router = "twdr" + id;
    server = "twds" + id;
    const QString vc = "tdc" + id, vs = "tds" + id;
    toClient = "tdrc" + id;
    toServer = "tdrs" + id;
    // Order matters: namespaces exist before veth ends move into them, links come up before
    // default routes via their peers, and nodad makes the IPv6 addresses usable at once without
    // duplicate address detection. twdrop hangs off both FORWARD (forwarded traffic) and OUTPUT
    // (the router's own ICMP, such as time-exceeded).
    const QStringList steps{
        "ip netns add " + client,
        "ip netns add " + router,
        "ip netns add " + server,
        "ip link add " + vc + " type veth peer name " + toClient,
        "ip link set " + vc + " netns " + client,
        "ip link set " + toClient + " netns " + router,
        "ip link add " + vs + " type veth peer name " + toServer,
        "ip link set " + vs + " netns " + server,
        "ip link set " + toServer + " netns " + router,
        "ip -n " + client + " link set lo up",
        "ip -n " + router + " link set lo up",
        "ip -n " + server + " link set lo up",
        "ip -n " + client + " addr add 10.77.1.2/24 dev " + vc,
        "ip -n " + client + " addr add fd77:1::2/64 dev " + vc + " nodad",
        "ip -n " + client + " link set " + vc + " up",
        "ip -n " + client + " route add default via " + kRouter,
        "ip -n " + client + " -6 route add default via fd77:1::1",
        "ip -n " + router + " addr add " + kRouter + "/24 dev " + toClient,
        "ip -n " + router + " addr add fd77:1::1/64 dev " + toClient + " nodad",
        "ip -n " + router + " addr add 198.51.100.1/24 dev " + toServer,
        "ip -n " + router + " addr add fd77:2::1/64 dev " + toServer + " nodad",
        "ip -n " + router + " link set " + toClient + " up",
        "ip -n " + router + " link set " + toServer + " up",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + router + " sysctl -qw net.ipv6.conf.all.forwarding=1",
        // Traces run back to back: no ICMP error may be held back by the
        // kernel's rate limit.
        "ip netns exec " + router + " sysctl -qw net.ipv4.icmp_ratelimit=0",
        "ip netns exec " + router + " sysctl -qw net.ipv6.icmp.ratelimit=0",
        "ip netns exec " + server + " sysctl -qw net.ipv4.icmp_ratelimit=0",
        "ip netns exec " + server + " sysctl -qw net.ipv6.icmp.ratelimit=0",
        "ip -n " + server + " addr add " + kServer + "/24 dev " + vs,
        "ip -n " + server + " addr add " + kRelay + "/24 dev " + vs,
        "ip -n " + server + " addr add " + kServer6 + "/64 dev " + vs + " nodad",
        "ip -n " + server + " link set " + vs + " up",
        "ip -n " + server + " route add default via 198.51.100.1",
        "ip -n " + server + " -6 route add default via fd77:2::1",
        // Per-test rules go into these two chains, emptied after each test.
        ipt(router) + " -t mangle -N twdelay",
        ipt(router) + " -t mangle -A PREROUTING -j twdelay",
        ipt(router) + " -N twdrop",
        ipt(router) + " -A FORWARD -j twdrop",
        ipt(router) + " -A OUTPUT -j twdrop",
        // A port the router filters: connects to it are never answered.
        ipt(router) + " -A FORWARD -p tcp --dport 7003 -j DROP",
    };
    // Set before any step runs, so a setup that fails halfway is still torn down by destroy.
    up = true;
    // Stops at the first failing step and reports which one; the rest are not tried.
    for (const QString& s : steps)
      if (sh(s + " >/dev/null 2>&1") != 0) {
        qWarning("netdiag: setup step failed: %s", qPrintable(s));
        return false;
      }
    return true;
  }
  void destroy() {
    if (!up)
      return;
    // This process lives in the client's namespace and ends its own children.
    for (const QString& ns : {router, server})
      sh("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9");
    // Deleting a namespace also removes the veth ends inside it, and with them their peers.
    for (const QString& ns : {client, router, server})
      sh("ip netns del " + ns + " 2>/dev/null");
  }
};

// Shared between main's callbacks and the test class: g_topology holds the names, g_ready and
// g_skip decide whether tests run or are skipped.
Topology g_topology;
bool g_ready = false;
QString g_skip;

// Asks the shell for the program with a 5 s limit; it counts as installed only when command -v
// succeeds.
bool installed(const char* program) {
  return tw::os::runQuietly({"sh", "-c", std::string("command -v ") + program}, 5000).succeeded();
}

} // namespace

// Every process started by spawnIn stays in m_procs until cleanupTestCase kills it.
class TstNetdiagNetns : public QObject {
  Q_OBJECT
  QList<QProcess*> m_procs;

  // Waits up to 10 s for the process to start, then up to 10 s more for a line or for the process
  // to exit; a wrong or missing first line only warns, and the process is returned either way.
  QProcess* spawnIn(const QString& ns, const QStringList& args, const QByteArray& readyLine) {
    auto* p = new QProcess(this);
    p->start("ip", QStringList{"netns", "exec", ns} + args);
    m_procs << p;
    p->waitForStarted(10000);
    (void)QTest::qWaitFor([&] { return p->canReadLine() || p->state() != QProcess::Running; }, 10000);
    if (!p->readLine().startsWith(readyLine))
      qWarning("netdiag: %s did not start", qPrintable(args.join(' ')));
    return p;
  }
  // One rule for the router: "delay ..." (mangle, into the delay line) or
  // "drop ..." (filter) followed by the match.
  static void rule(const QString& chain, const QString& match) {
    // Queue number 7 matches the first argument passed to nfdelay in initTestCase. On failure
    // QCOMPARE returns from rule only, marking the test failed while the caller goes on.
    const QString table = chain == "twdelay" ? " -t mangle" : "";
    const QString target = chain == "twdelay" ? " -j NFQUEUE --queue-num 7" : " -j DROP";
    QCOMPARE(sh(Topology::ipt(g_topology.router) + table + " -A " + chain + " " + match + target), 0);
  }
  // Keeps the findings' order, so first() is the scan's leading finding.
  static QStringList labelsOf(const QVariantMap& scan) {
    QStringList titles;
    for (const QVariant& f : scan["analysis"].toMap()["findings"].toList())
      titles << f.toMap()["title"].toString();
    return titles;
  }

private slots:
  // A skip here skips every test in the class.
  void initTestCase() {
    if (!g_ready)
      QSKIP(qPrintable(g_skip));
    spawnIn(g_topology.router, {QStringLiteral(NFDELAY_BIN), "7", "20"}, "nfdelay");
    spawnIn(g_topology.server, {QCoreApplication::applicationFilePath(), "--listen", "7001"}, "listening");
  }
  void cleanup() {
    if (!g_ready)
      return;
    // Only the per-test chains are flushed; the hooks into them and the fixed port 7003 DROP rule
    // stay.
    sh(Topology::ipt(g_topology.router) + " -t mangle -F twdelay");
    sh(Topology::ipt(g_topology.router) + " -F twdrop");
  }
  void cleanupTestCase() {
    for (QProcess* p : m_procs) {
      p->kill();
      p->waitForFinished();
    }
  }

  void pingAnswers_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("answers");
    QTest::newRow("router") << kRouter << true;
    QTest::newRow("server") << kServer << true;
    QTest::newRow("server over ipv6") << kServer6 << true;
    QTest::newRow("nobody there") << kUnused << false;
  }
  void pingAnswers() {
    QFETCH(QString, host);
    QFETCH(bool, answers);
    // With no replies, loss must be exactly 100 and avg null rather than zero.
    const QVariantMap s = ping(host, 4, 1);
    QCOMPARE(s["sent"].toInt(), 4);
    QCOMPARE(s["recv"].toInt(), answers ? 4 : 0);
    QCOMPARE(s["loss"].toDouble(), answers ? 0.0 : 100.0);
    QCOMPARE(s["avg"].isNull(), !answers);
  }

  // 20 ms added each way past the router: every reply takes at least 40 ms,
  // a TCP connect (one round trip) too; the router itself stays near.
  void delayShows() {
    // The first rule queues requests as they enter from the client, the second queues replies as
    // they enter from the server, so each round trip pays 20 ms twice, 40 ms in all.
    rule("twdelay", "-i " + g_topology.toClient + " -d " + kServer);
    rule("twdelay", "-i " + g_topology.toServer + " -s " + kServer);
    const QVariantMap s = ping(kServer, 5, 2);
    QCOMPARE(s["recv"].toInt(), 5);
    QVERIFY2(s["min"].toDouble() >= 40, qPrintable(QString::number(s["min"].toDouble())));
    QVERIFY(s["avg"].toDouble() >= 40);
    const QVariantMap tcp = tcpPing(kServer, 7001, 3);
    QCOMPARE(tcp["recv"].toInt(), 3);
    QVERIFY2(tcp["min"].toDouble() >= 40, qPrintable(QString::number(tcp["min"].toDouble())));
    // Pings to the router match neither rule, since both are tied to kServer.
    QVERIFY(ping(kRouter, 3, 1)["max"].toDouble() < 40);
  }

  // Half the echo requests dropped past the router: some of 20 come back.
  void lossShows() {
    // Only echo requests are dropped, in FORWARD; the replies to those that get through are
    // untouched.
    rule("twdrop", "-d " + kServer +
                       " -p icmp --icmp-type echo-request -m statistic --mode random "
                       "--probability 0.5");
    const QVariantMap s = ping(kServer, 20, 1);
    QCOMPARE(s["sent"].toInt(), 20);
    const double loss = s["loss"].toDouble();
    // With p = 0.5 over 20 requests, all passing or all dropped has odds 2 × 0.5^20, about 2 in a
    // million.
    QVERIFY2(loss > 0 && loss < 100, qPrintable(QString::number(loss)));
    // For example, 12 received gives (20 − 12) × 100 / 20 = 40.
    QCOMPARE(loss, (20 - s["recv"].toInt()) * 100.0 / 20);
  }

  void tcpConnects_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("replies");
    QTest::newRow("listening") << kServer << 7001 << 3;
    QTest::newRow("listening, ipv6") << kServer6 << 7001 << 3;
    // 7002 has no listener, so the server answers at once with a reset; 7003 is dropped at the
    // router and has to run out its time limit, and so does kUnused, where nothing answers.
    QTest::newRow("closed port") << kServer << 7002 << 0;
    QTest::newRow("filtered port") << kServer << 7003 << 0;
    QTest::newRow("nobody there") << kUnused << 7001 << 0;
  }
  void tcpConnects() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, replies);
    QElapsedTimer clock;
    clock.start();
    const QVariantMap s = tw::diag::tcpPing(host, quint16(port), 3);
    QCOMPARE(s["sent"].toInt(), 3);
    QCOMPARE(s["recv"].toInt(), replies);
    QCOMPARE(s["avg"].isNull(), replies == 0);
    // The timer bounds the whole call of 3 attempts, filtered and unanswered ones included.
    QVERIFY2(clock.elapsed() < 15000, "each attempt ends at its time limit");
  }

  // Each installed trace tool lists the router, then the server; a router
  // that sends no time-exceeded messages is an empty hop. An empty program
  // is traceRoute itself.
  void trace_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("silentRouter");
    QTest::addColumn<QStringList>("hops");
    // An empty program name stands for traceRoute in this table.
    for (const QString& program : {QString(), QString("traceroute"), QString("tracepath")}) {
      const QByteArray name = program.isEmpty() ? QByteArray("traceRoute") : program.toUtf8();
      QTest::newRow(name) << program << false << QStringList{kRouter, kServer};
      QTest::newRow(name + ", silent router") << program << true << QStringList{"", kServer};
    }
  }
  void trace() {
    QFETCH(QString, program);
    QFETCH(bool, silentRouter);
    QFETCH(QStringList, hops);
    if (!program.isEmpty() && !installed(program.toUtf8().constData()))
      QSKIP(qPrintable(program + " is not installed"));
    // The router's own time-exceeded messages leave through OUTPUT, which jumps to twdrop.
    if (silentRouter)
      rule("twdrop", "-p icmp --icmp-type time-exceeded");
    if (program.isEmpty()) {
      QCOMPARE(traceRoute(kServer, 5), hops);
      return;
    }
    std::vector<std::string> argv{program.toStdString()};
    for (const std::string& a : tw::os::traceArguments(kServer.toStdString(), 5, program.toStdString()))
      argv.push_back(a);
    // Allows up to 90 s for the external tool, since a silent hop makes it wait for each probe to
    // time out.
    const auto run = tw::os::runCaptured(argv, 90000);
    QVERIFY(run.result.succeeded());
    QCOMPARE(parseTraceHops(QString::fromLocal8Bit(run.out.data(), qsizetype(run.out.size()))), hops);
  }

  // Where the scan puts the fault: a slow link to the router is the user's
  // own network, loss past a fine router is the route, and a clean path is
  // healthy.
  void scanVerdict_data() {
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("match");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("firstTitle");
    // Only this row also checks that the score is 100.
    QTest::newRow("clean path") << QString() << QString() << "healthy"
                                << QString::fromUtf8("Conexão saudável");
    // Every packet entering from the client is queued, pings to the router included, so the
    // gateway itself looks slow.
    QTest::newRow("slow router link")
        << "twdelay"
        << "-i " + g_topology.toClient << "local" << QString::fromUtf8("rede local instável (roteador: ");
    QTest::newRow("loss past the router")
        << "twdrop"
        << "-d " + kServer + " -p icmp --icmp-type echo-request -m statistic --mode random --probability 0.7"
        << "routing"
        << "Internet com ";
    // Every echo request to kServer is dropped.
    QTest::newRow("nothing past the router") << "twdrop"
                                             << "-d " + kServer + " -p icmp --icmp-type echo-request"
                                             << "offline" << QString::fromUtf8("Sem internet");
  }
  void scanVerdict() {
    QFETCH(QString, chain);
    QFETCH(QString, match);
    QFETCH(QString, verdict);
    QFETCH(QString, firstTitle);
    if (!chain.isEmpty())
      rule(chain, match);
    QList<double> fractions;
    // The DNS stage is replaced by a fixed result, so the expected "Lab DNS" entry does not depend
    // on a real resolver.
    const QVariantMap scan = runScanStages(
        {kServer}, {{"Lab", kRelay}}, [&](double f, const QString&) { fractions << f; },
        [] {
          return QVariantMap{{"name", "Lab DNS"}, {"median_ms", 5.0}};
        });
    // The progress callback must report exactly these five fractions, in this order.
    QCOMPARE(fractions, (QList<double>{0.1, 0.4, 0.6, 0.8, 1.0}));
    QCOMPARE(scan["gateway"].toMap()["sent"].toInt(), 8);
    QVERIFY(!scan["gateway"].toMap()["avg"].isNull());
    QCOMPARE(scan["internet"].toMap()["sent"].toInt(), 10);
    QCOMPARE(scan["dns"].toMap()["name"].toString(), QString("Lab DNS"));
    const QVariantList servers = scan["servers"].toList();
    QCOMPARE(servers.size(), 1);
    QCOMPARE(servers[0].toMap()["name"].toString(), QString("Lab"));
    // The relay matches no drop rule in any row, so all 6 of its probes are expected back.
    QCOMPARE(servers[0].toMap()["recv"].toInt(), 6);
    const QVariantMap analysis = scan["analysis"].toMap();
    const QStringList titles = labelsOf(scan);
    QVERIFY2(!titles.isEmpty() && titles.first().startsWith(firstTitle), qPrintable(titles.join(" | ")));
    QCOMPARE(analysis["verdict"].toString(), verdict);
    if (verdict == "healthy")
      QCOMPARE(analysis["score"].toInt(), 100);
  }
};

int main(int argc, char** argv) {
  // Run as the listener when spawned with --listen <port>; nothing else is set up in that case.
  if (argc >= 3 && std::strcmp(argv[1], "--listen") == 0)
    return runListener(std::atoi(argv[2]));

  // The three strings are messages for the cases where the test cannot run; the callbacks build
  // the topology, name the namespace to enter and tear everything down.
  const tw::test::NetnsMain netnsMain{"needs root (network namespaces, netfilter)",
                                      "network namespaces or netfilter unavailable here",
                                      "cannot enter the client's network namespace",
                                      [] { return g_topology.create(); },
                                      [] { return g_topology.client; },
                                      [] { g_topology.destroy(); }};
  return tw::test::runInNetns<TstNetdiagNetns>(argc, argv, netnsMain, g_ready, g_skip);
}

#include "tst_netdiag_netns.moc"
