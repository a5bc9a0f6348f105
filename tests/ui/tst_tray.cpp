// The tray icon's behaviour around the main window: activation, menu, and
// the balloons with their once-per-process rule.
#include "tidewell/app/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWindow>

using namespace tw;

namespace {

struct Balloon {
  QString title, text;
  bool hasIcon = false;
  int ms = 0;
};

QIcon someIcon() {
  QPixmap pm(16, 16);
  pm.fill(Qt::red);
  return QIcon(pm);
}

} // namespace

class TstTray : public QObject {
  Q_OBJECT

private slots:
  void needsAnIcon() { QVERIFY(!Tray::canCreate(QIcon())); }

  void hintBalloonOnlyOncePerProcess() {
    QVERIFY(!Tray::hintShown());
    QList<Balloon> shown;
    auto sink = [&](const QString& t, const QString& x, const QIcon& i, int ms) {
      shown << Balloon{t, x, !i.isNull(), ms};
    };
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink(sink, true);
    tray.start(false);
    QVERIFY(shown.isEmpty());
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell"));

    window.show();
    QVERIFY(shown.isEmpty());
    window.hide();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, QStringLiteral("Tidewell"));
    QCOMPARE(shown[0].text, QStringLiteral("Segue rodando na bandeja — botão direito para sair."));
    QVERIFY(shown[0].hasIcon);
    QCOMPARE(shown[0].ms, 4000);
    QVERIFY(Tray::hintShown());

    window.show();
    window.hide();
    QCOMPARE(shown.size(), 1);

    // The flag belongs to the process, not to one tray object.
    QWindow other;
    Tray second(&other, someIcon());
    second.setBalloonSink(sink, true);
    second.start(false);
    other.show();
    other.hide();
    QCOMPARE(shown.size(), 1);
  }

  void startedInTrayAnnouncesItself_data() {
    QTest::addColumn<bool>("startedInTray");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<int>("balloons");
    QTest::newRow("tray start") << true << true << 1;
    QTest::newRow("tray start without balloon support") << true << false << 0;
    QTest::newRow("normal start") << false << true << 0;
  }
  void startedInTrayAnnouncesItself() {
    QFETCH(bool, startedInTray);
    QFETCH(bool, supported);
    QFETCH(int, balloons);
    QList<Balloon> shown;
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink(
        [&](const QString& t, const QString& x, const QIcon& i, int ms) {
          shown << Balloon{t, x, !i.isNull(), ms};
        },
        supported);
    tray.start(startedInTray);
    QCOMPARE(shown.size(), balloons);
    if (balloons) {
      QCOMPARE(shown[0].title, QStringLiteral("Tidewell"));
      QCOMPARE(shown[0].text, QStringLiteral("Iniciado com o Windows — rodando na bandeja."));
      QCOMPARE(shown[0].ms, 4000);
    }
  }

  void activationShowsTheWindow_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("shows");
    QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle button") << int(QSystemTrayIcon::MiddleClick) << false;
  }
  void activationShowsTheWindow() {
    QFETCH(int, reason);
    QFETCH(bool, shows);
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.start(false);
    QVERIFY(!window.isVisible());
    emit tray.icon()->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(window.isVisible(), shows);
  }

  void menuOpensTheWindowRestored() {
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.start(false);
    QCOMPARE(tray.icon()->contextMenu(), tray.menu());
    const QList<QAction*> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QStringLiteral("Abrir Tidewell"));
    QVERIFY(actions[1]->isSeparator());
    QCOMPARE(actions[2]->text(), QStringLiteral("Sair"));

    window.showMaximized();
    window.hide();
    actions[0]->trigger();
    QVERIFY(window.isVisible());
    QCOMPARE(window.windowStates(), Qt::WindowNoState); // restored to normal
  }
};

QTEST_MAIN(TstTray)
#include "tst_tray.moc"
