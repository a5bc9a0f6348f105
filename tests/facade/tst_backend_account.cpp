// The facade's account against the reference API server (a real process
// over TLS): login and its directory in the model and the engine, refusals in
// words, badges announced once across restarts, logout and deletion, the
// avatar's checks and the session upload after a boost.
#include "tidewell/cloud/account.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include "accountworld.h"
#include "tests/support/apiprocess.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace tw;
using tw::test::ApiProcess;

namespace {

const QString kEmail = QStringLiteral("demo@tidewell.test");
const QString kPassword = QStringLiteral("senha-demo-123");
const QString kMaster = QStringLiteral("8f3a64c2b1d0e9f7a6b5c4d3e2f1a0b98f3a64c2b1d0e9f7a6b5c4d3e2f1a0b9");

// The program's objects on the current APPDATA, signed in to `base`.
struct World : tw::test::AccountWorld {
  using AccountWorld::AccountWorld;
  bool signIn(const QString& email = kEmail, const QString& password = kPassword) {
    return AccountWorld::signIn(email, password);
  }
};

} // namespace

class TstBackendAccount : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QByteArray m_pin;
  std::unique_ptr<ApiProcess> m_api;
  int m_case = 0;

  QString sessionFile() const { return qEnvironmentVariable("APPDATA") + "/Tidewell/session.json"; }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    QVERIFY(tw::test::writeTwoRelayDirectory(m_tmp.path() + "/directory.json", "9.0"));
    QDir().mkpath(m_tmp.path() + "/data");
    m_api = std::make_unique<ApiProcess>(
        m_tmp.path(), m_tmp.path() + "/data",
        QStringList{"--directory", m_tmp.path() + "/directory.json", "--master-key", kMaster, "--account",
                    kEmail + ":" + kPassword, "--grant", kEmail + ":founder"});
    QVERIFY(m_api->port != 0);
    QCoreApplication::setApplicationVersion("1.1.29");
  }
  void init() {
    const QString appdata = m_tmp.path() + QStringLiteral("/appdata%1").arg(++m_case);
    QDir().mkpath(appdata);
    qputenv("APPDATA", appdata.toUtf8());
  }

  // Signing in fills the model from the directory, hands the engine the
  // per-user relay key, and says a version below the minimum.
  void loginAppliesTheDirectory() {
    World w(m_api->base(), m_pin);
    QVERIFY(!w.backend->loggedIn());
    QVERIFY(w.backend->accountAvailable());
    QSignalSpy badges(w.backend.get(), &Backend::badgeUnlocked);
    QVERIFY(w.signIn());
    QCOMPARE(w.backend->authError(), QString());
    QCOMPARE(w.model->relays, QStringList({"SP|br|10.0.0.1:7000", "MIA|us|10.0.0.2:7001"}));
    QCOMPARE(w.model->serverIds.value("10.0.0.2:7001"), 9);
    const RelayCredential cred = w.engine->credential();
    QCOMPARE(cred.uid(), w.account->snapshot().uid);
    QVERIFY(cred.uid() != 0);
    QCOMPARE(w.backend->email(), kEmail);
    QCOMPARE(w.backend->displayName(), QString("demo"));
    QCOMPARE(w.backend->announce(), QString("Manutenção às 3h"));
    QCOMPARE(w.backend->roleId(), QString("founder"));
    QCOMPARE(w.backend->roleColor(), QString("#FFD34D"));
    QCOMPARE(w.backend->error(), QString("Versão 9.0 exigida — atualize pelo banner acima"));
    QStringList announced;
    for (const auto& args : badges)
      announced << args[0].toMap().value("id").toString();
    QCOMPARE(announced, QStringList({"founder", "verified"}));
  }

  void refusedLoginSaysWhy() {
    World w(m_api->base(), m_pin);
    w.backend->login(kEmail, "senha-errada-1");
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->authBusy(), 20000);
    QVERIFY(!w.backend->loggedIn());
    QCOMPARE(w.backend->authError(), QString("Email ou senha incorretos"));
    QVERIFY(w.model->relays.isEmpty());
  }

  // A restart restores the login from the stored refresh token and
  // announces no badge twice.
  void restartRestoresAndAnnouncesNothingTwice() {
    {
      World w(m_api->base(), m_pin);
      QVERIFY(w.signIn());
      QTRY_VERIFY(!w.model->seenBadges.isEmpty());
    }
    World again(m_api->base(), m_pin);
    QSignalSpy badges(again.backend.get(), &Backend::badgeUnlocked);
    QTRY_VERIFY_WITH_TIMEOUT(again.backend->loggedIn() && !again.backend->authBusy(), 20000);
    QTRY_COMPARE(again.model->relays.size(), 2);
    QCOMPARE(badges.size(), 0);
  }

  // Logout clears everything at once, even with the server gone; the
  // deletion is reported only when the server confirmed it.
  void logoutAndDeletion() {
    QTemporaryDir data;
    ApiProcess own(m_tmp.path(), data.path(), {"--account", "outro@tidewell.test:senha-outra-1"});
    QVERIFY(own.port != 0);
    {
      World w(own.base(), m_pin);
      QVERIFY(w.signIn("outro@tidewell.test", "senha-outra-1"));
      QCOMPARE(own.stop(), 0);
      QSignalSpy toasts(w.backend.get(), &Backend::toast);
      w.backend->deleteAccount();
      QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 1, 20000);
      QCOMPARE(toasts[0][1].toBool(), false);
      QVERIFY(toasts[0][0].toString().startsWith(
          "A conta não foi excluída: sem conexão com o servidor Tidewell"));
      QVERIFY(w.backend->loggedIn()); // nothing was deleted: still signed in

      w.backend->logout(); // the server is gone: cleared anyway, at once
      QVERIFY(!w.backend->loggedIn());
      QVERIFY(w.model->relays.isEmpty());
      QVERIFY(!w.account->hasRefreshToken());
      QVERIFY(!QJsonDocument::fromJson([&] {
                 QFile f(sessionFile());
                 return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
               }())
                   .toJson()
                   .contains("refresh_token\": \"x"));
    }
    ApiProcess back(m_tmp.path(), data.path());
    World w(back.base(), m_pin);
    QVERIFY(w.signIn("outro@tidewell.test", "senha-outra-1"));
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->deleteAccount();
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 1, 20000);
    QCOMPARE(toasts[0][0].toString(), QString("Conta excluída"));
    QVERIFY(!w.backend->loggedIn());
    w.backend->login("outro@tidewell.test", "senha-outra-1");
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->authBusy(), 20000);
    QCOMPARE(w.backend->authError(), QString("Email ou senha incorretos"));
  }

  // A directory that cannot be fetched leaves the one applied before: the
  // relays and the login stay, and the user is told why.
  void failedRefreshKeepsTheDirectory() {
    QTemporaryDir data;
    ApiProcess own(m_tmp.path(), data.path(),
                   {"--directory", m_tmp.path() + "/directory.json", "--account",
                    "offline@tidewell.test:senha-off-123"});
    QVERIFY(own.port != 0);
    World w(own.base(), m_pin);
    QVERIFY(w.signIn("offline@tidewell.test", "senha-off-123"));
    QCOMPARE(w.model->relays.size(), 2);
    QCOMPARE(own.stop(), 0);
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->refreshAccount();
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 1, 20000);
    QCOMPARE(toasts[0][0].toString(), QString("sem conexão com o servidor Tidewell"));
    QCOMPARE(toasts[0][1].toBool(), false);
    QVERIFY(w.backend->loggedIn());
    QCOMPARE(w.model->relays.size(), 2);
    QVERIFY(w.model->credentialPresent);
  }

  // Started offline with a stored login: shown signed in, and the one retry
  // brings the directory once the server answers again.
  void offlineStartRetriesOnce() {
    QTemporaryDir data;
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    const QStringList args{"--listen",    listen,
                           "--directory", m_tmp.path() + "/directory.json",
                           "--account",   "viajante@tidewell.test:senha-viagem-1"};
    auto server = std::make_unique<ApiProcess>(m_tmp.path(), data.path(), args);
    QVERIFY(server->port != 0);
    const QString base = server->base();
    {
      World w(base, m_pin);
      QVERIFY(w.signIn("viajante@tidewell.test", "senha-viagem-1"));
    }
    QCOMPARE(server->stop(), 0);
    World w(base, m_pin);
    w.backend->setRestoreRetryMs(1500);
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->authBusy(), 20000);
    QVERIFY(w.backend->loggedIn()); // offline with a stored login
    server = std::make_unique<ApiProcess>(m_tmp.path(), data.path(), args);
    QCOMPARE(server->base(), base);
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log += server->takeLog()).contains("request: GET /v1/servers"), 20000);
    QVERIFY(log.contains("request: POST /v1/refresh"));
    QTRY_VERIFY(w.account->isLoggedIn());
    QVERIFY(w.backend->loggedIn());
  }

  // A login the server no longer knows (the account was deleted elsewhere)
  // signs the window out at the next directory sync.
  void revokedLoginSignsOut() {
    World w(m_api->base(), m_pin);
    const QString email = QStringLiteral("sumido%1@tidewell.test").arg(m_case);
    w.backend->registerAcc(email, "senha-sumida-1");
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->loggedIn() && !w.backend->authBusy(), 20000);
    {
      Account elsewhere(m_api->base());
      elsewhere.setPins({m_pin});
      elsewhere.login(email, "senha-sumida-1");
      elsewhere.deleteRemote();
    }
    w.backend->syncDirectory();
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->loggedIn(), 20000);
    QCOMPARE(w.backend->authError(), QString("sessão expirada — entre de novo"));
    QVERIFY(!w.account->hasRefreshToken()); // refused on refresh, so forgotten
  }

  void profileChecks() {
    World w(m_api->base(), m_pin);
    QVERIFY(w.signIn());
    QSignalSpy toasts(w.backend.get(), &Backend::toast);
    w.backend->setDisplayName(" a ");
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts[0][0].toString(), QString("Nome precisa ter 2–24 caracteres"));

    QTemporaryDir dir;
    QFile big(dir.filePath("grande.png"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4 * 1024 * 1024 + 1 - 8, 'p'));
    big.close();
    w.backend->uploadAvatar(big.fileName());
    QCOMPARE(toasts.size(), 2);
    QCOMPARE(toasts[1][0].toString(), QString("Imagem muito grande — máx. 4 MB"));
    QVERIFY(big.resize(4 * 1024 * 1024)); // exactly 4 MiB: taken to the server, which finds no image
    w.backend->uploadAvatar(big.fileName());
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 3, 20000);
    QCOMPARE(toasts[2][0].toString(), QString("Envie uma imagem PNG, JPG ou GIF"));
    QTest::qWait(300);
    QCOMPARE(w.backend->avatarUrl(), QString());
    // A real one is kept in the data folder and shown from there.
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(dir.filePath("eu.png")));
    w.backend->uploadAvatar(dir.filePath("eu.png"));
    QTRY_COMPARE_WITH_TIMEOUT(toasts.size(), 4, 20000);
    QCOMPARE(toasts[3][0].toString(), QString("Avatar atualizado"));
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->avatarUrl().startsWith("file://"), 20000);
    // The server's copy, encoded again: the same picture.
    const QImage kept(QUrl(w.backend->avatarUrl()).toLocalFile());
    QCOMPARE(kept.size(), picture.size());
    QVERIFY(qRed(kept.pixel(4, 4)) > 240 && qGreen(kept.pixel(4, 4)) < 15);

    w.backend->uploadAvatar(dir.filePath("nao-existe.png"));
    QCOMPARE(toasts.last()[0].toString(), QString("Não consegui ler esse arquivo"));
  }

  void avatarMimeByName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mime");
    QTest::newRow("upper-case gif") << "/x/FOTO.GIF"
                                    << "image/gif";
    QTest::newRow("png") << "a.png"
                         << "image/png";
    QTest::newRow("webp") << "a.webp"
                          << "image/jpeg";
  }
  void avatarMimeByName() {
    QFETCH(QString, path);
    QFETCH(QString, mime);
    QCOMPARE(Backend::avatarMime(path), mime);
  }

  // A finished session reaches the account with the program's version.
  void sessionUpload() {
    World w(m_api->base(), m_pin);
    QVERIFY(w.signIn());
    const int before = w.backend->stats().value("sessions").toInt();
    emit w.engine->sessionEnded(
        QVariantMap{{"dur_s", 600}, {"direct_ms", 80.0}, {"relay_ms", 40.0}, {"game", "X"}});
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log += m_api->takeLog()).contains("request: POST /v1/session"), 20000);
    w.backend->refreshAccount();
    QTRY_COMPARE_WITH_TIMEOUT(w.backend->stats().value("sessions").toInt(), before + 1, 20000);
  }
};

QTEST_MAIN(TstBackendAccount)
#include "tst_backend_account.moc"
