// The facade's event stream against the reference API server: notices
// fetch the directory (a burst is one fetch), a stream cut in the middle of
// a notice and a restarted server, the growing reconnect delay, the
// watchdog, a refused token, and no stream after logout. Delays are scaled
// down by the test seam.
#include "accountworld.h"
#include "tests/support/apiprocess.h"
#include "tidewell/cloud/account.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tw;
using tw::test::ApiProcess;

namespace {

const QString kEmail = QStringLiteral("stream@tidewell.test");
const QString kPassword = QStringLiteral("senha-stream-123");

Backend::EventTimings fastTimings() {
  Backend::EventTimings t;
  t.firstRetryMs = 50;
  t.maxRetryMs = 400;
  t.watchdogMs = 100;
  t.silenceMs = 60000;
  t.debounceMs = 400;
  return t;
}

struct World : tw::test::AccountWorld {
  World(const QString& base, const QByteArray& pin, const Backend::EventTimings& timings = fastTimings())
      : AccountWorld(base, pin) {
    backend->setEventTimings(timings);
  }
  bool signIn() { return AccountWorld::signIn(kEmail, kPassword); }
};

} // namespace

class TstBackendEvents : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  QByteArray m_pin;
  int m_case = 0;

  QString directory() const { return m_tmp.path() + "/directory.json"; }
  // A server of this case's own (its database kept across a restart).
  std::unique_ptr<ApiProcess> server(QStringList extra = {}, quint16 port = 0) {
    QDir().mkpath(m_tmp.path() + QStringLiteral("/data%1").arg(m_case));
    extra << "--directory" << directory() << "--account" << kEmail + ":" + kPassword;
    if (port)
      extra << "--listen" << QStringLiteral("127.0.0.1:%1").arg(port);
    return std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + QStringLiteral("/data%1").arg(m_case),
                                        extra);
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    QCoreApplication::setApplicationVersion("1.1.29");
  }
  void init() {
    QVERIFY(tw::test::writeTwoRelayDirectory(directory(), "1.0"));
    const QString appdata = m_tmp.path() + QStringLiteral("/appdata%1").arg(++m_case);
    QDir().mkpath(appdata);
    qputenv("APPDATA", appdata.toUtf8());
  }

  // A change made on another device, and a new directory on the server,
  // reach the window through the stream.
  void noticesFetchTheDirectory() {
    auto api = server();
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("event stream opened"));
    QTRY_VERIFY(w.backend->eventStreamOpen());

    Account elsewhere(api->base());
    elsewhere.setPins({m_pin});
    elsewhere.login(kEmail, kPassword);
    elsewhere.rename(QStringLiteral("Outro Nome"));
    QTRY_COMPARE_WITH_TIMEOUT(w.backend->displayName(), QStringLiteral("Outro Nome"), 15000);
    QCOMPARE(w.backend->eventSyncs(), 1);

    QFile f(directory());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"servers": [{"name": "FRA", "region": "eu", "host": "10.0.0.3", "port": 7002, "id": 4}]})");
    f.close();
    api->signal(SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(w.model->relays, QStringList{"FRA|eu|10.0.0.3:7002"}, 15000);
    QCOMPARE(w.backend->eventSyncs(), 2);
  }

  void aBurstOfNoticesIsOneSync() {
    auto api = server();
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("event stream opened"));
    api->takeLog();
    // One at a time: signals of a kind still pending are merged.
    for (int i = 1; i <= 3; ++i) {
      api->signal(SIGHUP);
      QVERIFY(api->waitForLog("event streams told to sync", i));
    }
    QVERIFY(api->waitForLog("request: GET /v1/servers"));
    QCOMPARE(w.backend->eventSyncs(), 1);
    // Nothing more follows once the burst is over.
    QTest::qWait(2 * fastTimings().debounceMs);
    QCOMPARE(w.backend->eventSyncs(), 1);
  }

  // The server dies after half a notice: the half is never acted upon; the
  // stream comes back when the server does, and the next notice counts.
  void aStreamCutMidNoticeResumesWithTheServer() {
    auto api = server({"--split-events", "5000"});
    const quint16 port = api->port;
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("event stream opened"));
    api->signal(SIGHUP);
    QVERIFY(api->waitForLog("events: first half sent"));
    api->crash();
    QTRY_VERIFY(!w.backend->eventStreamOpen());

    auto again = server({}, port);
    QCOMPARE(again->port, port);
    QVERIFY(again->waitForLog("event stream opened"));
    QTRY_VERIFY(w.backend->eventStreamOpen());
    QCOMPARE(w.backend->eventSyncs(), 0);
    again->signal(SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(w.backend->eventSyncs(), 1, 15000);
  }

  // 50, 100, 200, 400 ms, then 400 (the cap); a received chunk starts over.
  void reconnectsWaitLongerEachTime() {
    auto api = server();
    const quint16 port = api->port;
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("event stream opened"));
    QCOMPARE(api->stop(), 0);
    QList<int> delays;
    QVERIFY(QTest::qWaitFor(
        [&] {
          const int now = w.backend->lastEventRetryMs();
          if (now != 0 && (delays.isEmpty() || delays.last() != now))
            delays << now;
          return now == fastTimings().maxRetryMs;
        },
        20000));
    QCOMPARE(delays, (QList<int>{50, 100, 200, 400}));

    auto again = server({}, port);
    QVERIFY(again->waitForLog("event stream opened"));
    QTRY_VERIFY(w.backend->eventStreamOpen());
    QCOMPARE(again->stop(), 0);
    QTRY_VERIFY(!w.backend->eventStreamOpen());
    QCOMPARE(w.backend->lastEventRetryMs(), 50);
  }

  void theWatchdogRecyclesASilentStream() {
    Backend::EventTimings t = fastTimings();
    t.silenceMs = 1500;
    auto api = server({"--keepalive", "0"});
    World w(api->base(), m_pin, t);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("request: GET /v1/events", 2));
    // With a comment line every second the same stream stays.
    auto chatty = server({"--keepalive", "1"});
    World w2(chatty->base(), m_pin, t);
    QVERIFY(w2.signIn());
    QVERIFY(chatty->waitForLog("request: GET /v1/events"));
    chatty->takeLog();
    QTest::qWait(2 * t.silenceMs);
    QCOMPARE(chatty->takeLog().count("request: GET /v1/events"), 0);
    QVERIFY(w2.backend->eventStreamOpen());
  }

  // A refused token is refreshed once, and the stream continues with the
  // new one.
  void aRefusedTokenIsRefreshed() {
    auto api = server({"--access-ttl", "1"});
    const quint16 port = api->port;
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("request: GET /v1/events"));
    QCOMPARE(api->stop(), 0);
    QTest::qWait(1500); // the access token expires meanwhile
    auto again = server({"--access-ttl", "60"}, port);
    QVERIFY(again->waitForLog("request: POST /v1/refresh"));
    QVERIFY(again->waitForLog("request: GET /v1/events", 2));
    QTRY_VERIFY(w.backend->eventStreamOpen());
  }

  void logoutClosesTheStreamForGood() {
    auto api = server();
    const quint16 port = api->port;
    World w(api->base(), m_pin);
    QVERIFY(w.signIn());
    QVERIFY(api->waitForLog("request: GET /v1/events"));
    QCOMPARE(api->stop(), 0);
    QTRY_VERIFY(w.backend->lastEventRetryMs() > 0); // a reconnect is scheduled
    w.backend->logout();
    QVERIFY(!w.backend->eventStreamOpen());
    auto again = server({}, port);
    QTest::qWait(3 * fastTimings().maxRetryMs);
    QVERIFY(!again->takeLog().contains("GET /v1/events"));
    QVERIFY(!w.backend->eventStreamOpen());
  }
};

QTEST_MAIN(TstBackendEvents)
#include "tst_backend_events.moc"
