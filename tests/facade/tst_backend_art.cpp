// The catalogue's cover art through the facade: fetched once into the data
// folder from the reference API server (a real process over TLS) and kept;
// bodies that are no image, that are too large or that come from an
// unpinned server are never written.
#include "tidewell/diag/gamecatalogue.h"
#include "tidewell/facade/backend.h"

#include "accountworld.h"
#include "api/http.h"
#include "tests/support/apiprocess.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <utility>

using namespace tw;
using tw::test::AccountWorld;
using tw::test::ApiProcess;
using tw::test::serverTls;

namespace {

QMutex g_logLock;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

// Each line with its level first ("W " for warnings and worse, "I " else).
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker lock(&g_logLock);
    g_log << (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg ? QStringLiteral("W ")
                                                                                  : QStringLiteral("I ")) +
                 message;
  }
  if (g_previous)
    g_previous(type, context, message);
}

QStringList takeLog() {
  QMutexLocker lock(&g_logLock);
  return std::exchange(g_log, {});
}

// A small real JPEG.
QByteArray jpeg() {
  QImage img(48, 32, QImage::Format_RGB32);
  img.fill(QColor(20, 90, 200));
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG");
  return bytes;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Every art id of the catalogue, once each, in catalogue order.
QStringList allArtIds() {
  QStringList ids;
  for (const diag::CatalogueGame& g : diag::gameCatalogue()) {
    const QString id = diag::artId(g);
    if (!id.isEmpty() && !ids.contains(id))
      ids << id;
  }
  return ids;
}

// The art ids the server was asked for, in order.
QStringList requestedArt(const QString& serverLog) {
  static const QRegularExpression re(QStringLiteral("request: GET /v1/gameart/(\\S*)"));
  QStringList ids;
  for (auto it = re.globalMatch(serverLog); it.hasNext();)
    ids << it.next().captured(1);
  return ids;
}

// Starts the prefetch and waits until it has gone through the catalogue.
bool prefetch(Backend& b) {
  b.startArtPrefetch();
  return QTest::qWaitFor([&] { return !b.artPrefetching(); }, 120000);
}

bool logHas(const QStringList& log, const QString& text) {
  return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.contains(text); });
}

} // namespace

class TstBackendArt : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QByteArray m_pin;
  QByteArray m_jpeg;
  std::unique_ptr<ApiProcess> m_api;
  int m_case = 0;
  QString m_artDir; // the data folder's gameart of the current case

private slots:
  void initTestCase() {
    g_previous = qInstallMessageHandler(captureLog);
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    m_jpeg = jpeg();
    QVERIFY(!m_jpeg.isEmpty());
    const QString served = m_tmp.path() + "/served";
    QDir().mkpath(served);
    QDir().mkpath(m_tmp.path() + "/data");
    QVERIFY(write(served + "/730.jpg", m_jpeg));
    QVERIFY(write(served + "/valorant.jpg", m_jpeg));
    QVERIFY(write(served + "/570.jpg", "<html>not an image</html>"));
    m_api =
        std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data", QStringList{"--gameart", served});
    QVERIFY(m_api->port != 0);
  }
  void init() {
    const QString appdata = m_tmp.path() + QStringLiteral("/appdata%1").arg(++m_case);
    QDir().mkpath(appdata);
    qputenv("APPDATA", appdata.toUtf8());
    m_artDir = appdata + "/Tidewell/gameart";
    takeLog();
  }
  void cleanupTestCase() {
    QCOMPARE(m_api->stop(), 0);
    qInstallMessageHandler(g_previous);
  }

  // Every art id is asked for once, records without one never; the images
  // land in the data folder whole, what is no image does not; a second
  // start within a minute does nothing, a later run asks only for what is
  // missing.
  void fetchesOnceIntoTheDataFolder() {
    const QStringList ids = allArtIds();
    QVERIFY(ids.contains("730") && ids.contains("valorant") && ids.contains("570"));
    {
      AccountWorld w(m_api->base(), m_pin);
      QCOMPARE(w.backend->artUrlFor("730"), QString());
      m_api->takeLog();
      QVERIFY(prefetch(*w.backend));
      QCOMPARE(requestedArt(m_api->takeLog()), ids);

      QCOMPARE(QDir(m_artDir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
               (QStringList{"730.jpg", "valorant.jpg"}));
      QCOMPARE(readAll(m_artDir + "/730.jpg"), m_jpeg);
      QCOMPARE(readAll(m_artDir + "/valorant.jpg"), m_jpeg);
      QCOMPARE(w.backend->artUrlFor("730"), QUrl::fromLocalFile(m_artDir + "/730.jpg").toString());
      QCOMPARE(w.backend->artUrlFor("570"), QString());
      QCOMPARE(w.backend->artUrlFor("../gameart/730"), QString());
      // One line for the run, at information level: covers the server does
      // not have are counted, not warned about.
      const QStringList log = takeLog().filter("gameart");
      QCOMPARE(log.size(), 1);
      QCOMPARE(log[0],
               QStringLiteral("I gameart: 2 fetched, %1 not on the server, 1 failed (first: 570: decode "
                              "failed (25 bytes))")
                   .arg(ids.size() - 3));

      w.backend->startArtPrefetch(); // at most once a minute
      QVERIFY(!w.backend->artPrefetching());
      QCOMPARE(requestedArt(m_api->takeLog()), QStringList());
    }
    AccountWorld again(m_api->base(), m_pin);
    QVERIFY(prefetch(*again.backend));
    QStringList missing = ids;
    missing.removeAll("730");
    missing.removeAll("valorant");
    QCOMPARE(requestedArt(m_api->takeLog()), missing);
    QCOMPARE(readAll(m_artDir + "/730.jpg"), m_jpeg);
  }

  // With an account the covers come shortly after start, without anyone
  // searching the catalogue, and a listed game shows its cover when it lands.
  void fetchesByItselfAndShowsTheCover() {
    AccountWorld w(m_api->base(), m_pin);
    QVERIFY(w.backend->addGame("Counter-Strike 2", "cs2.exe"));
    const auto cover = [&] { return w.backend->games().value(0).toMap().value("img").toString(); };
    QCOMPARE(cover(), QString());
    QSignalSpy listChanged(w.backend.get(), &Backend::gamesChanged);
    QTRY_VERIFY_WITH_TIMEOUT(!cover().isEmpty(), 60000);
    QCOMPARE(cover(), QUrl::fromLocalFile(m_artDir + "/730.jpg").toString());
    QVERIFY(!listChanged.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return !w.backend->artPrefetching(); }, 120000));
  }

  // A body over 2 MiB is cut off and not written, even when it would
  // decode; one just under is kept.
  void oversizedBodyIsRefused() {
    const QByteArray big = m_jpeg + QByteArray(2 * 1024 * 1024 + 1 - m_jpeg.size(), '\0');
    const QByteArray fits = m_jpeg + QByteArray(2 * 1024 * 1024 - m_jpeg.size(), '\0');
    QVERIFY(!QImage::fromData(big).isNull());
    twa::HttpServer server(
        [&](const twa::HttpRequest& r) {
          twa::HttpResponse a;
          a.contentType = "image/jpeg";
          if (r.path == u"/v1/gameart/730")
            a.body = big;
          else if (r.path == u"/v1/gameart/valorant")
            a.body = fits;
          else
            a.status = 404;
          return a;
        },
        1024);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, serverTls(m_tmp.path())));
    AccountWorld w(QStringLiteral("https://127.0.0.1:%1").arg(server.port()), m_pin);
    QVERIFY(prefetch(*w.backend));
    QVERIFY(!QFile::exists(m_artDir + "/730.jpg"));
    QCOMPARE(readAll(m_artDir + "/valorant.jpg"), fits);
    const QStringList log = takeLog();
    QVERIFY2(logHas(log, "1 failed (first: 730: body over"), qPrintable(log.join('\n')));
  }

  // A server without the pinned certificate gets no request through and
  // nothing is written.
  void unpinnedServerWritesNothing() {
    AccountWorld w(m_api->base(), QByteArray(32, '\x01'));
    m_api->takeLog();
    QVERIFY(prefetch(*w.backend));
    QVERIFY(!QDir(m_artDir).exists() || QDir(m_artDir).isEmpty());
    QCOMPARE(requestedArt(m_api->takeLog()), QStringList());
    const QStringList log = takeLog();
    QVERIFY2(
        logHas(log,
               QStringLiteral("%1 failed (first: %2: ").arg(allArtIds().size()).arg(allArtIds().first())),
        qPrintable(log.join('\n')));
  }

  // Without an account (a demo without a server) no cover is asked for.
  void noAccountNoCovers() {
    Model model;
    model.load();
    Engine engine(model, 1.0);
    Backend backend(model, engine, nullptr, true);
    backend.startArtPrefetch();
    QVERIFY(!backend.artPrefetching());
    QTest::qWait(200);
    QVERIFY(takeLog().filter("gameart").isEmpty());
  }
};

QTEST_GUILESS_MAIN(TstBackendArt)
#include "tst_backend_art.moc"
