// The tray icon's behaviour around the main window: activation, menu, and
// the balloons with their once-per-process rule.
#include "tidewell/app/tray.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include "tests/support/memorydiversion.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace tw;

namespace {

// Records one call to the balloon sink: the title, the text, whether the icon was non-null, and
// the display time in ms.
struct Balloon {
  QString title, text;
  bool hasIcon = false;
  int ms = 0;
};

// A filled 16×16 pixmap gives a non-null icon, which needsAnIcon shows to be a requirement for
// Tray::canCreate.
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

  // hintShown() is process-wide, so this slot must run before any later slot that hides a shown
  // window under a started tray, such as menuOpensTheWindowRestored.
  void hintBalloonOnlyOncePerProcess() {
    QVERIFY(!Tray::hintShown());
    QList<Balloon> shown;
    // Captures by reference, so every balloon from either Tray below lands in the same list.
    auto sink = [&](const QString& t, const QString& x, const QIcon& i, int ms) {
      shown << Balloon{t, x, !i.isNull(), ms};
    };
    QWindow window;
    Tray tray(&window, someIcon());
    // The second argument says balloons are supported, so the only thing that can suppress the
    // hint is the once-per-process flag.
    tray.setBalloonSink(sink, true);
    // start(false) is a normal start, so no announcement balloon is shown.
    tray.start(false);
    QVERIFY(shown.isEmpty());
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell"));

    window.show();
    // Showing the window is not enough; the hint comes only when the window is hidden.
    QVERIFY(shown.isEmpty());
    window.hide();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, QStringLiteral("Tidewell"));
    QCOMPARE(shown[0].text, QStringLiteral("Segue rodando na bandeja — botão direito para sair."));
    QVERIFY(shown[0].hasIcon);
    // The hint is expected with the icon and a 4000 ms display time.
    QCOMPARE(shown[0].ms, 4000);
    QVERIFY(Tray::hintShown());

    window.show();
    // A second hide from the same tray adds nothing, because the flag is already set.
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
    // The announcement needs both a tray start and balloon support; each row leaves out one of the
    // two.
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
    // The count is checked right after start() with no event loop, so the announcement must be
    // emitted synchronously.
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
    // Only a single or double click shows the window; the context reason belongs to the menu and
    // the middle button does nothing.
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
    // Emitting activated directly drives the tray's handler without a real system tray or mouse.
    emit tray.icon()->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(window.isVisible(), shows);
  }

  // A click brings a minimised window back on the first try.
  void clickRestoresAMinimisedWindow() {
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.start(false);
    window.show();
    // Shown first and then minimised, so the window is visible but minimised.
    window.showMinimized();
    QVERIFY(window.windowStates() & Qt::WindowMinimized);
    emit tray.icon()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(window.isVisible());
    // Visibility alone does not pass this test; the minimised state must also be cleared.
    QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
  }

  void menuOpensTheWindowRestored() {
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.start(false);
    // Without follow() the menu has three entries: open, a separator, and quit.
    QCOMPARE(tray.icon()->contextMenu(), tray.menu());
    const QList<QAction*> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QStringLiteral("Abrir Tidewell"));
    QVERIFY(actions[1]->isSeparator());
    QCOMPARE(actions[2]->text(), QStringLiteral("Sair"));

    window.showMaximized();
    // The window is hidden while maximised, which the open action must then undo.
    window.hide();
    actions[0]->trigger();
    QVERIFY(window.isVisible());
    // The open action returns the window to the normal state rather than to maximised.
    QCOMPARE(window.windowStates(), Qt::WindowNoState); // restored to normal
  }

  // Following the facade, the tray shows the boost's state in its icon,
  // tooltip and first menu line, starts and stops it, and shows the
  // facade's notices.
  void followsTheBoost() {
    QTemporaryDir data;
    // Each facade test points APPDATA at its own temporary directory, which is removed when the
    // slot ends.
    qputenv("APPDATA", data.path().toUtf8());
    Model model;
    model.games = {{"Fake Game", "fakegame.exe"}};
    model.tcpBoost = false;
    Engine engine(model, 1.0);
    // The path does not exist, so no frame tool can be started during the test.
    engine.setFpsToolPath("/nonexistent/frame-tool");
    engine.setDiversionFactory([](const os::DiversionOptions& o) {
      // Boosting uses an in-memory diversion built from the requested TCP redirect port, not one
      // from the operating system.
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    Backend backend(model, engine, nullptr, true);
    QList<Balloon> shown;
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink(
        [&](const QString& t, const QString& x, const QIcon& i, int ms) {
          shown << Balloon{t, x, !i.isNull(), ms};
        },
        true);
    // follow() is called before start(), and the menu then has six entries instead of three.
    tray.follow(backend);
    tray.start(false);

    const QList<QAction*> actions = tray.menu()->actions();
    // The entries are the disabled status line, the boost toggle, a separator, open, an unchecked
    // entry at index 4, and quit.
    QCOMPARE(actions.size(), 6);
    QCOMPARE(actions[0]->text(), QStringLiteral("Boost desligado"));
    QVERIFY(!actions[0]->isEnabled());
    QCOMPARE(actions[1]->text(), QStringLiteral("Ligar boost"));
    QVERIFY(actions[2]->isSeparator());
    QCOMPARE(actions[3]->text(), QStringLiteral("Abrir Tidewell"));
    QCOMPARE(actions[5]->text(), QStringLiteral("Sair"));
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell — Boost desligado"));
    // A QIcon's cacheKey changes when its image data changes, so comparing keys later shows that
    // the icon was swapped.
    const qint64 idleIcon = tray.icon()->icon().cacheKey();

    // Toggling is expected to take effect synchronously, because boosting() is read right after
    // the trigger with no event loop.
    actions[1]->trigger();
    QVERIFY(backend.boosting());
    QCOMPARE(actions[0]->text(), QStringLiteral("Boost ligado"));
    QCOMPARE(actions[1]->text(), QStringLiteral("Desligar boost"));
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell — Boost ligado"));
    // While boosting, the icon must differ from the idle one.
    QVERIFY(tray.icon()->icon().cacheKey() != idleIcon);

    actions[1]->trigger();
    QVERIFY(!backend.boosting());
    QCOMPARE(actions[1]->text(), QStringLiteral("Ligar boost"));
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell — Boost desligado"));

    // Facade notices go to the same sink as the tray hints, with the same 4000 ms display time.
    emit backend.notice(QStringLiteral("Sessão encerrada"), QStringLiteral("Fake Game: −50 ms em 2min"));
    // Exactly one balloon means that starting and stopping the boost produced none.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, QStringLiteral("Sessão encerrada"));
    QCOMPARE(shown[0].text, QStringLiteral("Fake Game: −50 ms em 2min"));
    QCOMPARE(shown[0].ms, 4000);
  }

  // Following the facade, "Sair" is the user's quit: at once with nothing on
  // the relay, else the facade asks first (the window shows the question).
  void quitGoesThroughTheFacade() {
    QTemporaryDir data;
    qputenv("APPDATA", data.path().toUtf8());
    Model model;
    Engine engine(model, 1.0);
    engine.setFpsToolPath("/nonexistent/frame-tool");
    Backend backend(model, engine, nullptr, true);
    int inUse = 0;
    // The first reader is left empty, and the second returns inUse as the count of connections on
    // the relay.
    backend.setConnectionReaders({}, [&inUse] { return inUse; });
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.follow(backend);
    tray.start(false);
    QAction* quit = tray.menu()->actions().constLast();
    QCOMPARE(quit->text(), QStringLiteral("Sair"));
    QSignalSpy confirmed(&backend, &Backend::quitConfirmed);

    // With zero connections the quit is confirmed at once and nothing is asked.
    quit->trigger();
    QCOMPARE(confirmed.size(), 1);
    QVERIFY(!backend.quitAsked());

    inUse = 1;
    // With one connection in use the trigger emits no confirmation; it sets quitAsked so the
    // window can show the question.
    quit->trigger();
    QCOMPARE(confirmed.size(), 1);
    QVERIFY(backend.quitAsked());
  }

  // While the game server answers none of the relayed connections, the
  // tray does not give the relay's latency as the boost's.
  void silentServerInTheStatusLine() {
    QTemporaryDir data;
    qputenv("APPDATA", data.path().toUtf8());
    Model model;
    model.games = {{"Fake Game", "fakegame.exe"}};
    model.tcpBoost = false;
    model.relays = {"Lab|br|10.0.0.1:7000"};
    model.routeKey = "10.0.0.1:7000";
    // One answered 32 ms sample on the route gives the tooltip the latency it shows while
    // boosting.
    model.addRelaySample("10.0.0.1:7000", 32, true);
    Engine engine(model, 1.0);
    engine.setFpsToolPath("/nonexistent/frame-tool");
    engine.setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    Backend backend(model, engine, nullptr, true);
    bool silent = false;
    backend.setConnectionReaders(
        [&silent] {
          // The first reader reports whether the game server answered none of the relayed
          // connections.
          return QVariantMap{{"no_server_reply", silent}};
        },
        [] { return 0; });
    QWindow window;
    Tray tray(&window, someIcon());
    tray.setBalloonSink([](const QString&, const QString&, const QIcon&, int) {}, false);
    tray.follow(backend);
    tray.start(false);
    backend.toggleBoost();
    QVERIFY(backend.boosting());
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Tidewell — Boost ligado · 32 ms"));
    silent = true;
    // The tray re-reads the facade only when it changes, so the flipped flag is published here.
    emit backend.changed();
    QCOMPARE(tray.icon()->toolTip(),
             QStringLiteral("Tidewell — Boost ligado · sem resposta do servidor do jogo"));
    // Turns the boost off again before the locals go out of scope.
    backend.toggleBoost();
  }
};

// Creates the application object, then runs the private slots in declaration order, which
// hintBalloonOnlyOncePerProcess depends on.
QTEST_MAIN(TstTray)
#include "tst_tray.moc"
