// One screenshot per page of the main window with a filled-in configuration,
// saved as ui_page_<n>.png (and ui_page_<n>_min.png at the smallest window)
// next to the test binary for a reviewer to look at.
// Each is also checked for the page's header and for the window's body, and
// at the smallest size for texts cut short or running past their card.
#include "uiworld.h"

#include "tests/os/harness.h"
#include "tests/os/linux/xvfbserver.h"
#include "tests/support/framegame.h"
#include "tests/support/memorydiversion.h"
#include "tidewell/engine/sessions.h"
#include "tidewell/os/admin.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQmlExtensionPlugin>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::UiWorld;
using tw::test::WarningLog;

namespace {

// The texts of a page that a user cannot read whole: elided or cut to fewer
// lines, or running past the card (or the window) that holds them. Counts
// the texts it looked at, so a check that finds none cannot pass unseen.
QStringList cutTexts(QQuickItem* page, qreal windowWidth, int* checked) {
  QStringList out;
  UiWorld::visitUnder(page, [&](QObject* o) {
    auto* text = qobject_cast<QQuickItem*>(o);
    if (!text || !text->inherits("QQuickText") || !text->isVisible() || text->width() <= 0 ||
        text->property("text").toString().isEmpty())
      return;
    ++*checked;
    const QString what = text->property("text").toString().left(60);
    if (text->property("truncated").toBool()) {
      out << QStringLiteral("cut: ") + what;
      return;
    }
    qreal right = windowWidth;
    for (QQuickItem* up = text->parentItem(); up; up = up->parentItem())
      if (QString::fromLatin1(up->metaObject()->className()).startsWith(QLatin1String("Card_QMLTYPE"))) {
        right = up->mapRectToScene(QRectF(0, 0, up->width(), up->height())).right();
        break;
      }
    const qreal painted = text->mapToScene(QPointF(0, 0)).x() + text->property("contentWidth").toReal();
    if (painted > right + 1)
      out << QStringLiteral("past the edge by %1 px: ").arg(painted - right) + what;
  });
  return out;
}

// Shown figures written with a decimal point ("1.5 GB"); a Brazilian reads
// a decimal comma. Versions and addresses (three or more parts) are no
// figures.
QStringList decimalPoints(QQuickItem* page) {
  static const QRegularExpression figure(QStringLiteral("(?<![\\w.])\\d+\\.\\d+(?![\\w.])"));
  QStringList out;
  UiWorld::visitUnder(page, [&](QObject* o) {
    auto* text = qobject_cast<QQuickItem*>(o);
    if (!text || !text->inherits("QQuickText") || !text->isVisible())
      return;
    const QString shown = text->property("text").toString();
    if (figure.match(shown).hasMatch())
      out << shown.left(80);
  });
  return out;
}

} // namespace

class TstUiScreens : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  std::unique_ptr<WarningLog> m_log;
  std::unique_ptr<UiWorld> m_world;
  std::unique_ptr<tw::ostest::XvfbServer> m_x;

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", m_tmp.path().toUtf8());
    // The replay buffer as on a desktop: an X server to capture from, and
    // two clips in the clip folder.
    qputenv("HOME", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
    try {
      m_x = std::make_unique<tw::ostest::XvfbServer>();
    } catch (const tw::ostest::Skip&) {
      // no X server: the card shows why it cannot record
    }
    QDir().mkpath(m_tmp.path() + "/Videos/Tidewell");
    for (const char* name : {"replay-20261212-213005_part1.mp4", "replay-20261212-213005_part2.mp4"}) {
      QFile clip(m_tmp.path() + "/Videos/Tidewell/" + name);
      QVERIFY(clip.open(QIODevice::WriteOnly));
      clip.write(QByteArray(3 << 20, 'x'));
    }
    QCoreApplication::setApplicationVersion("1.1.29");
    QDir().mkpath(m_tmp.path() + "/Tidewell");
    SessionRecord rec;
    rec.ts = 1765540000;
    rec.durS = 3900;
    rec.game = "Counter Strike";
    rec.directMs = 61.4;
    rec.relayMs = 38.2;
    rec.txBytes = 1000;
    rec.rxBytes = 2000;
    rec.fpsAvg = 240;
    rec.fpsLow1 = 141;
    QVERIFY(SessionHistory::append(rec));

    m_log = std::make_unique<WarningLog>();
    m_world = std::make_unique<UiWorld>([](Model& m) {
      m.relays = {"Demo SP|sa|127.0.0.1:17001", "Demo RJ|sa|127.0.0.1:17002", "Demo MIA|na|127.0.0.1:17003"};
      m.games.insert("Counter Strike", "cs2.exe");
      m.games.insert("Valorant", "VALORANT-Win64-Shipping.exe");
      m.tourDone = true;
      m.routeKey = "127.0.0.1:17001";
      for (int i = 0; i < 40; ++i) {
        m.addRelaySample("127.0.0.1:17001", 36 + (i % 7) * 1.3, i % 13 != 5);
        m.addRelaySample("127.0.0.1:17002", 48 + (i % 5) * 2.1, true);
        m.addDirectLatency(58 + (i % 9) * 1.7);
      }
      m.addRelaySample("127.0.0.1:17003", 142, true);
    });
    QVERIFY(m_world->load());
    QTRY_VERIFY_WITH_TIMEOUT(m_world->pagesReady(), 20000);
  }
  void cleanupTestCase() {
    m_world.reset();
    m_log.reset();
    m_x.reset();
  }

  void page_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("kicker");
    QTest::addColumn<QString>("title");
    QTest::newRow("01 dashboard") << 0 << "01 · AGORA"
                                  << "Sua conexão, em tempo real";
    QTest::newRow("02 modes") << 1 << "02 · MODOS"
                              << "Um toque liga. Um toque desliga. Nada técnico.";
    QTest::newRow("03 games") << 2 << "03 · SEU CATÁLOGO"
                              << "Jogos";
    QTest::newRow("04 connection") << 3 << "04 · CAMINHO DO PACOTE"
                                   << "Nenhum boost ligado — esta é a rota que ele usaria agora.";
    QTest::newRow("05 diagnostics") << 4 << "05 · RAIO-X DA REDE"
                                    << "Diagnóstico";
    QTest::newRow("06 performance") << 5 << "06 · PC BOOST"
                                    << "Performance";
    QTest::newRow("07 network") << 6 << "07 · SERVIDORES"
                                << "Rede";
    QTest::newRow("08 clips") << 7 << "08 · REPLAYS"
                              << "Clipes";
    QTest::newRow("09 account") << 8 << ""
                                << "Conta";
  }
  void page() {
    QFETCH(int, index);
    QFETCH(QString, kicker);
    QFETCH(QString, title);
    UiWorld& w = *m_world;
    w.window->setProperty("page", index);
    QObject* page = w.page(index);
    QVERIFY(page);
    QTRY_VERIFY(page->property("visible").toBool());
    // The switch animations are over: page fade and the sliding nav tick.
    QObject* loader = w.find(QStringLiteral("pageLoader%1").arg(index));
    QTRY_COMPARE(loader->property("opacity").toReal(), 1.0);
    QTRY_COMPARE(w.find("navTick")->property("y").toReal(), index * 44.0 + 10);
    QTRY_COMPARE(w.find(QStringLiteral("nav%1").arg(index))->property("current").toBool(), true);
    QObject* kick = page->findChild<QObject*>("pageKicker");
    QObject* head = page->findChild<QObject*>("pageTitle");
    QVERIFY(kick && head);
    QCOMPARE(kick->property("text").toString(), kicker);
    QCOMPARE(head->property("text").toString(), title);

    const QImage shot = w.window->grabWindow();
    QCOMPARE(shot.size(), w.window->size() * w.window->devicePixelRatio());
    const QString file =
        QStringLiteral("%1/ui_page_%2.png").arg(QCoreApplication::applicationDirPath()).arg(index + 1);
    QVERIFY(shot.save(file));
    // The sidebar's current item is highlighted and the body is the theme's
    // dark background, not an empty (transparent) window.
    const QColor corner = shot.pixelColor(shot.width() - 12, shot.height() / 2);
    QVERIFY2(corner.alpha() == 255 && corner.lightness() < 60, qPrintable(corner.name(QColor::HexArgb)));

    // The same page at the window's smallest size, for the reviewer too.
    const QSize normal = w.window->size();
    w.window->resize(w.window->minimumSize());
    QTRY_COMPARE(w.window->size(), QSize(1020, 620));
    QTest::qWait(50); // one layout pass for the bindings that follow the width
    const QImage small = w.window->grabWindow();
    // Nothing is cut at the smallest size.
    int checked = 0;
    const QStringList cut = cutTexts(qobject_cast<QQuickItem*>(page), w.window->width(), &checked);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
    QVERIFY(checked > 0);
    const QStringList points = decimalPoints(qobject_cast<QQuickItem*>(page));
    QVERIFY2(points.isEmpty(), qPrintable(points.join('\n')));
    QVERIFY(small.save(
        QStringLiteral("%1/ui_page_%2_min.png").arg(QCoreApplication::applicationDirPath()).arg(index + 1)));
    // A page longer than the window, also at its end.
    const qreal below = page->property("contentHeight").toReal() - page->property("height").toReal();
    if (below > 0) {
      page->setProperty("contentY", below);
      QTest::qWait(50);
      QVERIFY(w.window->grabWindow().save(QStringLiteral("%1/ui_page_%2_end.png")
                                              .arg(QCoreApplication::applicationDirPath())
                                              .arg(index + 1)));
      page->setProperty("contentY", 0);
    }
    w.window->resize(normal);
    QTRY_COMPARE(w.window->size(), normal);
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }

  // The replay card after the game's window closed: its last seconds can
  // still be saved, the card says so (ui_replay_after_close*.png).
  void replayAfterTheWindowClosed() {
    if (!m_x)
      QSKIP("no X server to capture from");
    UiWorld& w = *m_world;
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->replaySupported(), 20000);
    QProcess game;
    QVERIFY(tw::test::startFrameGame(game, TW_FRAMEWINDOW, m_tmp.filePath("twuigame.exe")));
    w.backend->replayToggle("twuigame.exe");
    QTRY_VERIFY_WITH_TIMEOUT(w.backend->replayRecording(), 20000);
    QTest::qWait(1000);
    game.kill();
    game.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!w.backend->replayRecording(), 20000);
    QVERIFY(w.backend->replaySaveable());
    w.window->setProperty("page", 7);
    QObject* page = w.page(7);
    QTRY_VERIFY(page && page->property("visible").toBool());
    QTRY_COMPARE(w.find("pageLoader7")->property("opacity").toReal(), 1.0);
    QObject* status = w.find("replayStatus");
    QVERIFY(status);
    QTRY_VERIFY2(status->property("text").toString().contains("ainda salva os últimos"),
                 qPrintable(status->property("text").toString()));
    QVERIFY(w.find("replaySaveButton")->property("visible").toBool());
    const QSize normal = w.window->size();
    for (const QSize size : {QSize(1600, 1000), w.window->minimumSize()}) {
      w.window->resize(size);
      QTRY_COMPARE(w.window->size(), size);
      QTest::qWait(50);
      int checked = 0;
      const QStringList cut = cutTexts(qobject_cast<QQuickItem*>(page), w.window->width(), &checked);
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
      QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_replay_after_close" +
                                          (size == w.window->minimumSize() ? "_min" : "") + ".png"));
    }
    w.window->resize(normal);
    w.backend->replayToggle({});
    QVERIFY(!w.backend->replaySaveable());
    m_log->take(); // the capture's own warning about the closed window
  }

  // A window with no way to boost here (Linux without the service running):
  // the dashboard says so and what to do, the start button waits; nothing
  // cut at the smallest size (ui_dashboard_no_service*.png).
  void dashboardWithoutTheService() {
    UiWorld w(
        [](Model& m) {
          m.games.insert("Counter Strike", "cs2.exe");
          m.tourDone = true;
        },
        false, false, {},
        [](Engine& e) {
          e.setPathFactory(
              [](std::shared_ptr<const PacketPath::Settings>) { return std::unique_ptr<PacketPath>(); },
              [] { return false; });
        });
    QVERIFY(w.load());
    QVERIFY(!w.backend->boostAllowed());
    QCOMPARE(w.backend->boostHint(), QString::fromStdString(os::packetPathHint()));
    QObject* page = w.page(0);
    QTRY_VERIFY(page && page->property("visible").toBool());
    QTRY_COMPARE(w.find("heroStatus")->property("text").toString(),
                 QStringLiteral("SEM PERMISSÃO PARA O BOOST"));
    for (const QSize size : {QSize(1600, 1000), w.window->minimumSize()}) {
      w.window->resize(size);
      QTRY_COMPARE(w.window->size(), size);
      QTest::qWait(50); // one layout pass for the bindings that follow the width
      int checked = 0;
      const QStringList cut = cutTexts(qobject_cast<QQuickItem*>(page), w.window->width(), &checked);
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
      QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() +
                                          "/ui_dashboard_no_service" +
                                          (size == w.window->minimumSize() ? "_min" : "") + ".png"));
    }
  }

  // The dashboard during a boost with one game connection of each kind,
  // the question a quit asks while a match uses the relay, the dashboard
  // while the game server answers none of them and after the stop while
  // they finish: at a large window and at the smallest
  // (ui_dashboard_connections*.png, ui_quit_question*.png,
  // ui_dashboard_no_reply*.png, ui_dashboard_draining*.png), nothing cut at
  // the smallest.
  void connectionsAndQuitQuestion() {
    UiWorld& w = *m_world;
    w.window->setProperty("page", 0);
    QObject* page = w.page(0);
    QTRY_VERIFY(page->property("visible").toBool());
    QTRY_COMPARE(w.find("pageLoader0")->property("opacity").toReal(), 1.0);
    const bool tcpBoost = std::exchange(w.model->tcpBoost, false);
    w.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    const auto flow = [](const char* target, bool relayed, bool answered, bool keptDirect, bool exitLost,
                         double rtt) {
      return QVariantMap{{"target", QString::fromLatin1(target)},
                         {"relayed", relayed},
                         {"answered", answered},
                         {"kept_direct", keptDirect},
                         {"exit_lost", exitLost},
                         {"route", relayed ? QStringLiteral("127.0.0.1:17001") : QStringLiteral("direct")},
                         {"rtt_ms", rtt}};
    };
    QVariantMap status{{"flows", QVariantList{flow("203.0.113.7:27015", true, true, false, false, 38.4),
                                              flow("198.51.100.4:5055", false, true, true, false, 61.0),
                                              flow("203.0.113.9:27016", true, false, false, false, -1),
                                              flow("203.0.113.11:27017", true, true, false, true, -1),
                                              flow("192.0.2.50:3478", false, true, false, false, 22.7)}}};
    // Once the boost ran, the engine drains after the stop.
    bool ran = false;
    Engine* engine = w.engine.get();
    w.backend->setConnectionReaders(
        [&] {
          QVariantMap now = status;
          now.insert("draining", ran && !engine->isBoosting());
          return now;
        },
        [] { return 1; });
    w.backend->toggleBoost();
    QVERIFY(w.backend->boosting());
    ran = true;
    QTRY_VERIFY(w.find("connection_192.0.2.50:3478"));
    QTest::qWait(50); // one layout pass for the rows

    const QSize normal = w.window->size();
    const auto shoot = [&](const QString& name, QQuickItem* checkedPage) {
      w.window->resize(1600, 1000);
      QTRY_COMPARE(w.window->size(), QSize(1600, 1000));
      QTest::qWait(50);
      QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/" + name + ".png"));
      w.window->resize(w.window->minimumSize());
      QTRY_COMPARE(w.window->size(), QSize(1020, 620));
      QTest::qWait(50);
      if (checkedPage) {
        int checked = 0;
        const QStringList cut = cutTexts(checkedPage, w.window->width(), &checked);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
        QVERIFY(checked > 0);
      }
      QVERIFY(w.window->grabWindow().save(QCoreApplication::applicationDirPath() + "/" + name + "_min.png"));
    };
    shoot("ui_dashboard_connections", qobject_cast<QQuickItem*>(page));
    if (QTest::currentTestFailed())
      return;

    w.backend->requestQuit();
    QObject* sheet = w.find("quitSheet");
    QTRY_VERIFY(sheet->property("visible").toBool());
    shoot("ui_quit_question", qobject_cast<QQuickItem*>(sheet));
    if (QTest::currentTestFailed())
      return;
    w.backend->cancelQuit();
    QTRY_VERIFY(!sheet->property("visible").toBool());

    // The game server answers none of the relayed connections.
    status.insert("no_server_reply", true);
    emit w.backend->changed();
    QTRY_COMPARE(w.find("kpiPing")->property("detail").toString(),
                 QStringLiteral("sem resposta do servidor do jogo"));
    shoot("ui_dashboard_no_reply", qobject_cast<QQuickItem*>(page));
    if (QTest::currentTestFailed())
      return;
    status.remove("no_server_reply");

    // Switched off while matches still use the relay.
    w.backend->toggleBoost();
    QVERIFY(w.backend->draining());
    QTRY_COMPARE(w.find("heroStatus")->property("text").toString(), QStringLiteral("BOOST DESLIGADO"));
    shoot("ui_dashboard_draining", qobject_cast<QQuickItem*>(page));
    if (QTest::currentTestFailed())
      return;

    ran = false;
    w.backend->setConnectionReaders({}, {});
    emit w.engine->drainFinished();
    QVERIFY(!w.backend->boosting());
    QVERIFY(!w.backend->draining());
    w.model->tcpBoost = tcpBoost;
    w.window->resize(normal);
    QTRY_COMPARE(w.window->size(), normal);
    const QStringList warnings = m_log->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }

  void dashboardShowsTheFigures() {
    UiWorld& w = *m_world;
    w.window->setProperty("page", 0);
    QObject* page = w.page(0);
    QCOMPARE(page->findChild<QObject*>("kpiPing")->property("value").toString(),
             QString::number(qRound(w.backend->latency())));
    QCOMPARE(page->findChild<QObject*>("connectCaption")->property("text").toString(),
             QStringLiteral("INICIAR"));
    QCOMPARE(page->findChild<QObject*>("lastSessionLine")->property("text").toString(),
             QStringLiteral("1h05m · direta 61ms → relay 38ms (−23ms) · 240fps (1% 141)"));
    QCOMPARE(page->findChild<QObject*>("dashboardHeader")->property("title").toString(),
             QStringLiteral("Sua conexão, em tempo real"));
  }
};

QTEST_MAIN(TstUiScreens)
#include "tst_ui_screens.moc"
