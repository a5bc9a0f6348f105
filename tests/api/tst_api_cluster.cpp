// The server side past one machine, on loopback: one PostgreSQL server, two
// tidewell-api servers sharing it, three tidewell-relay servers that know
// only the master key (no shared secret). Users signed in on either API get
// the same relay list and per-user keys that every relay accepts, spoken to
// with the application's own relay messages.
#include "tests/support/apiprocess.h"
#include "tests/support/listeningport.h"
#include "tests/support/postgresserver.h"

#include "relay/keyring.h"
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/protocol.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <sodium.h>

#include <memory>

using namespace tw;
using tw::test::ApiProcess;
using tw::test::PostgresServer;

namespace {

const QString kDatabase = QStringLiteral("tw_cluster");

struct Answer {
  int status = 0;
  QJsonObject body;
};

// What a signed-in program holds: its tokens and, once fetched, the relay
// list and its relay key.
struct Login {
  QString access;
  QString refresh;
  QString device;
  QJsonArray servers;
  qint64 uid = 0;
  qint64 exp = 0;
  QByteArray key;

  RelayCredential credential() const {
    return RelayCredential(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.constData()),
                                      std::size_t(key.size())),
        quint32(uid), quint32(exp), true);
  }
};

// A relay started with the master key only.
class MasterKeyRelay {
public:
  explicit MasterKeyRelay(const QString& masterKeyFile) {
    m_proc.start(QStringLiteral(TIDEWELL_RELAY_BIN), {"--listen", "127.0.0.1:0", "--master-key-file",
                                                      masterKeyFile, "--workers", "1", "--allow-private"});
    if (m_proc.waitForStarted(10000))
      port = tw::test::listeningPort(m_proc, 10000);
  }
  ~MasterKeyRelay() {
    m_proc.kill();
    m_proc.waitForFinished();
  }
  quint16 port = 0;

private:
  QProcess m_proc;
};

// True when the relay answers a PING sealed with this credential.
bool pongFrom(quint16 port, const RelayCredential& cred, int timeoutMs) {
  QUdpSocket sock;
  if (!sock.bind(QHostAddress::LocalHost, 0))
    return false;
  const quint32 probe = randombytes_random();
  sock.writeDatagram(protocol::buildPing(cred, probe), QHostAddress::LocalHost, port);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    while (sock.hasPendingDatagrams()) {
      const QNetworkDatagram d = sock.receiveDatagram();
      try {
        const Packet p = openDatagram(cred, d.data());
        if (p.type == quint8(PacketType::PONG) && p.id == probe)
          return true;
      } catch (const BadPacket&) {
      }
    }
    (void)QTest::qWaitFor([&] { return sock.hasPendingDatagrams(); }, 50);
  }
  return false;
}

} // namespace

class TstApiCluster : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  std::unique_ptr<PostgresServer> m_pg;
  QByteArray m_master;
  QString m_masterFile;
  std::vector<std::unique_ptr<MasterKeyRelay>> m_relays;
  std::unique_ptr<ApiProcess> m_a, m_b;
  QNetworkAccessManager m_nam;
  QSslConfiguration m_tls;
  int m_device = 0;

  QString dbUrl() const { return m_pg->url(kDatabase); }

  // Runs tidewell-api once with these arguments; its exit code and output.
  int admin(const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.start(QStringLiteral(TIDEWELL_API_BIN), QStringList{"--db", dbUrl()} + args);
    if (!p.waitForFinished(30000))
      return -1;
    if (out)
      *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  QNetworkRequest request(const ApiProcess& api, const QString& path, const QString& bearer) {
    return request(api.base(), path, bearer);
  }
  QNetworkRequest request(const QString& base, const QString& path, const QString& bearer) {
    QNetworkRequest r(QUrl(base + path));
    r.setSslConfiguration(m_tls);
    r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!bearer.isEmpty())
      r.setRawHeader("Authorization", "Bearer " + bearer.toLatin1());
    return r;
  }

  Answer call(const ApiProcess& api, const QByteArray& method, const QString& path,
              const QJsonObject& body = {}, const QString& bearer = {}) {
    return call(api.base(), method, path, body, bearer);
  }
  Answer call(const QString& base, const QByteArray& method, const QString& path,
              const QJsonObject& body = {}, const QString& bearer = {}) {
    QNetworkReply* reply = method == "GET"
                               ? m_nam.get(request(base, path, bearer))
                               : m_nam.sendCustomRequest(request(base, path, bearer), method,
                                                         QJsonDocument(body).toJson(QJsonDocument::Compact));
    (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000);
    Answer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return a;
  }

  // The status of a small speed-test download, with this X-Forwarded-For
  // (none when empty).
  int speedTestStatus(const QString& base, const QByteArray& forwardedFor) {
    QNetworkRequest r = request(base, "/v1/speedtest/down?kb=1", {});
    if (!forwardedFor.isEmpty())
      r.setRawHeader("X-Forwarded-For", forwardedFor);
    QNetworkReply* reply = m_nam.get(r);
    (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  }

  Login fromTokens(const Answer& a, const QString& device) {
    Login l;
    l.access = a.body.value("access_token").toString();
    l.refresh = a.body.value("refresh_token").toString();
    l.device = device;
    return l;
  }

  // Signs in (registering first when asked) on one API.
  Login signIn(const ApiProcess& api, const QString& email, bool registering) {
    const QString device = QStringLiteral("device-%1").arg(++m_device);
    const Answer a = call(api, "POST", registering ? "/v1/register" : "/v1/login",
                          {{"email", email}, {"password", "senha-boa-123"}, {"device_id", device}});
    if (a.status != 200)
      qWarning("sign-in of %s: %d %s", qUtf8Printable(email), a.status,
               qUtf8Printable(a.body.value("detail").toString()));
    return fromTokens(a, device);
  }

  // The relay list and the relay key, as the program fetches them.
  bool fetchServers(const ApiProcess& api, Login& l) {
    const Answer a = call(api, "GET", "/v1/servers", {}, l.access);
    if (a.status != 200)
      return false;
    l.servers = a.body.value("servers").toArray();
    const QJsonObject cred = a.body.value("credential").toObject();
    l.uid = cred.value("uid").toInteger();
    l.exp = cred.value("exp").toInteger();
    l.key = QByteArray::fromHex(cred.value("key").toString().toLatin1());
    return true;
  }

  QSet<quint16> relayPorts(const QJsonArray& servers) {
    QSet<quint16> ports;
    for (const QJsonValue& v : servers)
      ports.insert(quint16(v.toObject().value("port").toInt()));
    return ports;
  }

  QSet<quint16> startedPorts() const {
    QSet<quint16> ports;
    for (const auto& r : m_relays)
      ports.insert(r->port);
    return ports;
  }

  QString relayJson(int i) const {
    static const char* names[] = {"SP", "RJ", "MIA"};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"id", i + 1},
                                                       {"name", names[i]},
                                                       {"region", i == 2 ? "us" : "br"},
                                                       {"host", "127.0.0.1"},
                                                       {"port", m_relays[std::size_t(i)]->port}})
                                 .toJson(QJsonDocument::Compact));
  }

  std::unique_ptr<ApiProcess> startApi(const QString& name) {
    return std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/" + name,
                                        QStringList{"--db", dbUrl(), "--relays-from-db", "--master-key-file",
                                                    m_masterFile, "--directory",
                                                    m_tmp.path() + "/config.json"});
  }

private slots:
  void initTestCase() {
    QVERIFY(sodium_init() >= 0);
    QVERIFY(m_tmp.isValid());
    m_pg = std::make_unique<PostgresServer>();
    if (!m_pg->running())
      QSKIP(qPrintable("no PostgreSQL server for the test: " + m_pg->failure()));
    QVERIFY2(m_pg->createDatabase(kDatabase), qPrintable(m_pg->failure()));
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setCaCertificates(QSslCertificate::fromPath(m_tmp.path() + "/ca.pem"));

    m_master = QByteArray(32, Qt::Uninitialized);
    randombytes_buf(m_master.data(), std::size_t(m_master.size()));
    m_masterFile = m_tmp.path() + "/master.hex";
    QFile key(m_masterFile);
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(m_master.toHex() + "\n");
    key.close();
    key.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QFile config(m_tmp.path() + "/config.json");
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({"servers": [], "config": {"announce": "Manutenção às 3h"}})");
    config.close();

    for (int i = 0; i < 3; ++i) {
      m_relays.push_back(std::make_unique<MasterKeyRelay>(m_masterFile));
      QVERIFY(m_relays.back()->port != 0);
    }
    QString out;
    QCOMPARE(
        admin({"--add-relay", relayJson(0), "--add-relay", relayJson(1), "--add-relay", relayJson(2)}, &out),
        0);
    m_a = startApi("a");
    m_b = startApi("b");
    QVERIFY(m_a->port != 0);
    QVERIFY(m_b->port != 0);
  }

  // Servers starting at once on an empty database all find the tables
  // made (one makes them, the others wait for it).
  void serversStartingAtOnceShareOneSchema() {
    QVERIFY2(m_pg->createDatabase("tw_race"), qPrintable(m_pg->failure()));
    std::vector<std::unique_ptr<QProcess>> procs;
    for (int i = 0; i < 4; ++i) {
      procs.push_back(std::make_unique<QProcess>());
      procs.back()->start(QStringLiteral(TIDEWELL_API_BIN), {"--db", m_pg->url("tw_race"), "--list-relays"});
    }
    for (auto& p : procs) {
      QVERIFY(p->waitForFinished(30000));
      QCOMPARE(p->exitCode(), 0);
      QVERIFY2(p->readAllStandardError().isEmpty(), "no error");
    }
    QStringList tables = m_pg->sql("tw_race", "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"
                                              " ORDER BY tablename")
                             .split('\n');
    QCOMPARE(tables, QStringList({"attempts", "avatars", "codes", "families", "relays", "reports", "sessions",
                                  "tokens", "users"}));
  }

  // The relay list lives in the database, as the admin options left it.
  void relaysAreListed() {
    QString out;
    QCOMPARE(admin({"--list-relays"}, &out), 0);
    const QStringList lines = out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(QJsonDocument::fromJson(lines[0].toUtf8()).object().value("name").toString(),
             QStringLiteral("SP"));
  }

  void adminRefusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    QTest::newRow("password in the address")
        << QStringList{"--db", "postgresql://postgres:geheim@127.0.0.1:1/x", "--list-relays"}
        << "no password";
    QTest::newRow("no database name")
        << QStringList{"--db", "postgresql://postgres@127.0.0.1:1/", "--list-relays"} << "postgresql://";
    QTest::newRow("relay without a port")
        << QStringList{"--add-relay", R"({"id": 7, "host": "r.example"})"} << "port";
    QTest::newRow("relay without an id")
        << QStringList{"--add-relay", R"({"host": "r.example", "port": 7000})"} << "id";
    QTest::newRow("relay not JSON") << QStringList{"--add-relay", "SP,127.0.0.1,7000"} << "JSON";
    QTest::newRow("removing a missing relay") << QStringList{"--remove-relay", "99"} << "no such relay";
  }
  void adminRefusals() {
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    QString out;
    QCOMPARE(admin(args, &out), 2); // the later --db wins over the test's own
    QVERIFY2(out.contains(says), qPrintable(out));
    QCOMPARE(admin({"--list-relays"}, &out), 0);
    QCOMPARE(out.trimmed().split('\n').size(), 3);
  }

  // A single server on its SQLite file serves the relay list of its
  // database the same way.
  void relayListOnSqlite() {
    const QString data = m_tmp.path() + "/single";
    QVERIFY(QDir().mkpath(data));
    QString out;
    QCOMPARE(
        admin({"--db", data + "/api.db", "--add-relay", relayJson(0), "--add-relay", relayJson(2)}, &out), 0);
    ApiProcess single(m_tmp.path(), data, {"--relays-from-db", "--master-key-file", m_masterFile});
    QVERIFY(single.port != 0);
    Login l = signIn(single, "gina@tidewell.test", true);
    QVERIFY(fetchServers(single, l));
    QCOMPARE(relayPorts(l.servers), QSet<quint16>({m_relays[0]->port, m_relays[2]->port}));
    QVERIFY(pongFrom(m_relays[2]->port, l.credential(), 3000));
    QCOMPARE(admin({"--db", data + "/api.db", "--remove-relay", "1"}, &out), 0);
    QVERIFY(fetchServers(single, l));
    QCOMPARE(relayPorts(l.servers), QSet<quint16>({m_relays[2]->port}));
    QCOMPARE(single.stop(), 0);
  }

  // Users signed in through A, through B, and one user through both: each
  // gets the three relays and a key every relay accepts.
  void everyUserReachesEveryRelay() {
    Login aliceA = signIn(*m_a, "alice@tidewell.test", true);
    Login bobB = signIn(*m_b, "bob@tidewell.test", true);
    Login aliceB = signIn(*m_b, "alice@tidewell.test", false);
    QVERIFY(!aliceA.access.isEmpty() && !bobB.access.isEmpty() && !aliceB.access.isEmpty());
    QVERIFY(fetchServers(*m_a, aliceA));
    QVERIFY(fetchServers(*m_b, bobB));
    QVERIFY(fetchServers(*m_b, aliceB));
    for (const Login* l : {&aliceA, &bobB, &aliceB}) {
      QCOMPARE(l->servers.size(), 3);
      QCOMPARE(relayPorts(l->servers), startedPorts());
      QCOMPARE(l->key.size(), 32);
      QVERIFY(l->exp > QDateTime::currentSecsSinceEpoch());
      for (const auto& relay : m_relays)
        QVERIFY2(pongFrom(relay->port, l->credential(), 3000), qPrintable(QString::number(relay->port)));
    }
    QCOMPARE(aliceA.uid, aliceB.uid); // one user base
    QVERIFY(aliceA.uid != bobB.uid);
  }

  // A refresh token from A is good once, on whichever server uses it first.
  // Refresh tokens rotate on whichever server; a rotated one used again
  // ends its login (refresh-token reuse detection).
  void refreshTokenFromOneServerWorksAtTheOther() {
    const Login a = signIn(*m_a, "carol@tidewell.test", true);
    QVERIFY(!a.refresh.isEmpty());
    const Answer atB =
        call(*m_b, "POST", "/v1/refresh", {{"refresh_token", a.refresh}, {"device_id", a.device}});
    QCOMPARE(atB.status, 200);
    const Login b = fromTokens(atB, a.device);
    const Answer me = call(*m_a, "GET", "/v1/me", {}, b.access); // B's access token at A
    QCOMPARE(me.status, 200);
    QCOMPARE(me.body.value("email").toString(), QStringLiteral("carol@tidewell.test"));
    // Another login of the same user, on another device.
    const Login other = signIn(*m_b, "carol@tidewell.test", false);
    QVERIFY(!other.access.isEmpty());
    // The used token again: the login it belongs to ends, on both servers,
    // with every token issued to it since; the other login goes on.
    QCOMPARE(
        call(*m_a, "POST", "/v1/refresh", {{"refresh_token", a.refresh}, {"device_id", a.device}}).status,
        401);
    QCOMPARE(
        call(*m_b, "POST", "/v1/refresh", {{"refresh_token", b.refresh}, {"device_id", a.device}}).status,
        401);
    QCOMPARE(call(*m_b, "GET", "/v1/me", {}, b.access).status, 401);
    QCOMPARE(call(*m_a, "GET", "/v1/me", {}, other.access).status, 200);
    QCOMPARE(
        call(*m_a, "POST", "/v1/refresh", {{"refresh_token", other.refresh}, {"device_id", other.device}})
            .status,
        200);
  }

  void refusedCredentials_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("expired") << "expired";
    QTest::newRow("another user's id") << "uid";
    QTest::newRow("wrong key") << "key";
    QTest::newRow("key of another master") << "master";
    QTest::newRow("shared-secret form") << "shared";
  }
  // Keys that are not the master key's for that user and expiry open no
  // relay.
  void refusedCredentials() {
    QFETCH(QString, kind);
    Login l = signIn(*m_a, "alice@tidewell.test", false);
    QVERIFY(fetchServers(*m_a, l));
    const quint32 uid = quint32(l.uid), now = quint32(QDateTime::currentSecsSinceEpoch());
    std::optional<RelayCredential> cred;
    std::vector<std::uint8_t> key;
    const auto master = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(m_master.constData()), std::size_t(m_master.size()));
    if (kind == "expired") {
      key = twr::Keyring::deriveUserKey(master, uid, now - 60);
      cred.emplace(std::span<const std::uint8_t>(key), uid, now - 60, true);
    } else if (kind == "uid") {
      cred.emplace(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(l.key.constData()), 32u),
          uid + 1, quint32(l.exp), true);
    } else if (kind == "key") {
      key.resize(32);
      randombytes_buf(key.data(), key.size());
      cred.emplace(std::span<const std::uint8_t>(key), uid, quint32(l.exp), true);
    } else if (kind == "master") {
      const QByteArray other(32, 'x');
      key = twr::Keyring::deriveUserKey(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(other.constData()), 32u), uid,
          quint32(l.exp));
      cred.emplace(std::span<const std::uint8_t>(key), uid, quint32(l.exp), true);
    } else {
      cred.emplace(std::string_view("s3cret-relay"), 0, 0, false);
    }
    for (const auto& relay : m_relays) {
      QVERIFY(!pongFrom(relay->port, *cred, 500));
      QVERIFY(pongFrom(relay->port, l.credential(), 3000)); // the relay is there and answers the right key
    }
  }

  // An e-mail code mailed by one server is checked by the other, and wrong
  // tries on both count against it.
  void codesCountOnEveryServer() {
    const Login l = signIn(*m_a, "hana@tidewell.test", true);
    const auto codeMailedBy = [this](const QString& server) {
      QString code;
      for (const QString& m : tw::test::mails(m_tmp.path() + "/" + server + "/mail"))
        if (m.contains("hana@tidewell.test"))
          code = tw::test::codeIn(m);
      return code;
    };
    const QString code = codeMailedBy("a");
    QVERIFY(!code.isEmpty());
    const QString wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i)
      QCOMPARE(call(i % 2 ? *m_a : *m_b, "POST", "/v1/me/verify", {{"code", wrong}}, l.access).status, 400);
    const Answer usedUp = call(*m_a, "POST", "/v1/me/verify", {{"code", code}}, l.access);
    QCOMPARE(usedUp.status, 400);
    QCOMPARE(usedUp.body.value("detail").toString(), QStringLiteral("Código expirado — peça outro"));
    QCOMPARE(call(*m_b, "POST", "/v1/me/send-verify", {}, l.access).status, 200);
    const QString fresh = codeMailedBy("b");
    QVERIFY(!fresh.isEmpty());
    QCOMPARE(call(*m_a, "POST", "/v1/me/verify", {{"code", fresh}}, l.access).status, 200);
    QCOMPARE(call(*m_b, "POST", "/v1/me/verify", {{"code", fresh}}, l.access).status, 400); // used once
    QVERIFY(call(*m_b, "GET", "/v1/me", {}, l.access).body.value("email_verified").toBool());
  }

  // Failed logins count on every server: five through A and B close the
  // account's window on both.
  void loginLimitCountsOnEveryServer() {
    QVERIFY(!signIn(*m_a, "dave@tidewell.test", true).access.isEmpty());
    for (int i = 0; i < 5; ++i) {
      const ApiProcess& api = i % 2 ? *m_b : *m_a;
      QCOMPARE(call(api, "POST", "/v1/login", {{"email", "dave@tidewell.test"}, {"password", "errada-123"}})
                   .status,
               401);
    }
    for (const ApiProcess* api : {m_a.get(), m_b.get()})
      QCOMPARE(
          call(*api, "POST", "/v1/login", {{"email", "dave@tidewell.test"}, {"password", "senha-boa-123"}})
              .status,
          429);
  }

  // A program whose event stream is open on A hears of a change made
  // through B, and of a relay list changed by the operator.
  void changesReachStreamsOnTheOtherServer() {
    Login onA = signIn(*m_a, "erin@tidewell.test", true);
    Login onB = signIn(*m_b, "erin@tidewell.test", false);
    QNetworkReply* stream = m_nam.get(request(*m_a, "/v1/events", onA.access));
    QByteArray events;
    connect(stream, &QNetworkReply::readyRead, this, [&] { events += stream->readAll(); });
    // The stream is open once a first change shows up on it; changes are
    // made until then.
    QVERIFY(QTest::qWaitFor(
        [&] {
          call(*m_b, "POST", "/v1/name", {{"name", "Erin"}}, onB.access);
          return QTest::qWaitFor([&] { return events.contains("account"); }, 500);
        },
        15000));
    QString out;
    QCOMPARE(admin({"--remove-relay", "2"}, &out), 0);
    QVERIFY(QTest::qWaitFor([&] { return events.contains("\"reason\":\"directory\""); }, 10000));
    for (const ApiProcess* api : {m_a.get(), m_b.get()}) {
      Login l = onB;
      QVERIFY(fetchServers(*api, l));
      QCOMPARE(l.servers.size(), 2);
    }
    QCOMPARE(admin({"--add-relay", relayJson(1)}, &out), 0);
    disconnect(stream, nullptr, this, nullptr);
    stream->abort();
    stream->deleteLater();
    Login l = onA;
    QVERIFY(fetchServers(*m_b, l));
    QCOMPARE(relayPorts(l.servers), startedPorts());
  }

  // Behind a load balancer named with --trusted-proxy the per-address
  // limits count the address the balancer forwards; a server that does not
  // trust the peer ignores the header.
  void limitsFollowTheForwardedAddress() {
    ApiProcess behind(m_tmp.path(), m_tmp.path() + "/c",
                      {"--db", dbUrl(), "--relays-from-db", "--trusted-proxy", "127.0.0.1"});
    QVERIFY(behind.port != 0);
    const auto speedTest = [this](const ApiProcess& api, const QByteArray& forwardedFor) {
      return speedTestStatus(api.base(), forwardedFor);
    };
    for (int i = 0; i < 20; ++i)
      QCOMPARE(speedTest(behind, "198.51.100.9, 203.0.113.1"), 200);
    QCOMPARE(speedTest(behind, "203.0.113.1"), 429);
    QCOMPARE(speedTest(behind, "203.0.113.1, 203.0.113.2"), 200); // another client
    QCOMPARE(speedTest(behind, "not an address"), 200);           // counted as the balancer itself
    QCOMPARE(speedTest(*m_a, "203.0.113.1"), 200);                // not trusted there: 127.0.0.1 counts

    // Guessing from one address does not lock out the owner at another;
    // guessing from many locks the account until a password reset.
    const auto login = [this, &behind](const QByteArray& from, const QString& password) {
      QNetworkRequest r = request(behind, "/v1/login", {});
      r.setRawHeader("X-Forwarded-For", from);
      QNetworkReply* reply = m_nam.post(
          r, QJsonDocument(QJsonObject{{"email", "owner@tidewell.test"}, {"password", password}}).toJson());
      (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000);
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (status == 429)
        [&] { QVERIFY(!reply->rawHeader("Retry-After").isEmpty()); }();
      reply->deleteLater();
      return status;
    };
    QVERIFY(!signIn(behind, "owner@tidewell.test", true).access.isEmpty());
    for (int i = 0; i < 5; ++i)
      QCOMPARE(login("198.51.100.77", "errada-123"), 401);
    QCOMPARE(login("198.51.100.77", "senha-boa-123"), 429);
    QCOMPARE(login("198.51.100.78", "senha-boa-123"), 200);
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < 5; ++i)
        QCOMPARE(login(QByteArray("192.0.2.") + QByteArray::number(10 + a), "errada-123"), 401);
    QCOMPARE(login("192.0.2.99", "senha-boa-123"), 429); // 20 failures from everywhere
    const QString mailDir = m_tmp.path() + "/c/mail";
    const int before = tw::test::mails(mailDir).size();
    QCOMPARE(call(behind, "POST", "/v1/web/forgot", {{"email", "owner@tidewell.test"}}).status, 200);
    QTRY_COMPARE(tw::test::mails(mailDir).size(), before + 1);
    const QString code = tw::test::codeIn(tw::test::mails(mailDir).last());
    QCOMPARE(call(behind, "POST", "/v1/web/reset",
                  {{"email", "owner@tidewell.test"}, {"code", code}, {"password", "senha-nova-456"}})
                 .status,
             200);
    QCOMPARE(login("192.0.2.99", "senha-nova-456"), 200);
    QCOMPARE(behind.stop(), 0);
  }

  // The packaged nginx example in front of two servers: TLS ended at nginx
  // (the program's certificate there), the servers reached over verified
  // HTTPS, the client's address forwarded and believed, event streams
  // passed through as they come.
  void behindNginx() {
    const QString nginxBin = QStringLiteral("/usr/sbin/nginx");
    if (!QFile::exists(nginxBin))
      QSKIP("nginx is not installed (scripts/setup installs it)");
    ApiProcess c(m_tmp.path(), m_tmp.path() + "/nx-c",
                 {"--db", dbUrl(), "--relays-from-db", "--trusted-proxy", "127.0.0.1"});
    ApiProcess d(m_tmp.path(), m_tmp.path() + "/nx-d",
                 {"--db", dbUrl(), "--relays-from-db", "--trusted-proxy", "127.0.0.1"});
    QVERIFY(c.port != 0 && d.port != 0);
    quint16 port = 0;
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
      port = probe.serverPort();
    }
    QFile example(QStringLiteral(TW_NGINX_EXAMPLE));
    QVERIFY(example.open(QIODevice::ReadOnly));
    QString site = QString::fromUtf8(example.readAll());
    const QList<QPair<QString, QString>> swaps = {
        {"server 10.0.0.11:8443;", QStringLiteral("server 127.0.0.1:%1;").arg(c.port)},
        {"server 10.0.0.12:8443;", QStringLiteral("server 127.0.0.1:%1;").arg(d.port)},
        {"listen 443 ssl;", QStringLiteral("listen 127.0.0.1:%1 ssl;").arg(port)},
        {"/etc/tidewell/api.pem", m_tmp.path() + "/server.pem"},
        {"/etc/tidewell/api.key", m_tmp.path() + "/server.key"},
        {"/etc/tidewell/api-ca.pem", m_tmp.path() + "/ca.pem"},
        {"proxy_ssl_name api.internal;", "proxy_ssl_name localhost;"}};
    for (const auto& [from, to] : swaps) {
      QVERIFY2(site.contains(from), qPrintable(from));
      site.replace(from, to);
    }
    const QString dir = m_tmp.path() + "/nginx";
    QVERIFY(QDir().mkpath(dir));
    QFile siteFile(dir + "/site.conf"), mainFile(dir + "/nginx.conf");
    QVERIFY(siteFile.open(QIODevice::WriteOnly) && mainFile.open(QIODevice::WriteOnly));
    siteFile.write(site.toUtf8());
    siteFile.close();
    mainFile.write(QStringLiteral("daemon off;\nmaster_process off;\npid %1/nginx.pid;\n"
                                  "events { worker_connections 256; }\n"
                                  "http {\n  access_log off;\n  client_body_temp_path %1/body;\n"
                                  "  proxy_temp_path %1/proxy;\n  fastcgi_temp_path %1/fcgi;\n"
                                  "  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path %1/scgi;\n"
                                  "  include %1/site.conf;\n}\n")
                       .arg(dir)
                       .toUtf8());
    mainFile.close();
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(nginxBin, {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    QVERIFY(nginx.waitForStarted(10000));
    const auto stopNginx = qScopeGuard([&nginx] {
      nginx.terminate();
      if (!nginx.waitForFinished(10000))
        nginx.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT(
        [port] {
          QTcpSocket s;
          s.connectToHost(QHostAddress::LocalHost, port);
          return s.waitForConnected(200);
        }(),
        10000);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);

    const Answer signedUp =
        call(base, "POST", "/v1/register",
             {{"email", "nginx@tidewell.test"}, {"password", "senha-boa-123"}, {"device_id", "nx"}});
    if (signedUp.status != 200) {
      QFile log(dir + "/error.log");
      QVERIFY(log.open(QIODevice::ReadOnly));
      QFAIL(qPrintable("nginx: " + QString::fromUtf8(log.readAll())));
    }
    const QString access = signedUp.body.value("access_token").toString();
    c.takeLog();
    d.takeLog();
    for (int i = 0; i < 4; ++i)
      QCOMPARE(call(base, "GET", "/v1/servers", {}, access).status, 200);
    QVERIFY(c.takeLog().contains("request: GET /v1/servers")); // both servers take requests
    QVERIFY(d.takeLog().contains("request: GET /v1/servers"));

    // The stream comes through nginx as each event is written.
    QNetworkReply* stream = m_nam.get(request(base, "/v1/events", access));
    QByteArray events;
    connect(stream, &QNetworkReply::readyRead, this, [&] { events += stream->readAll(); });
    QVERIFY(QTest::qWaitFor(
        [&] {
          call(base, "POST", "/v1/name", {{"name", "Nginx"}}, access);
          return QTest::qWaitFor([&] { return events.contains("\"reason\":\"account\""); }, 500);
        },
        15000));
    disconnect(stream, nullptr, this, nullptr);
    stream->abort();
    stream->deleteLater();

    // The speed test's limit counts the client nginx saw (not nginx, not
    // what the client claims): from a loopback address of its own.
    const auto speedTestFrom = [port](const QString& from, const QByteArray& forwardedFor) {
      QSslSocket s;
      connect(&s, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), &s,
              [&s] { s.ignoreSslErrors(); });
      if (!s.bind(QHostAddress(from)))
        return 0;
      s.connectToHostEncrypted("127.0.0.1", port);
      if (!s.waitForEncrypted(10000))
        return 0;
      s.write("GET /v1/speedtest/down?kb=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
              (forwardedFor.isEmpty() ? QByteArray() : "X-Forwarded-For: " + forwardedFor + "\r\n") + "\r\n");
      QByteArray reply;
      while (!reply.contains("\r\n") && s.waitForReadyRead(10000))
        reply += s.readAll();
      return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
    };
    for (int i = 0; i < 20; ++i)
      QCOMPARE(speedTestFrom("127.0.0.5", {}), 200);
    QCOMPARE(speedTestFrom("127.0.0.5", "198.51.100.200"), 429);
    QCOMPARE(speedTestFrom("127.0.0.6", {}), 200);
    QCOMPARE(c.stop(), 0);
    QCOMPARE(d.stop(), 0);
  }

  // Text PostgreSQL cannot hold as sent (a NUL character) and numbers that
  // are not numbers neither fail a request nor spoil the account's figures.
  void hostileTextIsKept() {
    const Login l = signIn(*m_b, "frank@tidewell.test", true);
    const QString nul(QChar(0));
    QCOMPARE(call(*m_b, "POST", "/v1/name", {{"name", "Zé" + nul + "X"}}, l.access).status, 200);
    QCOMPARE(
        call(
            *m_a, "POST", "/v1/session",
            {{"dur_s", 120}, {"tx_bytes", "muito"}, {"rx_bytes", 2 * 1024 * 1024}, {"game", "a" + nul + "b"}},
            l.access)
            .status,
        200);
    QCOMPARE(call(*m_a, "POST", "/v1/session", {{"dur_s", 60}, {"tx_bytes", QJsonObject{{"x", 1}}}}, l.access)
                 .status,
             200);
    QCOMPARE(
        call(*m_a, "POST", "/v1/report",
             {{"device_id", "dev" + nul}, {"version", "1.0"}, {"level", "error"}, {"message", "m" + nul}}, {})
            .status,
        200);
    const Answer me = call(*m_a, "GET", "/v1/me", {}, l.access);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.body.value("name").toString(), QStringLiteral("Zé\uFFFDX"));
    const QJsonObject stats = me.body.value("stats").toObject();
    QCOMPARE(stats.value("sessions").toInt(), 2);
    QCOMPARE(stats.value("minutes").toInt(), 3);
    QCOMPARE(stats.value("traffic_mb").toInt(), 2);
  }

  // The database restarts under running servers: the next requests find
  // a new connection, and events flow again.
  void serversRideOutADatabaseRestart() {
    QVERIFY2(m_pg->restart(), qPrintable(m_pg->failure()));
    for (const ApiProcess* api : {m_a.get(), m_b.get()}) {
      Login l = signIn(*api, "alice@tidewell.test", false);
      QVERIFY(!l.access.isEmpty());
      QVERIFY(fetchServers(*api, l));
      QCOMPARE(l.servers.size(), 3);
      QVERIFY(pongFrom(m_relays.front()->port, l.credential(), 3000));
    }
    QVERIFY(m_a->running());
    QVERIFY(m_b->running());
  }

  void cleanupTestCase() {
    if (m_a)
      QCOMPARE(m_a->stop(), 0);
    if (m_b)
      QCOMPARE(m_b->stop(), 0);
  }
};

QTEST_MAIN(TstApiCluster)
#include "tst_api_cluster.moc"
