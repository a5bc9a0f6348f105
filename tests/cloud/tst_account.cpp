// The API client against the reference API server (tidewell-api, a real
// process over TLS with a certificate made here): the request core, the
// certificate pin, tokens and their refresh, the stored login, the account
// operations and the server directory. A raw local responder stands in only
// for replies no sound server gives (a 500 that is not JSON, an empty 204).
#include "tidewell/cloud/account.h"
#include "tidewell/cloud/pins.h"
#include "tidewell/os/protect.h"

#include "relay/keyring.h"
#include "tests/support/apiprocess.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tw;
using tw::test::ApiProcess;

namespace {

const QString kEmail = QStringLiteral("jogador@tidewell.test");
const QString kPassword = QStringLiteral("senha-boa-123");
const QByteArray kMaster =
    QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// Answers every request on plain HTTP with one fixed reply and remembers
// what it was sent.
class RawResponder : public QTcpServer {
public:
  explicit RawResponder(QByteArray reply) : m_reply(std::move(reply)) {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = nextPendingConnection();
      connect(s, &QTcpSocket::readyRead, s, [this, s] {
        received += s->readAll();
        if (received.contains("\r\n\r\n")) {
          s->write(m_reply);
          s->disconnectFromHost();
        }
      });
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
  QByteArray received;

private:
  QByteArray m_reply;
};

QString errorOf(const std::function<void()>& fn, int* status = nullptr) {
  try {
    fn();
  } catch (const ApiError& e) {
    if (status)
      *status = e.status();
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("(no error)");
}

// A TLS connection to the server from `from` (any loopback address), the
// handshake done; nullptr when it could not be made.
std::unique_ptr<QSslSocket> rawConnection(quint16 port, const QString& from = QStringLiteral("127.0.0.1")) {
  auto s = std::make_unique<QSslSocket>();
  QObject::connect(s.get(), qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), s.get(),
                   [p = s.get()] { p->ignoreSslErrors(); });
  if (!s->bind(QHostAddress(from)))
    return nullptr;
  s->connectToHostEncrypted("127.0.0.1", port);
  return s->waitForEncrypted(10000) ? std::move(s) : nullptr;
}

// Whether the server closes the connection within `ms`.
bool closedWithin(QSslSocket& s, int ms) {
  QElapsedTimer t;
  t.start();
  while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < ms) {
    s.waitForReadyRead(50);
    s.readAll();
  }
  return s.state() != QAbstractSocket::ConnectedState;
}

// An answer's status line to a GET on a connection of its own, empty when
// none came.
QByteArray statusLine(QSslSocket& s, const QByteArray& path) {
  s.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  QByteArray reply;
  QElapsedTimer t;
  t.start();
  while (!reply.contains("\r\n") && t.elapsed() < 10000 && s.state() == QAbstractSocket::ConnectedState)
    if (s.waitForReadyRead(100))
      reply += s.readAll();
  return reply.left(reply.indexOf("\r\n"));
}

QByteArray plainGet(quint16 port, const QByteArray& path) {
  QTcpSocket s;
  s.connectToHost("127.0.0.1", port);
  if (!s.waitForConnected(5000))
    return {};
  s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray reply;
  while (s.waitForReadyRead(5000))
    reply += s.readAll();
  return reply;
}

QJsonObject readJson(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

} // namespace

class TstAccount : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QByteArray m_pin;
  std::unique_ptr<ApiProcess> m_api;
  int m_case = 0;

  QString mailDir() const { return m_tmp.path() + "/data/mail"; }
  std::unique_ptr<Account> client(const QString& base = {}) {
    auto a = std::make_unique<Account>(base.isEmpty() ? m_api->base() : base);
    a->setPins({m_pin});
    return a;
  }
  QString sessionFile() const { return qEnvironmentVariable("APPDATA") + "/Tidewell/session.json"; }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    QCOMPARE(m_pin.size(), 32);
    QVERIFY(tw::test::writeTwoRelayDirectory(m_tmp.path() + "/directory.json", "1.0"));
    QDir().mkpath(m_tmp.path() + "/data");
    m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data",
                                         QStringList{"--directory", m_tmp.path() + "/directory.json",
                                                     "--master-key", QString::fromLatin1(kMaster.toHex()),
                                                     "--account", kEmail + ":" + kPassword, "--metrics",
                                                     "127.0.0.1:0"});
    QVERIFY(m_api->port != 0);
    QVERIFY(m_api->metricsPort != 0);
  }
  void init() {
    // A fresh installation per case.
    const QString appdata = m_tmp.path() + QStringLiteral("/appdata%1").arg(++m_case);
    QDir().mkpath(appdata);
    qputenv("APPDATA", appdata.toUtf8());
  }
  void cleanupTestCase() { QCOMPARE(m_api->stop(), 0); }

  // --- request core --------------------------------------------------------------------

  void requestCore() {
    auto a = client(m_api->base() + "/"); // a trailing slash changes nothing
    QCOMPARE(a->apiBase(), m_api->base());
    a->login(kEmail, kPassword);
    QVERIFY(a->isLoggedIn());
    const QJsonObject me = a->call("GET", "/v1/me", QJsonObject{{"ignored", true}}, a->accessToken());
    QCOMPARE(me.value("email").toString(), kEmail);
    int status = 0;
    // Only "GET" and "DELETE" are those methods: "get" is a POST.
    QCOMPARE(errorOf([&] { a->call("get", "/v1/me", {}, a->accessToken()); }, &status),
             QString("método não permitido"));
    QCOMPARE(status, 405);
    QCOMPARE(errorOf(
                 [&] {
                   a->call("POST", "/v1/login", QJsonObject{{"email", kEmail}, {"password", "errada-123"}});
                 },
                 &status),
             QString("Email ou senha incorretos"));
    QCOMPARE(status, 401);
    QCOMPARE(errorOf([&] { a->call("GET", "/v1/nada"); }, &status), QString("não encontrado"));
    QCOMPARE(status, 404);
    QVERIFY(m_api->takeLog().contains("request: GET /v1/me"));
  }

  void repliesNoServerShouldGive_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("status");
    QTest::newRow("500 not JSON")
        << QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!")
        << "erro do servidor (500)" << 500;
    QTest::newRow("502 with detail")
        << QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 14\r\n\r\n{\"detail\":\"x\"}") << "x"
        << 502;
    QTest::newRow("empty 2xx") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << "" << 0;
  }
  void repliesNoServerShouldGive() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    QFETCH(int, status);
    RawResponder raw(reply);
    Account a(raw.base());
    if (error.isEmpty()) {
      QCOMPARE(a.call("DELETE", "/v1/x", QJsonObject{{"k", 1}}), QJsonObject());
      QVERIFY(!raw.received.contains("{")); // a DELETE carries no body
      return;
    }
    int got = -1;
    QCOMPARE(errorOf([&] { a.call("POST", "/v1/x", QJsonObject{{"k", 1}}); }, &got), error);
    QCOMPARE(got, status);
    QVERIFY(raw.received.contains("\"k\": 1"));
    QVERIFY(raw.received.contains("Content-Type: application/json"));
  }

  void unreachableServer() {
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    Account a(QStringLiteral("https://127.0.0.1:%1").arg(port));
    int status = -1;
    QCOMPARE(errorOf([&] { a.call("GET", "/v1/me"); }, &status),
             QString("sem conexão com o servidor Tidewell"));
    QCOMPARE(status, 0);
  }

  // A server whose certificate is not pinned never gets a byte of the
  // request, the bearer token included: the server itself says so.
  void unpinnedServerGetsNoRequestByte() {
    auto good = client();
    good->login(kEmail, kPassword);
    m_api->takeLog();
    Account a(m_api->base());
    a.setPins({QByteArray(32, '\x11')});
    int status = -1;
    QCOMPARE(errorOf([&] { a.call("GET", "/v1/me", {}, good->accessToken()); }, &status),
             QString("sem conexão com o servidor Tidewell"));
    QCOMPARE(status, 0);
    // The server saw the connection end in the handshake or with no byte
    // read, and never a request.
    QString log;
    QTRY_VERIFY2((log += m_api->takeLog()).contains("tls: ") || log.contains("connection closed after"),
                 qPrintable(log));
    QVERIFY2(!log.contains("connection closed after") ||
                 log.contains("connection closed after 0 request bytes"),
             qPrintable(log));
    QVERIFY2(!log.contains("request:"), qPrintable(log));
  }

  // What another client may send: a body that is not JSON, or one larger
  // than any request needs; refused in words, and the server goes on.
  void badRequestsAreRefusedInWords_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::newRow("not JSON") << QByteArray("email=x") << 400 << "o corpo precisa ser um objeto JSON";
    QTest::newRow("an array") << QByteArray("[1]") << 400 << "o corpo precisa ser um objeto JSON";
  }
  void badRequestsAreRefusedInWords() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, detail);
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(m_api->base() + "/v1/login"));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* r = nam.post(req, body);
    connect(r, &QNetworkReply::sslErrors, r, [r] { r->ignoreSslErrors(); });
    QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 20000);
    QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(QJsonDocument::fromJson(r->readAll()).object().value("detail").toString(), detail);
    delete r;
    auto a = client();
    a->login(kEmail, kPassword); // still serving
    QVERIFY(a->isLoggedIn());
  }

  // A body announced larger than any request needs is refused before it
  // is read.
  void oversizedBodyIsRefusedUpFront() {
    QSslSocket s;
    connect(&s, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), &s,
            [&s] { s.ignoreSslErrors(); });
    s.connectToHostEncrypted("127.0.0.1", m_api->port);
    QVERIFY(s.waitForEncrypted(10000));
    s.write("POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n{");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += s.readAll()).contains("corpo grande demais"), 10000);
    QVERIFY2(reply.startsWith("HTTP/1.1 413 "), reply.constData());
  }

  // Framing a balancer in front could read otherwise than the server: two
  // lengths (different or the same), a length that is not plain digits,
  // two Host headers. Refused, and the connection closed.
  void ambiguousFramingIsRefused_data() {
    QTest::addColumn<QByteArray>("headers");
    QTest::newRow("two different lengths")
        << QByteArray("Host: x\r\nContent-Length: 2\r\nContent-Length: 40\r\n");
    QTest::newRow("the same length twice")
        << QByteArray("Host: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n");
    QTest::newRow("a signed length") << QByteArray("Host: x\r\nContent-Length: +2\r\n");
    QTest::newRow("a length list") << QByteArray("Host: x\r\nContent-Length: 2, 2\r\n");
    QTest::newRow("two hosts") << QByteArray("Host: x\r\nHost: y\r\nContent-Length: 2\r\n");
  }
  void ambiguousFramingIsRefused() {
    QFETCH(QByteArray, headers);
    QSslSocket s;
    connect(&s, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), &s,
            [&s] { s.ignoreSslErrors(); });
    s.connectToHostEncrypted("127.0.0.1", m_api->port);
    QVERIFY(s.waitForEncrypted(10000));
    s.write("POST /v1/login HTTP/1.1\r\n" + headers + "\r\n{}GET /v1/latest HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT(
        (reply += s.readAll()).contains("\r\n\r\n") && s.state() != QAbstractSocket::ConnectedState, 10000);
    reply += s.readAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 400 "), reply.constData());
    // Nothing after the refusal was taken as a request.
    QCOMPARE(reply.count("HTTP/1.1 "), 1);
  }

  // Headers sent a byte at a time do not hold a connection: they have a
  // deadline of their own, whatever the pace.
  void slowHeadersAreCut() {
    auto s = rawConnection(m_api->port);
    QVERIFY(s);
    s->write("GET /v1/latest HTTP/1.1\r\nHost: x\r\n");
    QElapsedTimer t;
    t.start();
    while (s->state() == QAbstractSocket::ConnectedState && t.elapsed() < 25000) {
      s->write("X");
      s->waitForReadyRead(1000);
    }
    QCOMPARE(s->state(), QAbstractSocket::UnconnectedState);
  }

  // One address cannot take every connection: past its share its new ones
  // are closed, while another address is served.
  void connectionsPerAddress() {
    std::vector<std::unique_ptr<QSslSocket>> mine;
    bool cut = false;
    while (!cut && mine.size() < 40) {
      auto s = rawConnection(m_api->port);
      QVERIFY(s);
      cut = closedWithin(*s, 300);
      mine.push_back(std::move(s));
    }
    QVERIFY(cut);
    QVERIFY(mine.size() <= 33); // other cases' clients may hold some
    QVERIFY(mine.front()->state() == QAbstractSocket::ConnectedState);
    auto other = rawConnection(m_api->port, "127.0.0.2");
    QVERIFY(other);
    QVERIFY(statusLine(*other, "/v1/latest").startsWith("HTTP/1.1 "));
    mine.clear(); // closed: the address is served again
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          auto again = rawConnection(m_api->port);
          return again && statusLine(*again, "/v1/latest").startsWith("HTTP/1.1 ");
        }(),
        5000);
  }

  // A user's event streams are limited: a new one ends the oldest. They do
  // not count as their address's request connections.
  void streamsPerUser() {
    auto a = client();
    const QJsonObject tokens =
        a->call("POST", "/v1/login", QJsonObject{{"email", kEmail}, {"password", kPassword}});
    const QByteArray bearer = tokens.value("access_token").toString().toLatin1();
    QVERIFY(!bearer.isEmpty());
    std::vector<std::unique_ptr<QSslSocket>> streams;
    for (int i = 0; i < 9; ++i) {
      auto s = rawConnection(m_api->port);
      QVERIFY(s);
      s->write("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer + "\r\n\r\n");
      QByteArray head;
      QTRY_VERIFY_WITH_TIMEOUT((head += s->readAll()).contains(": connected"), 10000);
      QVERIFY(head.startsWith("HTTP/1.1 200 "));
      streams.push_back(std::move(s));
    }
    QVERIFY(closedWithin(*streams.front(), 5000));
    for (std::size_t i = 1; i < streams.size(); ++i)
      QCOMPARE(streams[i]->state(), QAbstractSocket::ConnectedState);
    // With streams open, the address still has all its request connections.
    std::vector<std::unique_ptr<QSslSocket>> requests;
    for (int i = 0; i < 30; ++i) {
      requests.push_back(rawConnection(m_api->port));
      QVERIFY(requests.back());
    }
    QTest::qWait(500);
    for (const auto& s : requests)
      QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
  }

  // The operators' port: health while the database answers, and Prometheus
  // figures that follow what was served.
  void metricsAndHealth() {
    client()->login(kEmail, kPassword);
    const QByteArray health = plainGet(m_api->metricsPort, "/healthz");
    QVERIFY2(health.startsWith("HTTP/1.1 200"), health.constData());
    QVERIFY(health.endsWith("ok\n"));
    const QByteArray metrics = plainGet(m_api->metricsPort, "/metrics");
    QVERIFY2(metrics.contains("text/plain; version=0.0.4"), metrics.constData());
    static const QRegularExpression loginsOk("\ntidewell_api_logins_total\\{result=\"ok\"\\} ([1-9]\\d*)\n");
    QVERIFY2(loginsOk.match(QString::fromUtf8(metrics)).hasMatch(), metrics.constData());
    QVERIFY(metrics.contains("tidewell_api_requests_total{route=\"/v1/login\",status=\"200\"} "));
    QVERIFY(metrics.contains("tidewell_api_request_seconds_bucket{le=\"+Inf\"} "));
    QVERIFY(metrics.contains("tidewell_api_pool_threads{pool=\"heavy\"} "));
    QVERIFY(metrics.contains("tidewell_api_pool_queued{pool=\"request\"} "));
    QVERIFY(metrics.contains("\ntidewell_api_event_streams "));
    QVERIFY(plainGet(m_api->metricsPort, "/v1/me").startsWith("HTTP/1.1 404"));
  }

  // TLS 1.2 only with forward-secret key exchange and AEAD encryption.
  void tls12SuitesAreForwardSecretAead_data() {
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("ECDHE with AES-GCM") << "ECDHE-RSA-AES128-GCM-SHA256" << true;
    QTest::newRow("ECDHE with ChaCha20-Poly1305") << "ECDHE-RSA-CHACHA20-POLY1305" << true;
    QTest::newRow("RSA key exchange") << "AES128-GCM-SHA256" << false;
    QTest::newRow("CBC") << "ECDHE-RSA-AES128-SHA256" << false;
    QTest::newRow("pre-shared key") << "ECDHE-PSK-CHACHA20-POLY1305" << false;
  }
  void tls12SuitesAreForwardSecretAead() {
    QFETCH(QString, cipher);
    QFETCH(bool, accepted);
    const QSslCipher c(cipher, QSsl::TlsV1_2);
    if (c.isNull())
      QSKIP("this OpenSSL does not offer the suite");
    QSslSocket s;
    QSslConfiguration conf = s.sslConfiguration();
    conf.setProtocol(QSsl::TlsV1_2);
    conf.setCiphers({c});
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    s.setSslConfiguration(conf);
    s.connectToHostEncrypted("127.0.0.1", m_api->port);
    QCOMPARE(s.waitForEncrypted(10000), accepted);
  }

  // --- tokens and the stored login ---------------------------------------------------------

  void refreshRules() {
    auto a = client();
    QVERIFY(!a->refresh()); // nothing stored: no request
    QVERIFY(!m_api->takeLog().contains("/v1/refresh"));

    a->login(kEmail, kPassword);
    const QString firstRefresh = a->snapshot().refreshToken;
    QVERIFY(!firstRefresh.isEmpty());
    const QString firstAccess = a->accessToken();
    QVERIFY(a->refresh());
    QVERIFY(a->accessToken() != firstAccess);
    QVERIFY(a->snapshot().refreshToken != firstRefresh); // used once

    // Another installation presenting this login's refresh token: refused
    // (403), and forgotten on disk.
    const QJsonObject stored = readJson(sessionFile());
    const QString otherDir = qEnvironmentVariable("APPDATA") + "-other";
    QDir().mkpath(otherDir + "/Tidewell");
    QFile other(otherDir + "/Tidewell/session.json");
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write(QJsonDocument(QJsonObject{{"uuid", "0123456789abcdef0123456789abcdef"},
                                          {"refresh_token", a->snapshot().refreshToken}})
                    .toJson());
    other.close();
    qputenv("APPDATA", otherDir.toUtf8());
    auto b = client();
    QVERIFY(b->hasRefreshToken());
    QVERIFY(!b->refresh());
    QVERIFY(!b->hasRefreshToken());
    QCOMPARE(Account(m_api->base()).hasRefreshToken(), false); // on disk too
    Q_UNUSED(stored)
  }

  void refreshKeepsTheTokenWhenTheServerFails() {
    {
      QDir().mkpath(qEnvironmentVariable("APPDATA") + "/Tidewell");
      QFile f(sessionFile());
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(R"({"device_id": "abc", "refresh_token": "r"})"); // the old plain layout
    }
    RawResponder raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}");
    Account a(raw.base());
    QVERIFY(a.hasRefreshToken());
    const QByteArray material = QByteArray("abc|") + QByteArray::fromStdString(os::machineId());
    QCOMPARE(
        a.deviceId(),
        QString::fromLatin1(QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex().left(32)));
    QVERIFY(!a.refresh());
    QVERIFY(raw.received.contains("\"refresh_token\": \"r\""));
    QVERIFY(Account(raw.base()).hasRefreshToken()); // kept on disk
  }

  // A database the server cannot use (SQLite: another process holds the
  // write lock; PostgreSQL: the server stopped) is the server's trouble,
  // not a sign-out: 503 with a Portuguese reason and Retry-After, nothing
  // written and answered as done, and the login still works afterwards.
  void aDatabaseOutageIsNotASignOut() {
    auto a = client();
    a->login(kEmail, kPassword);
    a->fetchMe();
    const QString nameBefore = a->snapshot().account.value("name").toString();
    const QString refreshBefore = a->snapshot().refreshToken;
    QVERIFY(!refreshBefore.isEmpty());

    // The database comes back however the checks below end.
    struct GiveBack {
      std::function<void()> fn;
      ~GiveBack() {
        if (fn)
          fn();
      }
    } giveBack;
    if (tw::test::apiOnPostgres()) {
      tw::test::sharedPostgres().stop();
      giveBack.fn = [] { tw::test::sharedPostgres().restart(); };
    } else {
      auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
      db.setDatabaseName(m_tmp.path() + "/data/api.db");
      QVERIFY(db.open());
      QVERIFY(QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE")));
      giveBack.fn = [] {
        {
          QSqlDatabase held = QSqlDatabase::database(QStringLiteral("holder"));
          QSqlQuery(held).exec(QStringLiteral("ROLLBACK"));
          held.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
      };
    }
    int status = 0;
    const QString renamed = errorOf([&] { a->rename(QStringLiteral("Nome Que Não Fica")); }, &status);
    QCOMPARE(status, 503);
    QVERIFY2(renamed.contains(QStringLiteral("banco de dados")), qPrintable(renamed));
    QVERIFY(!a->refresh());
    QVERIFY(a->hasRefreshToken());
    QCOMPARE(a->snapshot().refreshToken, refreshBefore);
    QVERIFY(Account(m_api->base()).hasRefreshToken()); // on disk too
    {
      // When to try again, as HTTP says it.
      QNetworkAccessManager nam;
      QNetworkRequest req(QUrl(m_api->base() + "/v1/refresh"));
      req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
      QNetworkReply* r = nam.post(
          req, QJsonDocument(QJsonObject{{"refresh_token", refreshBefore}, {"device_id", a->deviceId()}})
                   .toJson());
      connect(r, &QNetworkReply::sslErrors, r, [r] { r->ignoreSslErrors(); });
      QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 20000);
      QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
      QCOMPARE(r->rawHeader("Retry-After"), QByteArray("5"));
      // Like every answer, never to be sniffed as something else.
      QCOMPARE(r->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
      delete r;
    }
    std::exchange(giveBack.fn, nullptr)();

    // Back: the same refresh token works, and the name was never changed.
    QTRY_VERIFY_WITH_TIMEOUT(a->refresh(), 20000);
    a->fetchMe();
    QCOMPARE(a->snapshot().account.value("name").toString(), nameBefore);
  }

  void freshInstallationWritesItsId() {
    Account a(m_api->base());
    QCOMPARE(a.deviceId().size(), 32);
    QVERIFY(!a.hasRefreshToken());
    QFile f(sessionFile());
    QVERIFY(f.exists());
    QCOMPARE(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                QFileDevice::WriteOther),
             QFileDevice::Permissions());
    const QJsonObject doc = readJson(sessionFile());
    const bool sealed = os::protectForUser(std::vector<std::uint8_t>{1}).has_value();
    QVERIFY(!qEnvironmentVariableIsSet("TW_REQUIRE_KEYRING") || sealed);
    if (!sealed) { // no keyring here: the owner-only plain layout
      QCOMPARE(doc.value("uuid").toString().size(), 32);
      QCOMPARE(doc.value("refresh_token").toString(), QString());
    } else {
      QCOMPARE(doc.value("v").toInt(), 2);
    }
    QCOMPARE(Account(m_api->base()).deviceId(), a.deviceId()); // stable across starts
  }

  // --- the server directory ----------------------------------------------------------------

  void directoryAndRelayKey() {
    auto a = client();
    a->login(kEmail, kPassword);
    a->fetchServers();
    QCOMPARE(a->relayLines(), QStringList({"SP|br|10.0.0.1:7000", "MIA|us|10.0.0.2:7001"}));
    const AccountSnapshot s = a->snapshot();
    QVERIFY(s.credentialPresent && s.directoryLoaded);
    QVERIFY(s.uid != 0);
    QVERIFY(s.exp > QDateTime::currentSecsSinceEpoch());
    // The key a relay started with the same master key derives.
    const std::vector<std::uint8_t> master(kMaster.begin(), kMaster.end());
    const auto expected = twr::Keyring::deriveUserKey(master, s.uid, s.exp);
    QCOMPARE(s.relayKey,
             QByteArray(reinterpret_cast<const char*>(expected.data()), qsizetype(expected.size())));
    QCOMPARE(s.config.value("announce").toString(), QString("Manutenção às 3h"));
    QCOMPARE(s.account.value("email").toString(), kEmail);
  }

  // --- account operations --------------------------------------------------------------------

  void registerVerifyRenameAndDelete() {
    auto a = client();
    const QString email = QStringLiteral("novo%1@tidewell.test").arg(m_case);
    QCOMPARE(errorOf([&] { a->registerAccount(email, "curta", ""); }),
             QString("A senha precisa ter de 8 a 128 caracteres"));
    QCOMPARE(errorOf([&] { a->registerAccount("sem-arroba", "senha-longa-1", ""); }),
             QString("Email inválido"));
    a->registerAccount(email, "senha-longa-1", "");
    QVERIFY(a->isLoggedIn());
    QCOMPARE(a->snapshot().account.value("email_verified").toBool(), false);
    QCOMPARE(errorOf([&] { a->registerAccount(email, "senha-longa-1", ""); }),
             QString("Esse email já tem conta — entre ou recupere a senha"));

    QTRY_VERIFY(!tw::test::mails(mailDir()).isEmpty());
    const QString mail = tw::test::mails(mailDir()).constLast();
    QVERIFY(mail.contains("To: " + email));
    const QString code = tw::test::codeIn(mail);
    QCOMPARE(code.size(), 6);
    QCOMPARE(errorOf([&] { a->verifyEmail(code == "000000" ? "111111" : "000000"); }),
             QString("Código incorreto"));
    a->verifyEmail(code);
    QCOMPARE(a->snapshot().account.value("email_verified").toBool(), true);

    QCOMPARE(errorOf([&] { a->rename(" a "); }), QString("Nome precisa ter 2–24 caracteres"));
    a->rename(QString(24, u'x'));
    a->fetchMe();
    QCOMPARE(a->snapshot().account.value("name").toString(), QString(24, u'x'));

    a->uploadSession(
        QJsonObject{{"dur_s", 120}, {"direct_ms", 80.0}, {"relay_ms", 30.0}, {"version", "1.1.29"}});
    a->fetchMe();
    const QJsonObject account = a->snapshot().account;
    QCOMPARE(account.value("stats").toObject().value("sessions").toInt(), 1);
    bool firstBoost = false;
    for (const QJsonValue& b : account.value("badges").toArray())
      firstBoost |=
          b.toObject().value("id").toString() == u"first_boost" && b.toObject().value("earned").toBool();
    QVERIFY(firstBoost);

    a->deleteRemote();
    int status = 0;
    errorOf([&] { a->fetchMe(); }, &status);
    QCOMPARE(status, 401);
    QCOMPARE(errorOf([&] { client()->login(email, "senha-longa-1"); }), QString("Email ou senha incorretos"));
  }

  void passwordReset() {
    auto a = client();
    const QString email = QStringLiteral("esquecido%1@tidewell.test").arg(m_case);
    a->registerAccount(email, "senha-antiga-1", "");
    a->forgotPassword(email);
    a->forgotPassword(QStringLiteral("ninguem@tidewell.test")); // same answer, no mail
    QString code;
    QTRY_VERIFY(!(code =
                      [&] {
                        for (const QString& m : tw::test::mails(mailDir()))
                          if (m.contains("To: " + email) && m.contains("redefinir"))
                            return tw::test::codeIn(m);
                        return QString();
                      }())
                     .isEmpty());
    QCOMPARE(errorOf([&] { a->resetPassword(email, "12345", "senha-nova-12"); }),
             QString("Código incorreto ou expirado"));
    a->resetPassword(email, code, "senha-nova-12");
    QVERIFY(!a->refresh()); // every device signs in again
    QCOMPARE(errorOf([&] { client()->login(email, "senha-antiga-1"); }),
             QString("Email ou senha incorretos"));
    client()->login(email, "senha-nova-12");
    for (const QString& m : tw::test::mails(mailDir()))
      QVERIFY(!m.contains("ninguem@"));
  }

  void avatarChecks() {
    auto a = client();
    a->login(kEmail, kPassword);
    QImage picture(16, 8, QImage::Format_ARGB32);
    picture.fill(QColor(0, 128, 255, 100));
    QByteArray png;
    QBuffer out(&png);
    QVERIFY(picture.save(&out, "PNG"));
    png += "<html><script>alert(1)</script></html>"; // carried after the image's end
    a->uploadAvatar(png, "image/png");
    a->fetchMe();
    const QString id = a->snapshot().account.value("avatar").toString();
    QVERIFY(id.endsWith(".png"));
    // Served by its id, without a login: the picture, encoded again, and
    // nothing else that came with it.
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(m_api->base() + "/v1/avatars/" + id));
    QNetworkReply* r = nam.get(req);
    connect(r, &QNetworkReply::sslErrors, r, [r] { r->ignoreSslErrors(); });
    QTRY_VERIFY(r->isFinished());
    const QByteArray served = r->readAll();
    QVERIFY(!served.contains("<html>"));
    QCOMPARE(QImage::fromData(served, "PNG").convertToFormat(QImage::Format_ARGB32), picture);
    QCOMPARE(r->header(QNetworkRequest::ContentTypeHeader).toString(), QString("image/png"));
    QCOMPARE(r->rawHeader("X-Content-Type-Options"), QByteArray("nosniff"));
    delete r;

    QCOMPARE(errorOf([&] { a->uploadAvatar("just text", "image/png"); }),
             QString("Envie uma imagem PNG, JPG ou GIF"));
    // Only the first bytes of a PNG: no image in it.
    QCOMPARE(errorOf([&] { a->uploadAvatar(QByteArray("\x89PNG\r\n\x1a\n<html>", 14), "image/png"); }),
             QString("Envie uma imagem PNG, JPG ou GIF"));
    QByteArray big("\xff\xd8\xff", 3);
    big += QByteArray(4 * 1024 * 1024, 'j');
    int status = 0;
    QCOMPARE(errorOf([&] { a->uploadAvatar(big, "image/jpeg"); }, &status),
             QString("Imagem muito grande — máx. 4 MB"));
    QCOMPARE(status, 413);
    // A header that claims more pixels than allowed is refused before
    // anything is decoded.
    QImage wide(4097, 1, QImage::Format_RGB32);
    wide.fill(Qt::white);
    QByteArray widePng;
    QBuffer wideOut(&widePng);
    QVERIFY(wide.save(&wideOut, "PNG"));
    QCOMPARE(errorOf([&] { a->uploadAvatar(widePng, "image/png"); }, &status),
             QString("Imagem muito grande — máx. 4096×4096 pixels"));
    QCOMPARE(status, 413);
  }

  // Mails with a code: at most 5 an hour to one e-mail address, counted the
  // same whether or not it has an account (the answers do not tell them
  // apart); the refusal says when to try again.
  void codeMailsAreLimited() {
    auto a = client();
    const QString known = QStringLiteral("correio%1@tidewell.test").arg(m_case);
    a->registerAccount(known, "senha-longa-1", ""); // its confirmation mail
    const int before = tw::test::mails(mailDir()).size();
    for (int i = 0; i < 5; ++i) {
      a->forgotPassword(known);
      a->forgotPassword(QStringLiteral("ninguem%1@tidewell.test").arg(m_case));
    }
    QCOMPARE(tw::test::mails(mailDir()).size(), before + 5);
    int status = 0;
    const QString refusedKnown = errorOf([&] { a->forgotPassword(known); }, &status);
    QCOMPARE(status, 429);
    QCOMPARE(refusedKnown, QString("E-mails demais — espere um pouco antes de pedir outro código"));
    status = 0;
    const QString refusedUnknown =
        errorOf([&] { a->forgotPassword(QStringLiteral("ninguem%1@tidewell.test").arg(m_case)); }, &status);
    QCOMPARE(status, 429);
    QCOMPARE(refusedUnknown, refusedKnown);
    QCOMPARE(tw::test::mails(mailDir()).size(), before + 5);
  }

  void loginAttemptsAreLimited() {
    auto a = client();
    const QString email = QStringLiteral("alvo%1@tidewell.test").arg(m_case);
    a->registerAccount(email, "senha-certa-1", "");
    for (int i = 0; i < 5; ++i)
      QCOMPARE(errorOf([&] { a->login(email, "errada-000"); }), QString("Email ou senha incorretos"));
    int status = 0;
    QCOMPARE(errorOf([&] { a->login(email, "senha-certa-1"); }, &status),
             QString("Muitas tentativas — espere alguns minutos"));
    QCOMPARE(status, 429);
  }
};

QTEST_GUILESS_MAIN(TstAccount)
#include "tst_account.moc"
