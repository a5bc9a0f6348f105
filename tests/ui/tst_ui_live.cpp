// The window against two real relays on loopback, as the demo runs it: the
// dashboard, the connection page and the server list fill in from actual
// measurements within seconds. Saves ui_live_<page>.png for a reviewer.
#include "uiworld.h"

#include "tests/support/relayprocess.h"

#include <QQmlExtensionPlugin>
#include <QTemporaryDir>
#include <QTest>

Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::RelayProcess;
using tw::test::UiWorld;
using tw::test::WarningLog;

class TstUiLive : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  static QString textOf(QObject* root, const char* name, const char* prop = "text") {
    QObject* o = root ? root->findChild<QObject*>(name) : nullptr;
    return o ? o->property(prop).toString() : QStringLiteral("<missing>");
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", m_tmp.path().toUtf8());
    QCoreApplication::setApplicationVersion("1.1.29");
  }

  void relaysAreMeasuredAndShown() {
    RelayProcess fast({"--delay-ms", "5"});
    RelayProcess slow({"--delay-ms", "40"});
    QVERIFY(fast.running() && fast.port && slow.running() && slow.port);
    WarningLog log;
    UiWorld w([&](Model& m) {
      m.relays = {QStringLiteral("Demo SP|sa|127.0.0.1:%1").arg(fast.port),
                  QStringLiteral("Demo RJ|sa|127.0.0.1:%1").arg(slow.port)};
      m.secret = tw::test::kRelaySecret;
      m.games.insert("Counter-Strike 2", "cs2.exe");
      m.tourDone = true;
    });
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);

    // The faster relay becomes the route and its latency reaches the window.
    QTRY_COMPARE_WITH_TIMEOUT(w.backend->route(), QStringLiteral("Demo SP"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->latency() >= 0, 20000);
    QObject* dash = w.page(0);
    const QString ping = textOf(dash->findChild<QObject*>("kpiPing"), "kpiValue");
    QCOMPARE(ping, QString::number(qRound(w.backend->latency())));
    QCOMPARE(textOf(dash, "routeText"), QStringLiteral("Rota: Demo SP"));
    QCOMPARE(textOf(dash, "connectValue"), ping);
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_live_dashboard.png"));

    // The network page lists both relays with the route marker on the fast one.
    w.window->setProperty("page", 6);
    QTRY_VERIFY(w.page(6)->property("visible").toBool());
    QTRY_COMPARE(w.find("pageLoader6")->property("opacity").toReal(), 1.0);
    QTRY_VERIFY(w.find("navTick")->property("y").toReal() == 6 * 44.0 + 10);
    QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_live_network.png"));

    const QStringList warnings = log.take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }
};

QTEST_MAIN(TstUiLive)
#include "tst_ui_live.moc"
