// Diagnostics through the facade: the speed test against the reference API
// server (a real process over TLS) and against in-process servers that
// fail the upload; the ping, TCP ping and route tools on loopback and their
// refusal of hostile hosts; the health scan with its targets on loopback;
// the DNS ranking against a local responder.
#include "tidewell/cloud/account.h"
#include "tidewell/cloud/pins.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include "accountworld.h"
#include "api/http.h"
#include "tests/support/apiprocess.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cmath>

using namespace tw;
using tw::test::AccountWorld;
using tw::test::ApiProcess;
using tw::test::serverTls;

namespace {

const QString kSpeedFailed = QStringLiteral("Speedtest falhou — verifique a conexão");
const QString kBadHost = QStringLiteral("Host inválido — use um nome ou IP (ex.: 1.1.1.1)");
constexpr qint64 kDownBytes = 6144 * 1024;

// Answers every DNS query with a datagram that carries the query's id.
class DnsResponder : public QUdpSocket {
public:
  DnsResponder() {
    bind(QHostAddress::LocalHost, 0);
    connect(this, &QUdpSocket::readyRead, this, [this] {
      while (hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        QByteArray query(int(pendingDatagramSize()), Qt::Uninitialized);
        query.resize(int(readDatagram(query.data(), query.size(), &from, &port)));
        ++queries;
        if (query.size() >= 12)
          writeDatagram(query.left(2) + QByteArray("\x81\x80", 2) + query.mid(4), from, port);
      }
    });
  }
  int queries = 0;
};

// Waits until the facade's speed test has ended.
bool speedEnds(Backend& b) {
  return QTest::qWaitFor([&] { return !b.speedBusy(); }, 120000);
}

} // namespace

class TstBackendDiag : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QByteArray m_pin;
  std::unique_ptr<ApiProcess> m_api;
  int m_case = 0;

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    QDir().mkpath(m_tmp.path() + "/data");
    m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data");
    QVERIFY(m_api->port != 0);
  }
  void init() {
    const QString appdata = m_tmp.path() + QStringLiteral("/appdata%1").arg(++m_case);
    QDir().mkpath(appdata);
    qputenv("APPDATA", appdata.toUtf8());
  }
  void cleanupTestCase() { QCOMPARE(m_api->stop(), 0); }

  // --- speed test ---------------------------------------------------------------------

  // Both directions are measured against the API server, with no login; a
  // second start while one runs is ignored.
  void speedTestAgainstTheApi() {
    AccountWorld w(m_api->base(), m_pin);
    QSignalSpy changed(w.backend.get(), &Backend::speedChanged);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    m_api->takeLog();
    w.backend->runSpeedTest();
    QVERIFY(w.backend->speedBusy());
    QCOMPARE(changed.size(), 1);
    QVERIFY(w.backend->speed().isEmpty());
    QCOMPARE(w.backend->speedPhase(), QStringLiteral("down"));
    w.backend->runSpeedTest(); // ignored
    QVERIFY(speedEnds(*w.backend));
    const QVariantMap s = w.backend->speed();
    QVERIFY2(s.value("ok").toBool(),
             qPrintable(toasts.isEmpty() ? QString() : toasts.first().value(0).toString()));
    const double down = s.value("down_mbps").toDouble(), up = s.value("up_mbps").toDouble();
    QVERIFY2(down > 0 && std::isfinite(down) && down < 1e6, qPrintable(QString::number(down)));
    QVERIFY2(up > 0 && std::isfinite(up) && up < 1e6, qPrintable(QString::number(up)));
    QCOMPARE(changed.size(), 3); // started, uploading, ended
    QVERIFY(toasts.isEmpty());
    const QString log = m_api->takeLog();
    QCOMPARE(log.count("request: GET /v1/speedtest/down"), 1);
    QCOMPARE(log.count("request: POST /v1/speedtest/up"), 1);
  }

  // A failed upload ends the test with the failure and no figure at all.
  void failedUploadGivesNoFigure_data() {
    QTest::addColumn<int>("uploadStatus"); // what the upload is answered with
    QTest::addColumn<qint64>("maxBody");   // the server's body limit
    QTest::addColumn<QByteArray>("uploadAnswer");
    QTest::newRow("server error") << 500 << qint64(8 << 20) << QByteArray(R"({"detail":"erro interno"})");
    QTest::newRow("body refused") << 200 << qint64(1 << 20) << QByteArray(R"({"ok":true,"bytes":2097152})");
    QTest::newRow("fewer bytes acknowledged")
        << 200 << qint64(8 << 20) << QByteArray(R"({"ok":true,"bytes":1024})");
    QTest::newRow("not our answer") << 200 << qint64(8 << 20) << QByteArray("<html>ok</html>");
  }
  void failedUploadGivesNoFigure() {
    QFETCH(int, uploadStatus);
    QFETCH(qint64, maxBody);
    QFETCH(QByteArray, uploadAnswer);
    int downloads = 0, uploads = 0;
    twa::HttpServer server(
        [&](const twa::HttpRequest& r) {
          twa::HttpResponse res;
          if (r.path == u"/v1/speedtest/down") {
            ++downloads;
            res.contentType = "application/octet-stream";
            res.bodyFill = kDownBytes;
          } else {
            ++uploads;
            res.status = uploadStatus;
            res.body = uploadAnswer;
          }
          return res;
        },
        maxBody);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, serverTls(m_tmp.path())));
    AccountWorld w(QStringLiteral("https://127.0.0.1:%1").arg(server.port()), m_pin);
    QSignalSpy changed(w.backend.get(), &Backend::speedChanged);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->runSpeedTest();
    QVERIFY(speedEnds(*w.backend));
    QCOMPARE(downloads, 1);
    QCOMPARE(uploads, maxBody < (2 << 20) ? 0 : 1); // a refused body never reaches the handler
    QVERIFY(w.backend->speed().isEmpty());
    QCOMPARE(changed.size(), 3); // started, uploading, ended
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().value(0).toString(), kSpeedFailed);
    QCOMPARE(toasts.first().value(1).toBool(), false);
  }

  // The real API refusing the upload (its rate limit reached by the
  // download) is a failure too.
  void uploadRefusedByTheApi() {
    QTemporaryDir data;
    ApiProcess api(m_tmp.path(), data.path());
    QVERIFY(api.port != 0);
    QNetworkAccessManager net;
    for (int i = 0; i < 19; ++i) { // the limit is 20 a minute; the test's download is the 20th
      QNetworkReply* r = net.get(QNetworkRequest(QUrl(api.base() + "/v1/speedtest/down?kb=1")));
      pinReply(r, {m_pin});
      QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 15000);
      QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
      r->deleteLater();
    }
    AccountWorld w(api.base(), m_pin);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->runSpeedTest();
    QVERIFY(speedEnds(*w.backend));
    QVERIFY(w.backend->speed().isEmpty());
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().value(0).toString(), kSpeedFailed);
    QVERIFY(api.waitForLog("request: POST /v1/speedtest/up"));
  }

  // No server, or one that is not ours: the download fails, nothing is
  // uploaded.
  void failedDownloadGivesNoFigure_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("pinned");
    QTest::newRow("no server") << false << true;
    QTest::newRow("unpinned server") << true << false;
  }
  void failedDownloadGivesNoFigure() {
    QFETCH(bool, listening);
    QFETCH(bool, pinned);
    quint16 port = 0;
    {
      QTcpServer probe; // a port nobody listens on once it is closed
      probe.listen(QHostAddress::LocalHost, 0);
      port = probe.serverPort();
    }
    AccountWorld w(listening ? m_api->base() : QStringLiteral("https://127.0.0.1:%1").arg(port),
                   pinned ? m_pin : QByteArray(32, '\x5a'));
    m_api->takeLog();
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->runSpeedTest();
    QVERIFY(speedEnds(*w.backend));
    QVERIFY(w.backend->speed().isEmpty());
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().value(0).toString(), kSpeedFailed);
    QVERIFY(!m_api->takeLog().contains("speedtest")); // not a byte of a request reached ours
  }

  // --- tools --------------------------------------------------------------------------

  // Ping, TCP ping and the route test of loopback, side by side; each
  // result lands under its own key.
  void toolsOnLoopback() {
    AccountWorld w(m_api->base(), m_pin);
    QTcpServer open;
    QVERIFY(open.listen(QHostAddress::LocalHost, 0));
    QSignalSpy tools(w.backend.get(), &Backend::toolsChanged);
    w.backend->pingHost(" 127.0.0.1 ");
    w.backend->tcpingHost("127.0.0.1", open.serverPort());
    w.backend->mtrHost("127.0.0.1");
    QCOMPARE(tools.size(), 3);
    QCOMPARE(w.backend->toolResults().value("running").toStringList(),
             QStringList({"ping", "tcping", "mtr"}));
    w.backend->pingHost("127.0.0.1"); // already running: ignored
    QCOMPARE(tools.size(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->toolResults().value("running").toList().isEmpty(), 90000);
    const QVariantMap r = w.backend->toolResults();
    QCOMPARE(r.value("targets").toMap().value("ping").toString(), QStringLiteral("127.0.0.1"));
    const QVariantMap ping = r.value("ping").toMap();
    QCOMPARE(ping.value("sent").toInt(), 8);
    QVERIFY2(ping.value("recv").toInt() > 0, qPrintable(QString::number(ping.value("recv").toInt())));
    QVERIFY(ping.value("avg").toDouble() >= 0);
    const QVariantMap tcping = r.value("tcping").toMap();
    QCOMPARE(tcping.value("sent").toInt(), 6);
    QCOMPARE(tcping.value("recv").toInt(), 6);
    const QVariantList hops = r.value("mtr").toList();
    QVERIFY(!hops.isEmpty());
    const QVariantMap first = hops.first().toMap();
    QCOMPARE(first.value("hop").toInt(), 1);
    QCOMPARE(first.value("ip").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(first.value("recv").toInt() > 0);
  }

  // A TCP ping of a closed port counts no reply.
  void tcpingOfAClosedPort() {
    AccountWorld w(m_api->base(), m_pin);
    quint16 port = 0;
    {
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost, 0);
      port = probe.serverPort();
    }
    w.backend->tcpingHost("127.0.0.1", port);
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->toolResults().contains("tcping"), 30000);
    const QVariantMap r = w.backend->toolResults().value("tcping").toMap();
    QCOMPARE(r.value("recv").toInt(), 0);
    QCOMPARE(r.value("loss").toDouble(), 100.0);
    QVERIFY(r.value("avg").isNull());
  }

  // What reaches the system's commands is a host name or an address; the
  // rest is refused in words and runs nothing.
  void hostileHostsAreRefused_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("toast");
    QTest::newRow("an option") << "-c 1 127.0.0.1" << 443 << kBadHost;
    QTest::newRow("an option alone") << "--help" << 443 << kBadHost;
    QTest::newRow("a second command") << "127.0.0.1;id" << 443 << kBadHost;
    QTest::newRow("a substitution") << "$(id)" << 443 << kBadHost;
    QTest::newRow("a line break") << "127.0.0.1\n-f" << 443 << kBadHost;
    QTest::newRow("empty") << "  " << 443 << kBadHost;
    QTest::newRow("too long") << QString(300, u'a') << 443 << kBadHost;
    QTest::newRow("port zero") << "127.0.0.1" << 0 << QStringLiteral("Porta inválida — use de 1 a 65535");
    QTest::newRow("port too large") << "127.0.0.1" << 70000
                                    << QStringLiteral("Porta inválida — use de 1 a 65535");
  }
  void hostileHostsAreRefused() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, toast);
    AccountWorld w(m_api->base(), m_pin);
    QSignalSpy tools(w.backend.get(), &Backend::toolsChanged);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    if (port == 443) {
      w.backend->pingHost(host);
      w.backend->mtrHost(host);
    }
    w.backend->tcpingHost(host, port);
    QCOMPARE(toasts.size(), port == 443 ? 3 : 1);
    for (const QList<QVariant>& t : toasts) {
      QCOMPARE(t.value(0).toString(), toast);
      QCOMPARE(t.value(1).toBool(), false);
    }
    QCOMPARE(tools.size(), 0);
    QVERIFY(w.backend->toolResults().isEmpty());
  }

  // --- health scan --------------------------------------------------------------------

  // With every target on loopback: busy, the stages in order, then the
  // result with each stage's figures; a second start while busy is ignored.
  void scanOnLoopback() {
    DnsResponder dns;
    QTcpServer relayPort;
    QVERIFY(relayPort.listen(QHostAddress::LocalHost, 0));
    AccountWorld w(m_api->base(), m_pin);
    w.model->relays = {QStringLiteral("Local|br|127.0.0.1:%1").arg(relayPort.serverPort()),
                       QStringLiteral("Typo|br|-oops:7000")};
    Backend::DiagTargets targets;
    targets.internet = QStringLiteral("127.0.0.1");
    targets.resolvers = {{QStringLiteral("Local"), QStringLiteral("127.0.0.1"), dns.localPort()}};
    targets.dnsTimeoutMs = 500;
    w.backend->setDiagTargets(targets);
    QSignalSpy changed(w.backend.get(), &Backend::scanChanged);
    QSignalSpy progress(w.backend.get(), &Backend::scanProgress);
    w.backend->runScan();
    QVERIFY(w.backend->scanBusy());
    QCOMPARE(changed.size(), 1);
    w.backend->runScan(); // ignored
    QCOMPARE(changed.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->scanBusy(), 120000);
    QCOMPARE(changed.size(), 2);
    QStringList labels;
    QList<double> pcts;
    for (const QList<QVariant>& p : progress) {
      pcts << p.value(0).toDouble();
      labels << p.value(1).toString();
    }
    QCOMPARE(labels, QStringList({"Rede local", "Internet", "DNS", "Servidores", "Concluído"}));
    QCOMPARE(pcts, QList<double>({0.1, 0.4, 0.6, 0.8, 1.0}));

    const QVariantMap scan = w.backend->scanResult();
    QVERIFY2(scan.value("gateway").toMap().value("recv").toInt() > 0, "loopback is its own first hop");
    QCOMPARE(scan.value("internet").toMap().value("sent").toInt(), 10);
    QVERIFY(scan.value("internet").toMap().value("recv").toInt() > 0);
    QCOMPARE(scan.value("dns").toMap().value("ip").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(!scan.value("dns").toMap().value("median_ms").isNull());
    QVERIFY(dns.queries > 0);
    const QVariantList servers = scan.value("servers").toList();
    QCOMPARE(servers.size(), 1); // the entry that is no host was left out
    QCOMPARE(servers.first().toMap().value("name").toString(), QStringLiteral("Local"));
    QVERIFY(servers.first().toMap().value("recv").toInt() > 0);
    const QVariantMap analysis = scan.value("analysis").toMap();
    QVERIFY(analysis.contains("score") && analysis.contains("verdict"));
    const int score = analysis.value("score").toInt();
    QVERIFY(score >= 0 && score <= 100);
    QVERIFY(!analysis.value("findings").toList().isEmpty());
  }

  // --- DNS ----------------------------------------------------------------------------

  // The ranking is stored before the operation says it is done; the
  // resolver that answers comes first and becomes the one to use.
  void dnsRankingThroughTheFacade() {
    DnsResponder dns;
    quint16 silent = 0;
    QUdpSocket mute;
    QVERIFY(mute.bind(QHostAddress::LocalHost, 0)); // takes the queries, answers none
    silent = mute.localPort();
    AccountWorld w(m_api->base(), m_pin);
    Backend::DiagTargets targets;
    targets.resolvers = {{QStringLiteral("mudo"), QStringLiteral("127.0.0.1"), silent},
                         {QStringLiteral("local"), QStringLiteral("127.0.0.1"), dns.localPort()}};
    targets.dnsTimeoutMs = 300;
    w.backend->setDiagTargets(targets);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->applyDns(QStringLiteral("Ethernet")); // nothing measured yet
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().value(0).toString(),
             QStringLiteral("Teste os servidores DNS primeiro para descobrir o mais rápido."));
    QCOMPARE(w.backend->busy(), false);

    QStringList order;
    connect(w.backend.get(), &Backend::dnsChanged, this, [&] { order << "dns"; });
    connect(w.backend.get(), &Backend::opResult, this,
            [&](int kind, const QString& title, const QString& msg) {
              order << QStringLiteral("%1|%2|%3").arg(kind).arg(title, msg);
            });
    w.backend->testDns();
    QVERIFY(w.backend->busy());
    QTRY_VERIFY_WITH_TIMEOUT(order.size() == 2, 30000);
    QCOMPARE(order, QStringList({"dns", "0|DNS|Teste de DNS concluído"}));
    const QVariantList ranked = w.backend->dnsResults();
    QCOMPARE(ranked.size(), 2);
    QCOMPARE(ranked.at(0).toMap().value("name").toString(), QStringLiteral("Local"));
    QCOMPARE(ranked.at(1).toMap().value("loss").toDouble(), 1.0);
    QVERIFY(ranked.at(1).toMap().value("median_ms").isNull());

    // A test where no server answered leaves nothing to apply, and says so.
    targets.resolvers = {{QStringLiteral("mudo"), QStringLiteral("127.0.0.1"), silent}};
    w.backend->setDiagTargets(targets);
    order.clear();
    w.backend->testDns();
    QTRY_VERIFY_WITH_TIMEOUT(order.size() == 2, 30000);
    toasts.clear();
    w.backend->applyDns(QStringLiteral("Ethernet"));
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().value(0).toString(),
             QStringLiteral("Nenhum servidor DNS respondeu no último teste — nada para aplicar."));
  }
};

QTEST_GUILESS_MAIN(TstBackendDiag)
#include "tst_backend_diag.moc"
