// The window signed out and in, against the reference API server: the login
// page, a refused and an accepted login, the account page filled from the
// server, and "Sair" back to the login page. Screenshots for the reviewer:
// ui_login.png and ui_account_signed_in.png, each also at the smallest size
// (_min).
#include "uiworld.h"

#include "tests/support/apiprocess.h"

#include <QDir>
#include <QFile>
#include <QQmlExtensionPlugin>
#include <QTemporaryDir>
#include <QTest>

Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::ApiProcess;
using tw::test::UiWorld;
using tw::test::WarningLog;

class TstUiAccount : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  std::unique_ptr<WarningLog> m_log;

  // The window at 1020×620, saved for the reviewer, then back to its size.
  static void shotAtTheSmallestSize(UiWorld& w, const char* file) {
    const QSize normal = w.window->size();
    w.window->resize(w.window->minimumSize());
    QTRY_COMPARE(w.window->size(), QSize(1020, 620));
    QTest::qWait(50);
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/" + file));
    w.window->resize(normal);
  }

  static QObject* in(QObject* root, const char* name) {
    return UiWorld::findUnder(root, QString::fromLatin1(name));
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());
    QCoreApplication::setApplicationVersion("1.1.29");
    m_log = std::make_unique<WarningLog>();
  }

  void signInAndOut() {
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    QFile dir(m_tmp.path() + "/directory.json");
    QVERIFY(dir.open(QIODevice::WriteOnly));
    dir.write(R"([{"name": "Demo SP", "region": "sa", "host": "127.0.0.1", "port": 17001, "id": 1}])");
    dir.close();
    QDir().mkpath(m_tmp.path() + "/data");
    ApiProcess api(m_tmp.path(), m_tmp.path() + "/data",
                   {"--directory", m_tmp.path() + "/directory.json", "--account",
                    "demo@tidewell.test:senha-demo-123", "--grant", "demo@tidewell.test:founder"});
    QVERIFY(api.port != 0);
    auto account = std::make_unique<Account>(api.base());
    account->setPins({tw::test::certificatePin(m_tmp.path() + "/server.pem")});
    UiWorld w([](Model& m) { m.tourDone = true; }, false, false, std::move(account));
    QVERIFY(w.load());
    w.window->show();
    QObject* login = nullptr;
    QTRY_VERIFY((login = w.find("loginPage")) != nullptr);
    QTRY_VERIFY(!w.backend->authBusy()); // the start-up restore found nothing stored
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_login.png"));
    shotAtTheSmallestSize(w, "ui_login_min.png");

    in(login, "loginEmail")->setProperty("text", "demo@tidewell.test");
    in(login, "loginPassword")->setProperty("text", "senha-errada-1");
    QVERIFY(QMetaObject::invokeMethod(in(login, "loginSubmit"), "clicked"));
    QTRY_COMPARE_WITH_TIMEOUT(in(login, "loginError")->property("text").toString(),
                              QString("Email ou senha incorretos"), 20000);
    in(login, "loginPassword")->setProperty("text", "senha-demo-123");
    QVERIFY(QMetaObject::invokeMethod(in(login, "loginSubmit"), "clicked"));
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->loggedIn(), 20000);
    QTRY_VERIFY(!w.find("loginPage"));
    QCOMPARE(w.model->relays, QStringList({"Demo SP|sa|127.0.0.1:17001"}));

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
    QVERIFY(!w.backend->loggedIn());
    QTRY_VERIFY(w.find("loginPage"));
    QVERIFY(w.model->relays.isEmpty());
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }
};

QTEST_MAIN(TstUiAccount)
#include "tst_ui_account.moc"
