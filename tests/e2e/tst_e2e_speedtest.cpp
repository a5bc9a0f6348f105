// The speed test's figures against a known rate, in network namespaces:
//
//   client ns 10.89.1.2 ──── veth ──── server ns 10.89.1.1
//   (this test, the facade)             tidewell-api :8443
//   tbf on the client's side: upload    tbf on the server's side: download
//
// The facade's figures must land near the configured rates (wide bounds:
// the handshake, slow start and the bucket's burst all count). Prints
// "speedtest-rate:" lines with configured and measured figures. Needs root;
// skips otherwise.
#include "tidewell/facade/backend.h"

#include "e2esupport.h"
#include "tests/facade/accountworld.h"
#include "tests/support/apiprocess.h"
#include "tests/support/netnsmain.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tw;

namespace {

using tw::e2e::sh;

// The server's veth address: the API listens on it and the certificate is made for it, so it must
// match the address create() assigns to the server side.
const char* kServerIp = "10.89.1.1";

// A client and a server namespace joined by one veth pair, with every name suffixed by this
// process's pid.
struct Pair {
  QString client, server, vc, vs;
  bool up = false;

  bool create() {
    // Namespaces of an earlier run that was killed go first.
    sh("for ns in $(ip netns list | awk '{print $1}' | grep -E '^tws[cs][0-9]+$'); do "
       "[ -d /proc/${ns#tws?} ] || { ip netns pids $ns | xargs -r kill -9; ip netns del $ns; }; done "
       "2>/dev/null");
    // The pid suffix is what the sweep above strips back off (tws plus c or s) to check /proc, so
    // only namespaces whose process is gone are removed.
    const QString id = QString::number(::getpid());
    client = "twsc" + id;
    server = "twss" + id;
    vc = "vsc" + id;
    vs = "vss" + id;
    const QStringList steps{
        "ip netns add " + client,
        "ip netns add " + server,
        "ip link add " + vc + " type veth peer name " + vs,
        "ip link set " + vc + " netns " + client,
        "ip link set " + vs + " netns " + server,
        "ip -n " + client + " link set lo up",
        "ip -n " + server + " link set lo up",
        "ip -n " + client + " addr add 10.89.1.2/24 dev " + vc,
        "ip -n " + server + " addr add 10.89.1.1/24 dev " + vs,
        "ip -n " + client + " link set " + vc + " up",
        "ip -n " + server + " link set " + vs + " up",
    };
    // Set before the first step runs, so destroy() also tears down a half-built pair when a later
    // step fails.
    up = true;
    for (const QString& s : steps)
      if (sh(s + " >/dev/null 2>&1") != 0) {
        qWarning("e2e: setup step failed: %s", qPrintable(s));
        return false;
      }
    return true;
  }
  // A token bucket at `mbit` on the egress of one side's link.
  bool limit(bool serverSide, int mbit) const {
    // The server's egress shapes what the client downloads and the client's egress what it
    // uploads, as in the diagram; replace lets each data row overwrite the previous row's qdisc.
    const QString ns = serverSide ? server : client, dev = serverSide ? vs : vc;
    return sh(QStringLiteral("ip netns exec %1 tc qdisc replace dev %2 root tbf rate %3mbit burst 64kb "
                             "latency 300ms >/dev/null 2>&1")
                  .arg(ns, dev)
                  .arg(mbit)) == 0;
  }
  void destroy() {
    if (!up)
      return;
    // The API runs in the server namespace; its processes are killed before both namespaces are
    // deleted.
    sh("ip netns pids " + server + " 2>/dev/null | xargs -r kill -9");
    for (const QString& ns : {client, server})
      sh("ip netns del " + ns + " 2>/dev/null");
  }
};

// Shared with main(): the NetnsMain callbacks create and destroy g_pair, and runInNetns receives
// g_ready and g_skip, which initTestCase reads to decide whether to skip.
Pair g_pair;
bool g_ready = false;
QString g_skip;

} // namespace

class TstE2eSpeedtest : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QProcess m_api;
  QByteArray m_pin;

private slots:
  void initTestCase() {
    if (!g_ready)
      QSKIP(qPrintable(g_skip));
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", m_tmp.path().toUtf8());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path(), kServerIp));
    // The pin of the freshly made certificate is passed to each AccountWorld so the client accepts
    // this server.
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    // ip netns exec starts the API inside the server namespace, listening on the server's veth
    // address.
    m_api.start("ip",
                {"netns", "exec", g_pair.server, TIDEWELL_API_BIN, "--listen",
                 QStringLiteral("%1:8443").arg(kServerIp), "--cert", m_tmp.path() + "/server.pem", "--key",
                 m_tmp.path() + "/server.key", "--db", m_tmp.path() + "/api.db", "--log-requests"});
    QVERIFY(m_api.waitForStarted(10000));
    QByteArray out;
    // Output is accumulated across retries because one read may hold only part of the line;
    // readiness is the "listening on" text, within 15 s.
    QTRY_VERIFY_WITH_TIMEOUT((out += m_api.readAllStandardOutput()).contains("listening on"), 15000);
  }
  void cleanupTestCase() {
    if (m_api.state() == QProcess::Running) {
      m_api.terminate();
      // Terminate first for an orderly exit; kill only if it is still running after 10 s.
      if (!m_api.waitForFinished(10000))
        m_api.kill();
    }
  }

  void figuresFollowTheRate_data() {
    QTest::addColumn<int>("downMbit");
    QTest::addColumn<int>("upMbit");
    // The rows swap the rates so each direction is checked both as the faster and as the slower
    // side.
    QTest::newRow("20 down, 8 up") << 20 << 8;
    QTest::newRow("8 down, 20 up") << 8 << 20;
  }
  void figuresFollowTheRate() {
    QFETCH(int, downMbit);
    QFETCH(int, upMbit);
    QVERIFY(g_pair.limit(true, downMbit));
    QVERIFY(g_pair.limit(false, upMbit));
    tw::test::AccountWorld w(QStringLiteral("https://%1:8443").arg(kServerIp), m_pin);
    w.backend->runSpeedTest();
    // The speed test runs asynchronously; this polls speedBusy() for up to two minutes.
    QVERIFY(QTest::qWaitFor([&] { return !w.backend->speedBusy(); }, 120000));
    const QVariantMap s = w.backend->speed();
    QVERIFY(s.value("ok").toBool());
    const double down = s.value("down_mbps").toDouble(), up = s.value("up_mbps").toDouble();
    // The percentage is measured over configured, e.g. 17.3 measured against 20 configured prints
    // 87 %.
    std::printf(
        "speedtest-rate: down configured %d Mbit/s, measured %.2f (%.0f %%); up configured %d Mbit/s, "
        "measured %.2f (%.0f %%)\n",
        downMbit, down, 100 * down / downMbit, upMbit, up, 100 * up / upMbit);
    std::fflush(stdout);
    // Download must fall strictly between 0.5× and 1.2× the rate (10 to 24 for 20 Mbit/s);
    // upload's lower bound is looser at 0.3× (2.4 to 10.4 for 8 Mbit/s).
    QVERIFY2(down > 0.5 * downMbit && down < 1.2 * downMbit, qPrintable(QString::number(down)));
    QVERIFY2(up > 0.3 * upMbit && up < 1.3 * upMbit, qPrintable(QString::number(up)));
  }
};

int main(int argc, char** argv) {
  const tw::test::NetnsMain netnsMain{"needs root (network namespaces, tc)",
                                      "network namespaces unavailable here",
                                      "cannot enter the client's network namespace",
                                      [] { return g_pair.create(); },
                                      [] { return g_pair.client; },
                                      [] { g_pair.destroy(); }};
  // The strings are the skip reasons; the callbacks build the pair, name the namespace to run in
  // (the client's) and tear the pair down.
  return tw::test::runInNetns<TstE2eSpeedtest>(argc, argv, netnsMain, g_ready, g_skip);
}

#include "tst_e2e_speedtest.moc"
