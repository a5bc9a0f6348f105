// The main window with the real facade: silent loading and page switching,
// toasts, page requests, the tour, lite mode, and the window geometry.
#include "uiworld.h"

#include "tests/support/memorydiversion.h"
#include "tidewell/os/platform.h"

#include <algorithm>

#include <QDir>
#include <QJsonObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Imports the statically linked QML plugin, so the engine can resolve the module's types without a
// plugin search at run time.
Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::UiWorld;
using tw::test::WarningLog;

namespace {

// Every QML Timer of the window (content and loaded pages) that runs.
QStringList runningTimers(const UiWorld& w) {
  // Each entry reads "<objectName> in <parent class>", with "<timer>" for an unnamed timer. The
  // strings go into failure messages, and callers also compare them.
  QStringList out;
  // UiWorld::visit walks the window content and the loaded pages. A timer is counted by its QML
  // class name and its live running property, so a timer whose running binding turned false is
  // left out.
  w.visit([&](QObject* o) {
    if (qstrcmp(o->metaObject()->className(), "QQmlTimer") == 0 && o->property("running").toBool())
      out << (o->objectName().isEmpty() ? QStringLiteral("<timer>") : o->objectName()) +
                 QLatin1String(" in ") +
                 (o->parent() ? QString::fromLatin1(o->parent()->metaObject()->className()) : QString());
  });
  // An empty list means no QML timer anywhere in the window is ticking.
  return out;
}

// The running effect timers (embers, route map, rings, flow lines).
QStringList runningAmbientTimers(const UiWorld& w) {
  // Filters by the formatted prefix. A timer named "ambientTimer" under a QQuickItem yields
  // "ambientTimer in QQuickItem" and matches. A name such as "ambientTimerX" does not, because the
  // prefix includes the space.
  QStringList out;
  for (const QString& t : runningTimers(w))
    if (t.startsWith(QLatin1String("ambientTimer ")))
      out << t;
  // Tests that must allow other timers, such as the toast or the polling timers, check only this
  // subset.
  return out;
}

// Shorthand for UiWorld::findUnder with a Latin-1 object name. It returns null when no descendant
// of root carries that name.
QObject* in(QObject* root, const char* name) {
  return UiWorld::findUnder(root, QString::fromLatin1(name));
}

} // namespace

// Drives the whole main window through UiWorld, with QML pages loaded against the facade. It
// checks what the pages show and what they send back to it. Each test builds its own UiWorld on a
// data folder that init() empties, so each test starts as a first run unless its model seeds
// otherwise. The WarningLog made in init() records QML complaints. Most tests end by requiring
// that take() returns nothing, so any binding error fails the test that caused it.
class TstUiMain : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  // Created fresh in init() and deleted in cleanup(), so warnings never carry over from one test
  // to the next.
  WarningLog* m_log = nullptr;

  // The folder the tests expect the app to use under the redirected APPDATA. init() clears it, and
  // unwritableDataFolder blocks it with a plain file.
  QString dataDir() const { return m_tmp.path() + "/Tidewell"; }

private slots:
  void initTestCase() {
    // Every data folder of the run lives in this temporary directory, which is removed when the
    // test object is destroyed.
    QVERIFY(m_tmp.isValid());
    // Set before any UiWorld exists, so every Model and Backend of the run resolves its data path
    // inside the temporary directory.
    qputenv("APPDATA", m_tmp.path().toUtf8());
    // A fixed application version, so the version text in the sidebar has a known value to compare
    // against the facade.
    QCoreApplication::setApplicationVersion("1.1.29");
  }
  void init() {
    // Removes saved config, the tour state and geometry, so each test begins as a first run with
    // the tour showing.
    QDir(dataDir()).removeRecursively();
    // removeRecursively does nothing when the path is a file, so a leftover file is removed
    // separately.
    QFile::remove(dataDir()); // a file a test put in its place
    // Installed per test; take() returns the warnings collected since the previous take and clears
    // them.
    m_log = new WarningLog;
  }
  void cleanup() {
    delete m_log;
    m_log = nullptr;
  }

  // The silence the other tests demand is only worth something if the log
  // hears the QML engine's kinds of complaint.
  void warningLogHearsQml_data() {
    // Each row is a QML snippet placed inside an Item, and each provokes a different kind of
    // engine warning at run time rather than a compile error.
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unknown name") << QByteArray("property bool b: notDefinedAnywhere.x");
    QTest::newRow("undefined to bool") << QByteArray("property bool b: ({}).missing");
    QTest::newRow("console") << QByteArray("Component.onCompleted: console.warn('x')");
    QTest::newRow("missing file") << QByteArray("Loader { source: 'qrc:/tw/pages/NoSuchPage.qml' }");
  }
  void warningLogHearsQml() {
    // If the log missed any of these kinds of warning, the empty-log checks of the other tests
    // would prove nothing.
    QFETCH(QByteArray, body);
    QQmlEngine engine;
    QQmlComponent c(&engine);
    // The inline component gets a qrc URL, so its warnings carry a file name as real pages do. It
    // imports only QtQuick, with no app types involved.
    c.setData("import QtQuick\nItem {\n" + body + "\n}\n", QUrl("qrc:/test/Noisy.qml"));
    std::unique_ptr<QObject> o(c.create());
    // Creation must succeed, because the snippets only warn while running; a compile error would
    // mean a broken row, not a heard warning.
    QVERIFY2(o, qPrintable(c.errorString()));
    QVERIFY(!m_log->take().isEmpty());
    // A warning from C++ code, rather than from QML, must not be recorded, or every test that runs
    // the facade would fail on its ordinary output.
    qWarning("engine: a C++ service's own warning");
    QVERIFY(m_log->take().isEmpty());
  }

  void loadsAndSwitchesPagesWithoutWarnings() {
    // Two relays and one game, so the pages bind against non-empty lists and rows rather than only
    // empty states.
    UiWorld w([](Model& m) {
      m.relays = {"Demo SP|sa|127.0.0.1:17001", "Demo RJ|sa|127.0.0.1:17002"};
      m.games.insert("Counter Strike", "cs2.exe");
    });
    QVERIFY(w.load());
    QVERIFY(w.window->isVisible());
    QCOMPARE(w.window->title(), QStringLiteral("Tidewell"));
    // The default size applies because the data folder was cleared and holds no saved geometry.
    QCOMPARE(w.window->width(), 1120);
    QCOMPARE(w.window->height(), 680);
    QCOMPARE(w.window->minimumSize(), QSize(1020, 620));
    QVERIFY(w.window->flags().testFlag(Qt::FramelessWindowHint));
    // Pages load asynchronously. The long timeout covers compiling all nine pages on a slow
    // machine.
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    // Nine pages, numbered 0 to 8, are selected through the window's page property.
    for (int i = 0; i < 9; ++i) {
      w.window->setProperty("page", i);
      // page(i) must exist as soon as page is set; only its visibility may take event-loop turns.
      QVERIFY(w.page(i));
      QTRY_VERIFY(w.page(i)->property("visible").toBool());
      // A change signal after the page is shown makes the freshly built page re-evaluate its
      // bindings with data present, which catches errors that the first evaluation would miss.
      emit w.backend->changed(); // every binding re-reads the facade
      QCoreApplication::processEvents();
    }
    // Collected once after all pages, so a warning from any page or switch fails with the full
    // list in the message.
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }

  void toastFollowsTheSignal_data() {
    // Selects the signal: opResult(kind, title, message) when true, toast(message, ok) when false.
    QTest::addColumn<bool>("viaOpResult");
    QTest::addColumn<int>("kind");
    // Used only on the toast path; opResult rows carry true and ignore it.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("icon");
    // A plain toast maps success to kind 0 with the title "Concluído", and failure to kind 3 with
    // "Atenção". The two toast rows check that both map to the same look as opResult kinds 0 and
    // 3.
    QTest::newRow("toast ok") << false << 0 << true << "Concluído"
                              << "#55d6a0"
                              << "check";
    QTest::newRow("toast failed") << false << 3 << false << "Atenção"
                                  << "#f2635f"
                                  << "warn";
    // The opResult rows cover kinds 0 to 6, each with its tint and icon name; the title is passed
    // through unchanged.
    QTest::newRow("success") << true << 0 << true << "Conectar"
                             << "#55d6a0"
                             << "check";
    QTest::newRow("information") << true << 1 << true << "Conectar"
                                 << "#ffb347"
                                 << "info";
    QTest::newRow("warning") << true << 2 << true << "Conectar"
                             << "#ffb347"
                             << "warn";
    QTest::newRow("failed") << true << 3 << true << "Conectar"
                            << "#f2635f"
                            << "warn";
    QTest::newRow("restart") << true << 4 << true << "Conectar"
                             << "#ffb347"
                             << "restart";
    QTest::newRow("blocked") << true << 5 << true << "Conectar"
                             << "#f2635f"
                             << "shield";
    QTest::newRow("unavailable") << true << 6 << true << "Conectar"
                                 << "#9aa2b0"
                                 << "info";
  }
  void toastFollowsTheSignal() {
    QFETCH(bool, viaOpResult);
    QFETCH(int, kind);
    QFETCH(bool, ok);
    QFETCH(QString, title);
    QFETCH(QString, colour);
    QFETCH(QString, icon);
    UiWorld w;
    QVERIFY(w.load());
    QObject* toast = w.find("toast");
    QVERIFY(toast);
    // The toast starts hidden, so a visible toast afterwards can only come from the emitted
    // signal.
    QVERIFY(!toast->property("visible").toBool());
    if (viaOpResult)
      emit w.backend->opResult(kind, title, "mensagem de teste");
    else
      emit w.backend->toast("mensagem de teste", ok);
    // The toast may open through an animation, so its visibility is polled; the other properties
    // are then read directly.
    QTRY_VERIFY(toast->property("visible").toBool());
    QCOMPARE(toast->property("kind").toInt(), kind);
    QCOMPARE(toast->property("title").toString(), title);
    QCOMPARE(toast->property("message").toString(), QStringLiteral("mensagem de teste"));
    // The tint is compared as a #rrggbb name, so differences in alpha or colour representation do
    // not matter.
    QCOMPARE(toast->property("tint").value<QColor>().name(), colour);
    QObject* glyph = nullptr;
    // The icon is found by its shape: a child with both name and paths properties. If there is
    // more than one, the last child found is checked.
    for (QObject* o : toast->findChildren<QObject*>())
      if (o->property("name").isValid() && o->property("paths").isValid())
        glyph = o;
    QVERIFY(glyph);
    QCOMPARE(glyph->property("name").toString(), icon);
    QVERIFY(m_log->take().isEmpty());
  }

  void goToPageOpensGamesDuringTheTour() {
    UiWorld w;
    QVERIFY(w.load());
    QObject* tour = w.find("tour");
    QVERIFY(tour);
    // The data folder is empty, so the first-run tour is open when the test begins.
    QVERIFY(tour->property("showing").toBool());
    emit w.backend->goToPage(2);
    // The page changes synchronously on the signal; only the page's own visibility is polled
    // afterwards.
    QCOMPARE(w.window->property("page").toInt(), 2);
    QTRY_VERIFY(w.page(2) && w.page(2)->property("visible").toBool());
    QVERIFY(tour->property("showing").toBool()); // the tour stays, the page changed under it
  }

  void tourNeverReturnsAfterItIsDone_data() {
    // Row "three cards" steps through the tour with next(); row "skipped" ends it at once with
    // skip().
    QTest::addColumn<bool>("skip");
    QTest::newRow("three cards") << false;
    QTest::newRow("skipped") << true;
  }
  void tourNeverReturnsAfterItIsDone() {
    QFETCH(bool, skip);
    {
      // Scoped, so this UiWorld is destroyed before the second run opens the same data folder.
      UiWorld w;
      QVERIFY(w.load());
      QObject* tour = w.find("tour");
      QVERIFY(tour && tour->property("showing").toBool());
      QSignalSpy pages(w.window, SIGNAL(pageChanged()));
      // Each card on the page it explains, from the first one on.
      QCOMPARE(w.window->property("page").toInt(), 2);
      if (skip) {
        QVERIFY(QMetaObject::invokeMethod(tour, "skip"));
      } else {
        // The first two next() calls move to the pages of cards 2 and 3; the third closes the tour
        // on the page where it was.
        const int expected[] = {0, 0, 0}; // the pages of cards 2 and 3; done, where it ended
        // Each step checks that the tour was still showing before the step and that the page
        // changed right after it.
        for (int page : expected) {
          QVERIFY(tour->property("showing").toBool());
          QVERIFY(QMetaObject::invokeMethod(tour, "next"));
          QCOMPARE(w.window->property("page").toInt(), page);
        }
      }
      // Both ways must close the tour and record it as done in the facade.
      QVERIFY(!tour->property("showing").toBool());
      QVERIFY(w.backend->tourDone());
    }
    // A new run on the same data directory.
    UiWorld again;
    QVERIFY(again.load());
    // Needs no pagesReady wait, because the tour is part of the window content.
    QVERIFY(!again.find("tour")->property("showing").toBool());
    QVERIFY(m_log->take().isEmpty());
  }

  void liteModeStopsEveryAmbientTimer() {
    UiWorld w;
    QVERIFY(w.load());
    // Pages must be loaded first, otherwise their timers would not exist yet and the lite check
    // would pass without testing them.
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    // With effects on, the window's ambient ticks run.
    QVERIFY(!runningTimers(w).isEmpty());
    // The switch also sets liteMode, and with it every running QML timer stops, not only the
    // ambient ones.
    w.backend->setLiteFx(true);
    QVERIFY(w.backend->liteMode());
    // Polled, since timers stop when their bindings re-evaluate; the message names whatever still
    // runs.
    QTRY_VERIFY2(runningTimers(w).isEmpty(), qPrintable(runningTimers(w).join(", ")));
    // Every page, the connection page with its flow lines included.
    for (int i = 0; i < 9; ++i) {
      w.window->setProperty("page", i);
      // Lets the page's visibility bindings settle before timers are counted.
      QCoreApplication::processEvents();
      QVERIFY2(runningTimers(w).isEmpty(), qPrintable(runningTimers(w).join(", ")));
    }
    // Going back to page 0 with effects on must restart at least one timer, so lite mode is a
    // state that can be undone.
    w.backend->setLiteFx(false);
    w.window->setProperty("page", 0);
    QTRY_VERIFY(!runningTimers(w).isEmpty());
  }

  // ✕ hides the window to the tray when there is one; without a tray it
  // would be lost for good, so it quits (through the facade, which asks
  // first during a match).
  void closingFollowsTheTray_data() {
    // The tray flag is set on the facade before load(), because the window's close handling reads
    // it.
    QTest::addColumn<bool>("tray");
    QTest::newRow("tray") << true;
    QTest::newRow("no tray") << false;
  }
  void closingFollowsTheTray() {
    QFETCH(bool, tray);
    UiWorld w;
    // Must come before load() so the window is built knowing whether a tray exists.
    w.backend->setTrayAvailable(tray);
    QVERIFY(w.load());
    QTRY_VERIFY(w.window->isVisible());
    // Counts the facade's quit confirmation; with no tray and no match running, it confirms at
    // once.
    QSignalSpy quit(w.backend.get(), &Backend::quitConfirmed);
    w.window->close();
    QCoreApplication::processEvents();
    // In both cases the close is refused by the window: with a tray it hides, and without one it
    // stays shown while the quit goes through the facade.
    QCOMPARE(w.window->isVisible(), !tray);
    QCOMPARE(quit.size(), tray ? 0 : 1);
  }

  // Hidden to the tray or minimised, the window wakes nobody: an item's own
  // `visible` stays true while its window is hidden, so every ambient tick
  // must follow the window itself.
  void hiddenWindowStopsEveryAmbientTimer() {
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    // The ambient timer is looked up on page 0, so the test first returns there from the games
    // page.
    w.window->setProperty("page", 0); // the first-run tour opened Jogos
    // The page's own timer is kept, so the same object can be checked after showing the window
    // again.
    QObject* breath = UiWorld::findUnder(w.page(0), QStringLiteral("ambientTimer"));
    QVERIFY(breath);
    // Running before the hide, so stopping it later is a change caused by the hide.
    QVERIFY(breath->property("running").toBool());
    QVERIFY(!runningTimers(w).isEmpty());

    w.window->hide(); // what closing to the tray does
    QTRY_VERIFY2(runningTimers(w).isEmpty(), qPrintable(runningTimers(w).join(", ")));
    // Changing pages while hidden must not restart any tick, because the hidden window, not page
    // visibility, gates them.
    for (int i = 0; i < 9; ++i) {
      w.window->setProperty("page", i);
      QCoreApplication::processEvents();
      QVERIFY2(runningTimers(w).isEmpty(), qPrintable(runningTimers(w).join(", ")));
    }
    w.window->setProperty("page", 0);
    w.window->show();
    QTRY_VERIFY(breath->property("running").toBool());
    // The exact set of timers running while shown, to compare after restoring from minimised.
    const QStringList shown = runningTimers(w);

    w.window->showMinimized();
    // Minimised is a separate window state from hidden, and it must also stop every tick.
    QTRY_VERIFY2(runningTimers(w).isEmpty(), qPrintable(runningTimers(w).join(", ")));
    w.window->showNormal();
    // The same timers in the same visit order must run again after restoring, neither more nor
    // fewer.
    QTRY_COMPARE(runningTimers(w), shown);
    QVERIFY(m_log->take().isEmpty());
  }

  // The views follow the lists row by row: a refresh that changed nothing
  // touches no row, adding one game to hundreds inserts one row (the other
  // delegates stay), and no page reads a whole list (each read would copy
  // it, and walking one element by element in QML reads it per element).
  void listViewsFollowRowByRow() {
    // 300 games and 300 relays, enough that rebuilding a list would show up as resets or lost
    // delegates.
    UiWorld w([](Model& m) {
      for (int i = 0; i < 300; ++i) {
        // Zero-padded to four digits: i = 7 gives "Jogo 0007" and "g7.exe", so names sort in
        // numeric order and the last is "Jogo 0299".
        m.games.insert(QStringLiteral("Jogo %1").arg(i, 4, 10, QChar('0')), QStringLiteral("g%1.exe").arg(i));
        // The host parts come from i / 200 and i % 200 + 1. For example, i = 250 gives 1 and 51,
        // so all 300 hosts differ and none ends in 0.
        m.relays << QStringLiteral("Relay %1|sa|10.1.%2.%3:7000").arg(i).arg(i / 200).arg(i % 200 + 1);
      }
    });
    QVERIFY(w.load());
    // A longer timeout, since the pages bind hundreds of rows while loading.
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 30000);
    // Every page is built and bound before the spies start, so a page that reads a list on
    // creation cannot hide in the baseline.
    for (int page = 0; page < 9; ++page) { // every page built and bound
      w.window->setProperty("page", page);
      QCoreApplication::processEvents();
    }
    // The facade's models expose one row per seeded entry.
    QCOMPARE(w.backend->gameModel()->rowCount(), 300);
    QCOMPARE(w.backend->serverModel()->rowCount(), 300);
    w.window->setProperty("page", 2);
    QObject* gamesPage = w.page(2);
    // The last card must exist before firstCard is taken, so the delegates are in place.
    QTRY_VERIFY(in(gamesPage, "game_Jogo 0299"));

    MapListModel* games = w.backend->gameModel();
    // Spies on the games model's reset, insert and change signals, plus changes on the server
    // model. A refresh that rewrote rows would show up on one of them.
    QSignalSpy resets(games, &QAbstractItemModel::modelReset),
        inserts(games, &QAbstractItemModel::rowsInserted),
        rowChanges(games, &QAbstractItemModel::dataChanged),
        serverChanges(w.backend->serverModel(), &QAbstractItemModel::dataChanged);
    // A QPointer becomes null if the delegate is destroyed, which shows a rebuilt card even when a
    // new one takes the same name.
    const QPointer<QObject> firstCard = in(gamesPage, "game_Jogo 0000");
    QVERIFY(firstCard);
    // Baseline of the facade's counter of whole-list reads; it must not move for the rest of the
    // test.
    const quint64 reads = w.backend->listReads();
    // Three refreshes with no data change must emit nothing on either model.
    for (int i = 0; i < 3; ++i)
      emit w.backend->changed();
    QCoreApplication::processEvents();
    QCOMPARE(rowChanges.size() + serverChanges.size() + inserts.size() + resets.size(), 0);

    QVERIFY(w.backend->addGame(QStringLiteral("Novo"), QStringLiteral("novo.exe")));
    QCoreApplication::processEvents();
    // Adding one game must be a single rowsInserted, not a reset that would rebuild all 301
    // delegates.
    QCOMPARE(inserts.size(), 1);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(games->rowCount(), 301);
    // Flushes deleteLater, so a delegate scheduled for deletion would actually be gone before
    // firstCard is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(firstCard); // kept, not rebuilt
    // The same object is still the first card, not a new one with the same name.
    QCOMPARE(in(gamesPage, "game_Jogo 0000"), firstCard.data());
    QTRY_VERIFY(in(gamesPage, "game_Novo"));
    // No refresh or insert made any page read a whole list.
    QCOMPARE(w.backend->listReads(), reads);
    QVERIFY(m_log->take().isEmpty());
  }

  // A data folder that cannot be written is said once, naming it; a switch
  // whose change cannot be saved says why and stays as it is.
  void unwritableDataFolder() {
    // A plain file at the data folder's path, so creating the folder fails for the whole test.
    QFile blocker(dataDir());
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder must be
    blocker.close();
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    // The banner is part of the window, not a page, so it is found from the window root.
    QObject* banner = w.find("storageBanner");
    QVERIFY(banner);
    QVERIFY(banner->property("visible").toBool());
    // The message names the path twice: the folder that could not be written and the file in its
    // place.
    QCOMPARE(w.find("storageText")->property("text").toString(),
             "Não foi possível gravar na pasta de dados " + dataDir() + ": existe um arquivo chamado " +
                 dataDir() + " no lugar da pasta. Suas configurações não serão salvas.");
    // For a reviewer: the banner at the smallest and at a large window size.
    for (const QSize size : {w.window->minimumSize(), QSize(1600, 1000)}) {
      // Visible screenshots at the minimum size and at a large size, saved beside the test
      // executable, are where a clipped banner would show.
      w.window->resize(size);
      QTRY_COMPARE(w.window->size(), size);
      // The wait lets layout and rendering finish at the new size before the grab.
      QTest::qWait(300); // laid out and drawn at that size
      QVERIFY(w.window->grabWindow().save(QStringLiteral("%1/ui_storage_banner_%2.png")
                                              .arg(QCoreApplication::applicationDirPath())
                                              .arg(size.width())));
    }

    // The modes page holds the auto boost switch.
    w.window->setProperty("page", 1);
    QObject* row = UiWorld::findUnder(w.page(1), "mode_autoBoost");
    QVERIFY(row);
    // Toggling calls the facade, which fails to save; the toast explains and the stored value
    // stays false.
    QVERIFY(QMetaObject::invokeMethod(row, "toggled", Q_ARG(bool, true)));
    QObject* toast = w.find("toast");
    QTRY_VERIFY(toast->property("visible").toBool());
    QCOMPARE(toast->property("title").toString(), QStringLiteral("Atenção"));
    QCOMPARE(toast->property("message").toString(),
             "Não foi possível salvar a configuração: existe um arquivo chamado " + dataDir() +
                 " no lugar da pasta");
    QVERIFY(!w.backend->autoBoost());
    // The switch returns to unchecked because its checked state follows the facade, not the click.
    QTRY_VERIFY(!row->property("checked").toBool());

    // Dismissing hides the banner without fixing the folder; the saving error remains.
    QVERIFY(QMetaObject::invokeMethod(w.find("storageDismiss"), "clicked"));
    QVERIFY(!banner->property("visible").toBool());
    QVERIFY(m_log->take().isEmpty());
    // The file is removed here, and init() also removes any file left at that path.
    QVERIFY(QFile::remove(dataDir()));
  }

  void lowEndMachineStartsInLiteMode() {
    // UiWorld is constructed with its third flag set; with it, no timer runs once the pages are
    // ready.
    UiWorld w({}, false, true);
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    // All timers are checked here, not only ambient ones, since lite mode stops everything.
    QVERIFY(runningTimers(w).isEmpty());
    // The user's switch wins over the rule, both ways.
    w.backend->setLiteFx(false);
    QTRY_VERIFY(!runningAmbientTimers(w).isEmpty());
    w.backend->setLiteFx(true);
    QTRY_VERIFY(runningAmbientTimers(w).isEmpty());
  }

  void geometryIsRestored_data() {
    // The saved geometry object as the model stores it: x, y, w, h and max.
    QTest::addColumn<QJsonObject>("saved");
    QTest::addColumn<bool>("startHidden");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("maximized");
    // No saved object gives the default 1120 x 680, shown and not maximised.
    QTest::newRow("never saved") << QJsonObject() << false << QSize(1120, 680) << true << false;
    // Width 800 is below the minimum of 1020, so it is raised to 1020 while the height of 700 is
    // kept.
    QTest::newRow("narrow width restores as the minimum")
        << QJsonObject{{"x", 10}, {"y", 20}, {"w", 800}, {"h", 700}, {"max", false}} << false
        << QSize(1020, 700) << true << false;
    // Height 300 is raised to the minimum of 620, and the width of 1300 is kept.
    QTest::newRow("short height restores as the minimum")
        << QJsonObject{{"x", 10}, {"y", 20}, {"w", 1300}, {"h", 300}, {"max", false}} << false
        << QSize(1300, 620) << true << false;
    // A saved w and h of zero discard the whole entry, including max: the default size applies,
    // not maximised.
    QTest::newRow("zero size is ignored")
        << QJsonObject{{"x", 10}, {"y", 20}, {"w", 0}, {"h", 0}, {"max", true}} << false << QSize(1120, 680)
        << true << false;
    // An invalid QSize skips the size check, since a maximised window's size depends on the
    // screen.
    QTest::newRow("maximised") << QJsonObject{{"x", 10}, {"y", 20}, {"w", 1200}, {"h", 700}, {"max", true}}
                               << false << QSize() << true << true;
    // A hidden start keeps the saved normal size without maximising, and the window stays hidden.
    QTest::newRow("hidden start does not maximise")
        << QJsonObject{{"x", 10}, {"y", 20}, {"w", 1200}, {"h", 700}, {"max", true}} << true
        << QSize(1200, 700) << false << false;
  }
  void geometryIsRestored() {
    QFETCH(QJsonObject, saved);
    QFETCH(bool, startHidden);
    QFETCH(QSize, size);
    QFETCH(bool, visible);
    QFETCH(bool, maximized);
    // The second constructor argument starts the window hidden for the last row.
    UiWorld w([&](Model& m) { m.window = saved; }, startHidden);
    QVERIFY(w.load());
    QCOMPARE(w.window->isVisible(), visible);
    // Maximising can arrive after load through the window system, so it is polled; the other
    // checks are direct.
    if (maximized)
      QTRY_COMPARE(w.window->windowStates() & Qt::WindowMaximized, Qt::WindowMaximized);
    else
      QVERIFY(!(w.window->windowStates() & Qt::WindowMaximized));
    if (size.isValid())
      QCOMPARE(w.window->size(), size);
    // Position is checked only when a positive width was saved and the window is not maximised.
    // This covers the clamped rows and the hidden start, but not the zero-size row.
    if (saved["w"].toInt() > 0 && !maximized) {
      QCOMPARE(w.window->x(), saved["x"].toInt());
      QCOMPARE(w.window->y(), saved["y"].toInt());
    }
    QVERIFY(m_log->take().isEmpty());
  }

  void closeHidesSavesTheGeometryAndReportsVisibility() {
    UiWorld w;
    QVERIFY(w.load());
    QVERIFY(w.backend->windowVisible());
    // A geometry different from the default, so the saved values cannot come from defaults.
    w.window->setGeometry(50, 60, 1100, 640);
    QVERIFY(!w.window->close()); // refused: the window only hides
    QTRY_VERIFY(!w.window->isVisible());
    // The facade's windowVisible follows the window being hidden.
    QVERIFY(!w.backend->windowVisible());
    // The geometry is written into the model as soon as the window hides, with max false for a
    // normal window.
    const QJsonObject geo = w.model->window;
    QCOMPARE(geo["w"].toInt(), 1100);
    QCOMPARE(geo["h"].toInt(), 640);
    QCOMPARE(geo["x"].toInt(), 50);
    QCOMPARE(geo["y"].toInt(), 60);
    QCOMPARE(geo["max"].toBool(), false);
    // Saved in config.json: a new run restores it.
    Model reread;
    reread.load();
    QCOMPARE(reread.window["w"].toInt(), 1100);

    w.window->show();
    QTRY_VERIFY(w.backend->windowVisible());
    // Minimised also counts as not visible for the facade.
    w.window->showMinimized();
    QTRY_VERIFY(!w.backend->windowVisible());
  }

  void togglesDriveTheFacade_data() {
    // Each row names a page, the objectName of a switch row on it, and the facade property it
    // drives.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("property");
    QTest::newRow("modes: auto boost") << 1 << "mode_autoBoost"
                                       << "autoBoost";
    QTest::newRow("modes: multipath") << 1 << "mode_multipath"
                                      << "multipath";
    QTest::newRow("modes: multi-internet") << 1 << "mode_multiInternet"
                                           << "multiInternet";
    QTest::newRow("modes: tcp boost") << 1 << "mode_tcpBoost"
                                      << "tcpBoost";
    QTest::newRow("modes: anti-stutter") << 1 << "mode_antiStutter"
                                         << "antiStutter";
    // Multipath appears on both the modes page and the network page, and auto boost and TCP boost
    // on both the modes and account pages. Each copy must drive the same property.
    QTest::newRow("network: multipath") << 6 << "multipathRow"
                                        << "multipath";
    QTest::newRow("network: loss protection") << 6 << "lossProtectionRow"
                                              << "lossProtection";
    QTest::newRow("account: auto boost") << 8 << "pref_autoBoost"
                                         << "autoBoost";
    QTest::newRow("account: tcp") << 8 << "pref_tcpBoost"
                                  << "tcpBoost";
    QTest::newRow("account: lite mode") << 8 << "pref_liteMode"
                                        << "liteMode";
  }
  void togglesDriveTheFacade() {
    QFETCH(int, page);
    QFETCH(QString, row);
    QFETCH(QString, property);
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", page);
    QObject* r = UiWorld::findUnder(w.page(page), row);
    QVERIFY(r);
    QVERIFY(r->property("visible").toBool());
    // Each switch goes on and then off, so the check passes whatever its starting value was.
    for (bool on : {true, false}) {
      QVERIFY(QMetaObject::invokeMethod(r, "toggled", Q_ARG(bool, on)));
      // The facade property changes synchronously on the toggled call.
      QCOMPARE(w.backend->property(qPrintable(property)).toBool(), on);
      QTRY_COMPARE(r->property("checked").toBool(), on); // the switch follows the stored value
    }
    QVERIFY(m_log->take().isEmpty());
  }

  void performancePageListsTheTweaks() {
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 5);
    QObject* perf = w.page(5);
    // The admin warning shows exactly when the facade reports no admin rights.
    QCOMPARE(in(perf, "adminWarning")->property("visible").toBool(), !w.backend->isAdmin());
    QVERIFY(in(perf, "hardwareCard")->property("visible").toBool());
    QVERIFY(!in(perf, "restartBanner")->property("visible").toBool());
    // Every row of the catalogue is on the page; what this PC lacks says so
    // and cannot be switched.
    for (const QVariant& v : w.backend->tweakRows()) {
      const QVariantMap row = v.toMap();
      // Looked up before the group test; rows of the network group are not expected on this page.
      QObject* r = in(perf, qPrintable("tweak_" + row.value("id").toString()));
      if (row.value("group").toString() == u"network")
        continue; // on the network page
      QVERIFY2(r, qPrintable(row.value("id").toString()));
      // A switch is enabled exactly when its tweak is available, and each unavailable one shows
      // the fixed "não disponível neste PC" state.
      QCOMPARE(r->property("enabled").toBool(), row.value("available").toBool());
      if (!row.value("available").toBool())
        QCOMPARE(r->property("state_").toString(), QStringLiteral("não disponível neste PC"));
    }
    // Switching the adapter's power saving asks first.
    QObject* eee = in(perf, "tweak_eee");
    // Turning the adapter power tweak on opens a confirmation sheet instead of applying it.
    QVERIFY(QMetaObject::invokeMethod(eee, "toggled", Q_ARG(bool, true)));
    QObject* confirm = w.find("eeeConfirm");
    QVERIFY(confirm && confirm->property("visible").toBool());
    QVERIFY(QMetaObject::invokeMethod(in(confirm, "cancelButton"), "clicked"));
    // Cancelling leaves the facade idle and the switch off, so nothing was applied.
    QVERIFY(!w.backend->busy());
    QVERIFY(!eee->property("checked").toBool());
    QVERIFY(m_log->take().isEmpty());
  }

  void gamesAddAndRemove() {
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 2);
    QObject* games = w.page(2);
    // The form opens on a button click; its visibility is polled because it may animate.
    QVERIFY(QMetaObject::invokeMethod(in(games, "addGameButton"), "clicked"));
    QTRY_VERIFY(in(games, "addGameForm")->property("visible").toBool());
    // The name is typed with spaces around it, to check that saving trims them.
    in(games, "gameNameField")->setProperty("text", " Valorant ");
    in(games, "gameExeField")->setProperty("text", "VALORANT-Win64-Shipping.exe");
    // A value with a folder separator replaces the valid file name before saving, so the save
    // below is refused.
    in(games, "gameExeField")->setProperty("text", "jogos/valorant.exe"); // a path: refused
    QVERIFY(QMetaObject::invokeMethod(in(games, "saveGameButton"), "clicked"));
    QVERIFY(!w.model->games.contains("Valorant"));
    // A refused save keeps the form open with the typed text unchanged, spaces included.
    QVERIFY(in(games, "addGameForm")->property("visible").toBool()); // what was typed stays
    QCOMPARE(in(games, "gameNameField")->property("text").toString(), QStringLiteral(" Valorant "));
    in(games, "gameExeField")->setProperty("text", "VALORANT-Win64-Shipping.exe");
    // With a bare file name the save succeeds, and the game is stored under the trimmed name.
    QVERIFY(QMetaObject::invokeMethod(in(games, "saveGameButton"), "clicked"));
    QCOMPARE(w.model->games.value("Valorant"), QStringLiteral("VALORANT-Win64-Shipping.exe"));
    QTRY_VERIFY(in(games, "game_Valorant"));
    // A game with no sessions shows a fixed text in its gain chip instead of a figure taken from
    // other games.
    QCOMPARE(in(in(games, "game_Valorant"), "gainChip")->property("text").toString(),
             QStringLiteral("sem sessões ainda")); // never played: no borrowed estimate
    QObject* remove = in(in(games, "game_Valorant"), "removeGame");
    QVERIFY(remove);
    // The remove button opens a confirmation; the game stays until that confirmation is accepted.
    QVERIFY(QMetaObject::invokeMethod(remove, "clicked"));
    QObject* confirm = w.find("removeGameConfirm");
    QVERIFY(confirm && confirm->property("visible").toBool());
    QVERIFY(w.model->games.contains("Valorant")); // asked first
    QVERIFY(QMetaObject::invokeMethod(in(confirm, "cancelButton"), "clicked"));
    QVERIFY(w.model->games.contains("Valorant"));
    // The same button again, this time confirmed, removes the entry from the model.
    QVERIFY(QMetaObject::invokeMethod(remove, "clicked"));
    QVERIFY(QMetaObject::invokeMethod(in(confirm, "confirmButton"), "clicked"));
    QVERIFY(!w.model->games.contains("Valorant"));
    m_log->take(); // the refusal's toast is logged
  }

  void gamesCatalogueSearchAdds() {
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 2);
    QObject* games = w.page(2);
    // The search text has surrounding spaces and different case from the catalogue name, so
    // matching ignores both.
    in(games, "gameSearchField")->setProperty("text", " gunbound ");
    QTRY_VERIFY(in(games, "hit_Gunbound"));
    QObject* add = in(in(games, "hit_Gunbound"), "addHit");
    QVERIFY(add);
    // The hit's button reads "adicionar" before the game is added and changes to "adicionado" once
    // its card exists.
    QCOMPARE(add->property("text").toString(), QStringLiteral("adicionar"));
    QVERIFY(QMetaObject::invokeMethod(add, "clicked"));
    // The catalogue supplies the executable name; the user types nothing.
    QCOMPARE(w.model->games.value("Gunbound"), QStringLiteral("GunBound.gme"));
    QTRY_VERIFY(in(games, "game_Gunbound"));
    QTRY_VERIFY(in(games, "hit_Gunbound") &&
                in(in(games, "hit_Gunbound"), "addHit")->property("text").toString() == u"adicionado");

    // A game with a native Linux build is added by that name there, with
    // the Windows build as the other choice.
    in(games, "gameSearchField")->setProperty("text", "counter");
    QTRY_VERIFY(in(games, "hit_Counter-Strike 2"));
    QObject* cs = in(games, "hit_Counter-Strike 2");
    // The Windows build is offered as a second choice only where the platform is not Windows.
    QCOMPARE(in(cs, "addWindowsBuild")->property("visible").toBool(), !tw::os::isWindows);
    QVERIFY(QMetaObject::invokeMethod(in(cs, "addHit"), "clicked"));
    // The default add stores the build for the running platform: the .exe name on Windows, the
    // bare name elsewhere.
    QCOMPARE(w.model->games.value("Counter-Strike 2"), QString(tw::os::isWindows ? "cs2.exe" : "cs2"));
    QVERIFY(m_log->take().isEmpty());
  }

  // The traffic limit's program can be picked from the open programs, which
  // are listed off the UI thread.
  void shaperOffersOpenPrograms() {
    UiWorld w;
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 6);
    QObject* network = w.page(6);
    // The button starts the listing; the chips appear once results come back, so the wait is long.
    QVERIFY(QMetaObject::invokeMethod(in(network, "openAppsButton"), "clicked"));
    QTRY_VERIFY_WITH_TIMEOUT(in(network, "openApps")->property("visible").toBool(), 20000);
    // Listing programs picks none; the executable field stays empty until a chip is chosen.
    QCOMPARE(in(network, "shapeExeField")->property("text").toString(), QString());
    // For the reviewer: the limit's row with the open programs under it.
    auto* chips = qobject_cast<QQuickItem*>(in(network, "openApps"));
    // The network page itself is the flickable: its contentItem and contentY are used for
    // scrolling.
    auto* flick = qobject_cast<QQuickItem*>(network);
    QVERIFY(chips && flick);
    // The chips' top edge, mapped into content coordinates, gives the scroll offset that brings
    // them into view.
    const qreal y = chips->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
    // Scrolls so the chips sit 160 px below the top, clamped at 0 when they are near the start of
    // the page.
    flick->setProperty("contentY", std::max(0.0, y - 160));
    // A short wait so the scrolled frame is drawn before the grab.
    QTest::qWait(50);
    QVERIFY(
        w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_network_open_apps.png"));
    QVERIFY(m_log->take().isEmpty());
  }

  void advancedSettingsSaveRelaysAndKey() {
    // One relay and a known key, so the fields' initial text can be compared exactly.
    UiWorld w([](Model& m) {
      m.relays = {"Demo SP|sa|127.0.0.1:17001"};
      m.secret = "antiga";
    });
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 8);
    QObject* account = w.page(8);
    // The advanced section must be opened before its fields are checked.
    QVERIFY(QMetaObject::invokeMethod(in(account, "advancedToggle"), "clicked"));
    QObject* box = in(account, "relaysBox");
    QObject* key = in(account, "secretField");
    // The relays box shows one relay per line in the model's stored form.
    QCOMPARE(box->property("text").toString(), QStringLiteral("Demo SP|sa|127.0.0.1:17001"));
    QCOMPARE(key->property("text").toString(), QStringLiteral("antiga"));
    QCOMPARE(key->property("echoMode").toInt(), 2); // masked: TextInput.Password
    box->setProperty("text", "Casa|sa|127.0.0.1:17005\nFora|na|127.0.0.1:17006");
    key->setProperty("text", "nova");
    // A change signal after editing must not put the model's values back into the fields; the
    // edited text must survive until saved.
    emit w.backend->changed(); // the one-second refresh must not overwrite the edit
    QCOMPARE(box->property("text").toString(),
             QStringLiteral("Casa|sa|127.0.0.1:17005\nFora|na|127.0.0.1:17006"));
    QVERIFY(QMetaObject::invokeMethod(in(account, "saveAdvanced"), "clicked"));
    // Saving splits the box into one relay per line and stores the key as typed.
    QCOMPARE(w.model->relays, QStringList({"Casa|sa|127.0.0.1:17005", "Fora|na|127.0.0.1:17006"}));
    QCOMPARE(w.model->secret, QStringLiteral("nova"));
    QObject* toast = w.find("toast");
    QTRY_COMPARE(toast->property("message").toString(), QStringLiteral("Configuração salva"));

    QObject* picker = in(account, "regionPicker");
    // The options are an automatic choice plus each distinct second field of the saved relays,
    // here "sa" and "na".
    QTRY_COMPARE(picker->property("options").toList().size(), 3); // Automática, na, sa
    // Picking an option writes the region to the model synchronously.
    QVERIFY(QMetaObject::invokeMethod(picker, "picked", Q_ARG(QVariant, QVariant("na"))));
    QCOMPARE(w.model->region, QStringLiteral("na"));
    QVERIFY(m_log->take().isEmpty());
  }

  void achievementsAreShownOneAtATime() {
    UiWorld w;
    QVERIFY(w.load());
    QObject* pop = w.find("achievement");
    QVERIFY(pop && !pop->property("visible").toBool());
    // Two unlocks arrive together; the popup queues them and shows the first at once.
    emit w.backend->badgeUnlocked({{"id", "founder"}, {"label", "Fundador"}, {"color", "#FFB347"}});
    emit w.backend->badgeUnlocked({{"id", "beta"}, {"label", "Beta"}});
    QVERIFY(pop->property("visible").toBool());
    QCOMPARE(pop->property("current").toMap().value("label").toString(), QStringLiteral("Fundador"));
    // advance() replaces the current badge with the next one in the queue.
    QVERIFY(QMetaObject::invokeMethod(pop, "advance")); // a click skips ahead
    QCOMPARE(pop->property("current").toMap().value("label").toString(), QStringLiteral("Beta"));
    // After the last badge has been shown, the popup closes by itself within the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!pop->property("visible").toBool(), 10000); // shown for 3.6 s
    QVERIFY(m_log->take().isEmpty());
  }

  void engineErrorIsTheDashboardSubtitle() {
    UiWorld w;
    QVERIFY(w.load());
    QObject* header = w.find("dashboardHeader");
    QVERIFY(header);
    // Empty while the engine reports no error.
    QCOMPARE(header->property("subtitle").toString(), QString());
    // The engine's error text appears as the subtitle after the next change signal, with no extra
    // event processing.
    w.engine->errorText = QStringLiteral("Este ajuste não está disponível neste PC.");
    emit w.backend->changed();
    QCOMPARE(header->property("subtitle").toString(),
             QStringLiteral("Este ajuste não está disponível neste PC."));
  }

  void startButtonRunsAndStopsABoost() {
    // One game, so a start can succeed; TCP boost off; and the tour already done, so no card
    // covers the window.
    UiWorld w([](Model& m) {
      m.games.insert("Fake Game", "fakegame.exe");
      m.tcpBoost = false;
      m.tourDone = true;
    });
    // An in-memory diversion replaces the platform capture, so a boost can start without touching
    // real traffic.
    w.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    QVERIFY(w.load());
    QObject* button = w.find("connectButton");
    QVERIFY(button);
    // Ambient effects run while idle; the boost must stop them.
    QVERIFY(!runningAmbientTimers(w).isEmpty());
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
    // The click starts the boost synchronously.
    QVERIFY(w.backend->boosting());
    // The game's packets come first: no effect runs during a boost.
    QTRY_VERIFY2(runningAmbientTimers(w).isEmpty(), qPrintable(runningAmbientTimers(w).join(", ")));
    QCOMPARE(w.find("captureState")->property("text").toString(), QStringLiteral("Captura ligada"));
    QCOMPARE(w.find("connectCaption")->property("text").toString(), QStringLiteral("DESCONECTAR"));
    // No game datagram has gone through the capture yet.
    QCOMPARE(w.find("dashboardHeader")->property("title").toString(),
             QStringLiteral("Aguardando tráfego do jogo"));

    // A second click stops the boost, and the labels return to their idle text.
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
    QVERIFY(!w.backend->boosting());
    QCOMPARE(w.find("captureState")->property("text").toString(), QStringLiteral("Em espera"));
    QCOMPARE(w.find("connectCaption")->property("text").toString(), QStringLiteral("INICIAR"));
    QCOMPARE(w.find("dashboardHeader")->property("title").toString(),
             QStringLiteral("Sua conexão, em tempo real"));
    // The ambient ticks resume once the capture is off.
    QTRY_VERIFY(!runningAmbientTimers(w).isEmpty());
    QVERIFY(m_log->take().isEmpty());
  }

  // The latency chart: a lone first-probe outlier does not flatten the
  // line, and a series without data has no legend.
  void latencyChartScaleAndLegends() {
    UiWorld w;
    QVERIFY(w.load());
    // The chart is on page 0, and the first-run tour opened the games page.
    w.window->setProperty("page", 0); // the first-run tour opened Jogos
    QObject* chart = w.find("latencyChart");
    QVERIFY(chart);
    // The first series has an outlier of 150 after 10, 11 and 12. The second holds only -1, and
    // the second series has no data.
    chart->setProperty("series", QVariantList{QVariantList{10, 11, 12, 150}, QVariantList{-1, -1}});
    QVariant top;
    QVERIFY(QMetaObject::invokeMethod(chart, "scaleMax", Q_RETURN_ARG(QVariant, top)));
    // The scale maximum stays below 20, so the 150 probe does not flatten the other points.
    QVERIFY2(top.toDouble() < 20, qPrintable(top.toString()));
    // The direct legend hides when its series has no data.
    QTRY_VERIFY(!w.find("directLegend")->property("visible").toBool());
    chart->setProperty("series", QVariantList{QVariantList{10, 11}, QVariantList{30, 31}});
    QVERIFY(QMetaObject::invokeMethod(chart, "scaleMax", Q_RETURN_ARG(QVariant, top)));
    // With real values in both series, the scale reaches at least the largest value, 31, and the
    // legend shows.
    QVERIFY(top.toDouble() >= 31);
    QTRY_VERIFY(w.find("directLegend")->property("visible").toBool());
    QVERIFY(m_log->take().isEmpty());
  }

  void failedStartFromTheButtonOpensGamesOverTheTour() {
    // With no game there is nothing to boost, so the start must fail.
    UiWorld w; // no game configured, first run: the tour shows
    QVERIFY(w.load());
    QVERIFY(w.find("tour")->property("showing").toBool());
    QVERIFY(QMetaObject::invokeMethod(w.find("connectButton"), "clicked"));
    QVERIFY(!w.backend->boosting());
    // The failed start opens the games page even while the tour is showing.
    QCOMPARE(w.window->property("page").toInt(), 2);
    QObject* toast = w.find("toast");
    QTRY_VERIFY(toast->property("visible").toBool());
    QCOMPARE(toast->property("title").toString(), QStringLiteral("Boost"));
    QCOMPARE(toast->property("message").toString(), QStringLiteral("Adicione ao menos um jogo primeiro"));
    // Kind 3, the failure kind, with the same message set as the dashboard subtitle.
    QCOMPARE(toast->property("kind").toInt(), 3);
    QCOMPARE(w.find("dashboardHeader")->property("subtitle").toString(),
             QStringLiteral("Adicione ao menos um jogo primeiro"));
    QVERIFY(m_log->take().isEmpty());
  }

  // The diagnostics page: the console says where results will appear, and
  // the tools, the speed test and the scan are the facade's, with their
  // results drawn on the page.
  void diagnosticsButtonsDriveTheFacade() {
    // The variable is set only while UiWorld is constructed, and unset before anything else runs.
    qputenv("TIDEWELL_API", "https://127.0.0.1:1"); // nobody there: the speed test fails at once
    UiWorld w([](Model& m) { m.relays = {"Local|br|127.0.0.1:17001"}; });
    qunsetenv("TIDEWELL_API");
    // Every diagnostics target points at the local machine, so no test traffic leaves it.
    Backend::DiagTargets targets;
    targets.internet = QStringLiteral("127.0.0.1");
    // One resolver on port 9 with a 100 ms timeout, so DNS checks end quickly.
    targets.resolvers = {{QStringLiteral("mudo"), QStringLiteral("127.0.0.1"), 9}};
    targets.dnsTimeoutMs = 100;
    w.backend->setDiagTargets(targets);
    QVERIFY(w.load());
    QTRY_VERIFY_WITH_TIMEOUT(w.pagesReady(), 20000);
    w.window->setProperty("page", 4);
    QObject* diag = w.page(4);
    QObject* console = in(diag, "toolConsole");
    QVERIFY(console);
    QCOMPARE(console->property("text").toString(), QStringLiteral("$ resultados aparecem aqui"));
    // The ping button is disabled until a host is typed.
    QVERIFY(!in(diag, "pingButton")->property("enabled").toBool()); // no host yet
    in(diag, "toolHost")->setProperty("text", "127.0.0.1");
    in(diag, "toolPort")->setProperty("text", "9");
    // The three tools run at the same time; the facade lists them in the order they were clicked.
    for (const char* button : {"pingButton", "tcpingButton", "mtrButton"})
      QVERIFY(QMetaObject::invokeMethod(in(diag, button), "clicked"));
    QCOMPARE(w.backend->toolResults().value("running").toStringList(),
             QStringList({"ping", "tcping", "mtr"}));
    // The tcping target combines host and port, separated by a space.
    QCOMPARE(w.backend->toolResults().value("targets").toMap().value("tcping").toString(),
             QStringLiteral("127.0.0.1 9"));
    // The console begins with the first tool's command line while the tools are still running.
    QTRY_VERIFY(console->property("text").toString().startsWith("$ ping 127.0.0.1"));

    // The speed test and the scan run alongside the tools, each with its own busy flag.
    QVERIFY(QMetaObject::invokeMethod(in(diag, "speedButton"), "clicked"));
    QVERIFY(w.backend->speedBusy());
    QVERIFY(QMetaObject::invokeMethod(in(diag, "scanButton"), "clicked"));
    QVERIFY(w.backend->scanBusy());
    QTRY_VERIFY(in(diag, "scanProgress")->property("visible").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->speedBusy(), 30000);
    // A failed speed test shows a dash, not a number.
    QCOMPARE(in(in(diag, "speedDown"), "kpiValue")->property("text").toString(), QStringLiteral("—"));

    // Every tool finishes within the timeout, since all targets are local.
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->toolResults().value("running").toList().isEmpty(), 60000);
    const QString text = console->property("text").toString();
    // The console keeps each tool's command line and output, not only the first tool's.
    QVERIFY2(text.contains("$ tcping 127.0.0.1 9") && text.contains("$ mtr 127.0.0.1") &&
                 text.contains("recebidos 8"),
             qPrintable(text));

    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->scanBusy(), 90000);
    const QVariantMap analysis = w.backend->scanResult().value("analysis").toMap();
    // The scan score shown matches the score in the facade's scan analysis.
    QTRY_COMPARE(in(diag, "scanScore")->property("value").toInt(), analysis.value("score").toInt());
    QVERIFY(!in(diag, "scanProgress")->property("visible").toBool());
    QVERIFY(in(diag, "findingsCard")->property("visible").toBool());
    QVERIFY(!in(diag, "scanVerdict")->property("text").toString().isEmpty());
    QVERIFY(m_log->take().isEmpty());
  }

  // While a boost runs the dashboard lists the game's connections in the
  // facade's words; a silent game server takes the relay's figures off the
  // dashboard; after the stop the button offers a new boost while the
  // relayed matches finish, and the end of that brings the idle window back.
  void dashboardListsTheGameConnections() {
    // One relay with a route and a 36 ms sample, so the dashboard has relay figures to show and
    // later to remove.
    UiWorld w([](Model& m) {
      m.games.insert("Fake Game", "fakegame.exe");
      m.tcpBoost = false;
      m.tourDone = true;
      m.relays = {"Demo SP|sa|127.0.0.1:17001"};
      m.routeKey = "127.0.0.1:17001";
      m.addRelaySample("127.0.0.1:17001", 36, true);
    });
    w.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    // Builds one connection map in the form the reader returns: a relayed flow names the relay's
    // route, and a direct one names "direct".
    const auto flow = [](const char* target, bool relayed, bool answered, bool keptDirect, bool exitLost) {
      return QVariantMap{{"target", QString::fromLatin1(target)},
                         {"relayed", relayed},
                         {"answered", answered},
                         {"kept_direct", keptDirect},
                         {"exit_lost", exitLost},
                         {"route", relayed ? QStringLiteral("127.0.0.1:17001") : QStringLiteral("direct")},
                         {"rtt_ms", 41.0}};
    };
    // The five flows cover relayed and answered; kept direct; relayed with no reply; relayed after
    // the exit was lost; and plain direct.
    QVariantList flows{flow("203.0.113.7:27015", true, true, false, false),
                       flow("198.51.100.4:5055", false, true, true, false),
                       flow("203.0.113.9:27016", true, false, false, false),
                       flow("203.0.113.11:27017", true, true, false, true),
                       flow("192.0.2.50:3478", false, true, false, false)};
    // Turned on later to report a silent game server.
    bool silent = false;
    // Once the boost ran, the engine drains after its stop until the flows end.
    bool ran = false;
    Engine* engine = w.engine.get();
    // The first reader returns the connection state, draining only after a boost has run and
    // stopped while flows remain. The second returns 3 relay connections while any flow exists,
    // and 0 after.
    w.backend->setConnectionReaders(
        [&] {
          return QVariantMap{{"draining", ran && !engine->isBoosting() && !flows.isEmpty()},
                             {"no_server_reply", silent},
                             {"flows", flows}};
        },
        [&] { return flows.isEmpty() ? 0 : 3; });
    QVERIFY(w.load());
    QObject* list = w.find("connectionList");
    QVERIFY(list);
    // Before the boost, the list is hidden.
    QVERIFY(!list->property("visible").toBool());

    QVERIFY(QMetaObject::invokeMethod(w.find("connectButton"), "clicked"));
    QVERIFY(w.backend->boosting());
    // Set after the start, so draining can become true only once this boost has stopped.
    ran = true;
    QTRY_VERIFY(list->property("visible").toBool());
    const QList<std::pair<QString, QString>> expected{
        {"203.0.113.7:27015", "via relay Demo SP"},
        {"198.51.100.4:5055", "direta — reconecte ao servidor para usar o relay"},
        {"203.0.113.9:27016", "sem resposta do servidor do jogo"},
        {"203.0.113.11:27017", "o relay caiu — o jogo pode precisar reconectar"},
        {"192.0.2.50:3478", "direta"},
    };
    // Each flow gets a row named "connection_" plus its target, with the wording the facade chose
    // for it.
    for (const auto& [target, text] : expected) {
      QObject* row = nullptr;
      QTRY_VERIFY((row = w.find("connection_" + target)) != nullptr);
      QCOMPARE(in(row, "connectionTarget")->property("text").toString(), target);
      QCOMPARE(in(row, "connectionText")->property("text").toString(), text);
    }
    // The round-trip time is shown whole with "ms" for an answered flow, and left empty for a flow
    // with no reply.
    QCOMPARE(in(w.find("connection_203.0.113.7:27015"), "connectionRtt")->property("text").toString(),
             QStringLiteral("41 ms"));
    QCOMPARE(in(w.find("connection_203.0.113.9:27016"), "connectionRtt")->property("text").toString(),
             QString());
    QObject* ping = w.find("kpiPing");
    // The ping figure comes from the relay's recorded sample of 36.
    QCOMPARE(ping->property("value").toString(), QStringLiteral("36"));
    QCOMPARE(w.find("connectValue")->property("text").toString(), QStringLiteral("36"));

    // A silent server removes the ping, connect and relay figures, and the route text gives the
    // reason.
    silent = true;
    emit w.backend->changed();
    QTRY_COMPARE(ping->property("value").toString(), QStringLiteral("—"));
    QCOMPARE(ping->property("detail").toString(), QStringLiteral("sem resposta do servidor do jogo"));
    QCOMPARE(w.find("connectValue")->property("text").toString(), QStringLiteral("—"));
    QCOMPARE(w.find("relayValue")->property("text").toString(), QStringLiteral("—"));
    QCOMPARE(w.find("routeText")->property("text").toString(),
             QStringLiteral("Rota: Demo SP — sem resposta do servidor do jogo"));
    silent = false;

    // Stopping while flows remain starts draining instead of going idle.
    QVERIFY(QMetaObject::invokeMethod(w.find("connectButton"), "clicked"));
    QVERIFY(w.backend->draining());
    QCOMPARE(w.find("connectCaption")->property("text").toString(), QStringLiteral("INICIAR"));
    QCOMPARE(w.find("heroStatus")->property("text").toString(), QStringLiteral("BOOST DESLIGADO"));
    // The count comes from the second reader, which returns 3 while flows exist.
    QCOMPARE(w.find("routeText")->property("text").toString(),
             QStringLiteral("Encerrando: 3 conexões ainda no relay"));
    QCOMPARE(w.find("captureState")->property("text").toString(), QStringLiteral("Encerrando conexões"));
    QVERIFY(list->property("visible").toBool());
    QObject* toast = w.find("toast");
    QTRY_VERIFY(toast->property("visible").toBool());
    QCOMPARE(toast->property("message").toString(),
             QStringLiteral("Boost desligado — as partidas em andamento seguem pelo relay até terminarem"));
    // The matches still run through the capture: no effect starts.
    QVERIFY2(runningAmbientTimers(w).isEmpty(), qPrintable(runningAmbientTimers(w).join(", ")));

    // Clearing the flows before drainFinished makes the readers report an idle state when the
    // window refreshes.
    flows.clear();
    emit w.engine->drainFinished();
    // The list hides, and the labels return to idle synchronously on the signal.
    QVERIFY(!list->property("visible").toBool());
    QCOMPARE(w.find("captureState")->property("text").toString(), QStringLiteral("Em espera"));
    QCOMPARE(w.find("heroStatus")->property("text").toString(), w.backend->heroStatus());
    // Effects resume only once draining has ended.
    QTRY_VERIFY(!runningAmbientTimers(w).isEmpty());
    QVERIFY(m_log->take().isEmpty());
  }

  // The user's quit asks in the window only while a match uses the relay,
  // bringing a hidden window back; the answer quits or leaves it running.
  void quitQuestionInTheWindow_data() {
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("confirm");
    QTest::newRow("window shown, cancelled") << false << false;
    QTest::newRow("window hidden, confirmed") << true << true;
  }
  void quitQuestionInTheWindow() {
    QFETCH(bool, hidden);
    QFETCH(bool, confirm);
    UiWorld w([](Model& m) { m.tourDone = true; });
    int inUse = 0;
    // Only the relay count reader is provided; it returns whatever inUse holds when called.
    w.backend->setConnectionReaders({}, [&inUse] { return inUse; });
    QVERIFY(w.load());
    QTRY_VERIFY(w.window->isVisible());
    QObject* sheet = w.find("quitSheet");
    QVERIFY(sheet);
    QSignalSpy quit(w.backend.get(), &Backend::quitConfirmed);

    // With no relay connection, requestQuit confirms at once and shows no sheet.
    w.backend->requestQuit(); // nothing on the relay: no question
    QCOMPARE(quit.size(), 1);
    QVERIFY(!sheet->property("visible").toBool());

    inUse = 1;
    if (hidden) {
      // Closing hides the window to the tray, so the question must bring it back.
      w.window->close(); // to the tray
      QTRY_VERIFY(!w.window->isVisible());
    }
    // With one connection on the relay, the quit waits for an answer instead of confirming.
    w.backend->requestQuit();
    QTRY_VERIFY(sheet->property("visible").toBool());
    QVERIFY(w.window->isVisible());
    QCOMPARE(quit.size(), 1);
    QCOMPARE(sheet->property("question").toString(), QStringLiteral("Sair do Tidewell?"));
    QCOMPARE(sheet->property("detail").toString(),
             QStringLiteral(
                 "Uma partida está usando o relay agora. Sair derruba a conexão do jogo com o servidor."));
    QCOMPARE(in(sheet, "confirmButton")->property("text").toString(), QStringLiteral("Sair mesmo assim"));
    QCOMPARE(in(sheet, "cancelButton")->property("text").toString(), QStringLiteral("Cancelar"));

    QVERIFY(QMetaObject::invokeMethod(in(sheet, confirm ? "confirmButton" : "cancelButton"), "clicked"));
    // Confirming emits a second quitConfirmed; cancelling emits nothing more.
    QCOMPARE(quit.size(), confirm ? 2 : 1);
    // Either answer clears the facade's asked state and closes the sheet.
    QVERIFY(!w.backend->quitAsked());
    QVERIFY(!sheet->property("visible").toBool());
    QVERIFY(m_log->take().isEmpty());
  }

  void sidebarShowsCaptureStateAndAdminWarning() {
    UiWorld w;
    QVERIFY(w.load());
    // The capture state reads as idle when no boost is running.
    QCOMPARE(w.find("captureState")->property("text").toString(), QStringLiteral("Em espera"));
    // The no-admin warning shows exactly when the facade reports no admin rights.
    QCOMPARE(w.find("noAdmin")->property("visible").toBool(), !w.backend->isAdmin());
    // The version label is the facade's version with a "v" prefix.
    QCOMPARE(w.find("versionText")->property("text").toString(), "v" + w.backend->version());
  }
};

// Builds main() for the test object. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(TstUiMain)
#include "tst_ui_main.moc"
