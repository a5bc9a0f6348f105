// The window signed out and in, against the reference API server: the login
// page, a refused and an accepted login, the account page filled from the
// server, and "Sair" back to the login page. Screenshots for the reviewer:
// ui_login.png and ui_account_signed_in.png, each also at the smallest size
// (_min). The update banner with a release from the same server:
// ui_update.png (and _min).
#include "uiworld.h"

#include "tests/support/apiprocess.h"
#include "tidewell/cloud/updater.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

// Registers the statically linked twPlugin's QML types before UiWorld loads the window.
Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::ApiProcess;
using tw::test::UiWorld;
using tw::test::WarningLog;

class TstUiAccount : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  // Created in initTestCase once the application exists; each slot takes and checks the warnings
  // collected since the last take.
  std::unique_ptr<WarningLog> m_log;

  // The window at 1020×620, saved for the reviewer, then back to its size.
  static void shotAtTheSmallestSize(UiWorld& w, const char* file) {
    // The size is remembered so that the screenshot at minimum size does not change what the rest
    // of the slot sees.
    const QSize normal = w.window->size();
    w.window->resize(w.window->minimumSize());
    // The window's minimum size is expected to be 1020×620.
    QTRY_COMPARE(w.window->size(), QSize(1020, 620));
    // Gives the resized scene a moment to render before grabbing it.
    QTest::qWait(50);
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/" + file));
    w.window->resize(normal);
  }

  static QObject* in(QObject* root, const char* name) {
    // Looks up a named object anywhere beneath root, so the login and account fields can be found
    // inside their own page.
    return UiWorld::findUnder(root, QString::fromLatin1(name));
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    // APPDATA gets its own subdirectory, apart from server.pem and the server data directories
    // that share m_tmp.
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());
    // Matches the current version given to both Updaters in updateBanner, which is older than the
    // released 1.2.0.
    QCoreApplication::setApplicationVersion("1.1.29");
    m_log = std::make_unique<WarningLog>();
  }

  void signInAndOut() {
    // Writes server.pem into m_tmp; it is pinned below for the API client.
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    QFile dir(m_tmp.path() + "/directory.json");
    QVERIFY(dir.open(QIODevice::WriteOnly));
    dir.write(R"([{"name": "Demo SP", "region": "sa", "host": "127.0.0.1", "port": 17001, "id": 1}])");
    dir.close();
    QDir().mkpath(m_tmp.path() + "/data");
    // Starts the API server with the relay directory, one account with its password, and a grant
    // for that account.
    ApiProcess api(m_tmp.path(), m_tmp.path() + "/data",
                   {"--directory", m_tmp.path() + "/directory.json", "--account",
                    "demo@tidewell.test:senha-demo-123", "--grant", "demo@tidewell.test:founder"});
    // A port of 0 means the server did not start.
    QVERIFY(api.port != 0);
    auto account = std::make_unique<Account>(api.base());
    // The client accepts only the certificate created above.
    account->setPins({tw::test::certificatePin(m_tmp.path() + "/server.pem")});
    UiWorld w([](Model& m) { m.tourDone = true; }, false, false, std::move(account));
    QVERIFY(w.load());
    w.window->show();
    QObject* login = nullptr;
    QTRY_VERIFY((login = w.find("loginPage")) != nullptr);
    // Waits for the start-up session restore to finish before the screenshot and before any login.
    QTRY_VERIFY(!w.backend->authBusy()); // the start-up restore found nothing stored
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_login.png"));
    shotAtTheSmallestSize(w, "ui_login_min.png");
    // The window buttons work over the login page, and the edges resize
    // the window while it is not maximised.
    auto* minimize = qobject_cast<QQuickItem*>(w.find("minimizeButton"));
    QVERIFY(minimize);
    QTest::mouseClick(w.window, Qt::LeftButton, {},
                      minimize->mapToScene(QPointF(minimize->width() / 2, minimize->height() / 2)).toPoint());
    QTRY_COMPARE(w.window->visibility(), QWindow::Minimized);
    w.window->showNormal();
    QTRY_COMPARE(w.window->visibility(), QWindow::Windowed);
    // The resize edges show only while the window is not maximised.
    QVERIFY(w.find("resizeEdges")->property("visible").toBool());
    w.window->showMaximized();
    QTRY_VERIFY(!w.find("resizeEdges")->property("visible").toBool());
    w.window->showNormal();
    QTRY_VERIFY(w.find("resizeEdges")->property("visible").toBool());

    in(login, "loginEmail")->setProperty("text", "demo@tidewell.test");
    in(login, "loginPassword")->setProperty("text", "senha-errada-1");
    // Emits the button's clicked signal directly instead of sending a mouse click.
    QVERIFY(QMetaObject::invokeMethod(in(login, "loginSubmit"), "clicked"));
    // The long timeout covers a round trip to a separate server process.
    QTRY_COMPARE_WITH_TIMEOUT(in(login, "loginError")->property("text").toString(),
                              QString("Email ou senha incorretos"), 20000);
    QVERIFY(in(login, "loginError")->property("visible").toBool());
    login->setProperty("mode", "criar"); // another form: the error stays with its own
    QVERIFY(!in(login, "loginError")->property("visible").toBool());
    login->setProperty("mode", "entrar");
    in(login, "loginPassword")->setProperty("text", "senha-demo-123");
    QVERIFY(QMetaObject::invokeMethod(in(login, "loginSubmit"), "clicked"));
    // A correct password signs in, the login page goes away, and the relays arrive from the
    // server's directory.
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->loggedIn(), 20000);
    QTRY_VERIFY(!w.find("loginPage"));
    QCOMPARE(w.model->relays, QStringList({"Demo SP|sa|127.0.0.1:17001"}));

    // Index 8 is the page holding the account fields checked below.
    w.window->setProperty("page", 8);
    QTRY_VERIFY(w.pagesReady());
    QObject* page = w.page(8);
    QTRY_COMPARE(in(page, "accountEmail")->property("text").toString(), QString("demo@tidewell.test"));
    QCOMPARE(in(page, "displayName")->property("text").toString(), QString("demo"));
    QVERIFY(!in(page, "verifyRow")->property("visible").toBool()); // the demo account is confirmed
    QTest::qWait(300);                                             // the page fade
    QVERIFY(
        w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_account_signed_in.png"));
    shotAtTheSmallestSize(w, "ui_account_signed_in_min.png");

    QVERIFY(QMetaObject::invokeMethod(in(page, "logoutButton"), "clicked"));
    // Signing out is synchronous, but the login page comes back only later.
    QVERIFY(!w.backend->loggedIn());
    QTRY_VERIFY(w.find("loginPage"));
    // Signing out also clears the relays that came with the session.
    QVERIFY(w.model->relays.isEmpty());
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }

  // A signed release on the server: the banner says it is ready and how it
  // installs here; a copy that cannot replace itself says how to update.
  void updateBanner() {
    QVERIFY(sodium_init() >= 0);
    // The certificate is created here only if signInAndOut has not already made it, so this slot
    // can also run on its own.
    if (!QFile::exists(m_tmp.path() + "/server.pem"))
      QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // A fresh key pair for each run; the Updaters below receive only the public half.
    crypto_sign_keypair(pk, sk);
    // The package body is 8 bytes repeated 4096 times, 32768 bytes in all.
    const QByteArray package = QByteArray("!<arch>\n").repeated(4096);
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256);
    unsigned char sig[crypto_sign_BYTES];
    // The detached 64-byte signature covers the 32-byte SHA-256 digest of the package, not the
    // package bytes themselves.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(digest.constData()), 32, sk);
    const QString release = m_tmp.path() + "/release";
    QDir().mkpath(release);
    QFile deb(release + "/tidewell-1.2.0.deb");
    QVERIFY(deb.open(QIODevice::WriteOnly));
    deb.write(package);
    deb.close();
    QFile manifest(release + "/release.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    // The manifest names version 1.2.0 and, for linux-deb, the package file with its base64
    // signature.
    manifest.write(
        QJsonDocument(
            QJsonObject{
                {"version", "1.2.0"},
                {"platforms",
                 QJsonObject{{"linux-deb",
                              QJsonObject{
                                  {"file", "tidewell-1.2.0.deb"},
                                  {"sig", QString::fromLatin1(
                                              QByteArray(reinterpret_cast<const char*>(sig), 64).toBase64())},
                              }}}},
            })
            .toJson());
    manifest.close();
    QDir().mkpath(m_tmp.path() + "/data-update");
    ApiProcess api(m_tmp.path(), m_tmp.path() + "/data-update", {"--release", release + "/release.json"});
    QVERIFY(api.port != 0);

    UiWorld w([](Model& m) { m.tourDone = true; });
    QVERIFY(w.load());
    w.window->show();
    QObject* banner = w.find("updateBanner");
    QVERIFY(banner);
    // The banner stays hidden until an Updater attached to the facade reports something.
    QVERIFY(!banner->property("visible").toBool());

    Updater updater(api.base(), QStringLiteral("1.1.29"));
    updater.setPins({tw::test::certificatePin(m_tmp.path() + "/server.pem")});
    updater.setPublicKey(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk));
    // With a Debian-package install the update is downloaded into the download directory and
    // reported through staged.
    updater.setInstallKind(os::InstallKind::DebianPackage);
    updater.setDownloadDir(m_tmp.path() + "/update");
    w.backend->setUpdater(&updater);
    QSignalSpy staged(&updater, &Updater::staged);
    updater.check();
    // Up to 20 s for the check and the download from the server process.
    QVERIFY(staged.wait(20000));
    QTRY_VERIFY(banner->property("visible").toBool());
    QTRY_COMPARE(w.find("updateText")->property("text").toString(),
                 QString("Versão 1.2.0 pronta — instale quando quiser"));
    QCOMPARE(w.find("updateAction")->property("text").toString(), QString("Instalar"));
    QTest::qWait(300);
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_update.png"));
    shotAtTheSmallestSize(w, "ui_update_min.png");

    // Built by hand: announced, with the way to update behind the button.
    Updater manual(api.base(), QStringLiteral("1.1.29"));
    manual.setPins({tw::test::certificatePin(m_tmp.path() + "/server.pem")});
    manual.setPublicKey(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk));
    // An unmanaged install cannot replace itself, so only found is awaited and the button explains
    // how to update.
    manual.setInstallKind(os::InstallKind::Unmanaged);
    // Swapping the facade's Updater makes the banner follow the new one.
    w.backend->setUpdater(&manual);
    QSignalSpy found(&manual, &Updater::found);
    manual.check();
    QVERIFY(found.wait(20000));
    QTRY_COMPARE(w.find("updateText")->property("text").toString(), QString("Nova versão 1.2.0 disponível"));
    QCOMPARE(w.find("updateAction")->property("text").toString(), QString("Como atualizar"));
    QSignalSpy result(w.backend.get(), &Backend::opResult);
    QVERIFY(QMetaObject::invokeMethod(w.find("updateAction"), "clicked"));
    // The click emits exactly one opResult synchronously: an info kind, with a message at index 2
    // that names the new version.
    QCOMPARE(result.count(), 1);
    QCOMPARE(result[0][0].toInt(), int(Backend::KindInfo));
    QVERIFY(result[0][2].toString().contains("versão 1.2.0"));
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }
};

QTEST_MAIN(TstUiAccount)
#include "tst_ui_account.moc"
