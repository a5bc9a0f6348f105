// The in-game overlay over the real facade: window settings, the pill's
// texts and colours from the relay history, and silence while loading.
#include "uiworld.h"

#include "tidewell/app/hud.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

// Registers the statically linked twPlugin's QML types at start-up, so the QML module that the Hud
// loads from "qrc:/tw" can be resolved.
Q_IMPORT_QML_PLUGIN(twPlugin)

using namespace tw;
using tw::test::UiWorld;
using tw::test::WarningLog;

// Lets QTest hold a QList<ProbeSample> as a data column in pillTexts_data and lets QFETCH read it
// back in pillTexts.
Q_DECLARE_METATYPE(QList<tw::ProbeSample>)

namespace {
const QString kRelay = QStringLiteral("127.0.0.1:17001");

// Keeps the order given, and each pair becomes one ProbeSample of round-trip ms and answered flag;
// {{52.0, true}, {49.6, true}} gives two answered samples.
QList<ProbeSample> history(std::initializer_list<std::pair<double, bool>> list) {
  QList<ProbeSample> out;
  for (const auto& [rtt, answered] : list)
    out << ProbeSample{rtt, answered};
  return out;
}
} // namespace

class TstHud : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  // Callers must check rootObject() first, because it is dereferenced here; a missing child yields
  // "<missing>", so a failed QCOMPARE names the absence instead of showing a blank.
  static QString text(Hud& hud, const char* name) {
    QObject* o = hud.rootObject()->findChild<QObject*>(name);
    return o ? o->property("text").toString() : QStringLiteral("<missing>");
  }
  // A missing child gives an invalid QVariant, which reads as false or as an invalid colour in the
  // comparisons.
  static QVariant prop(Hud& hud, const char* name, const char* property) {
    QObject* o = hud.rootObject()->findChild<QObject*>(name);
    return o ? o->property(property) : QVariant();
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    // Anything that takes its data location from APPDATA now uses the temporary directory, which
    // m_tmp keeps alive for the whole run.
    qputenv("APPDATA", m_tmp.path().toUtf8());
  }

  void windowIsAClickThroughPillAtTheCorner() {
    WarningLog log;
    UiWorld w([](Model& m) { m.relays = {"Demo SP|sa|127.0.0.1:17001"}; });
    Hud hud(*w.backend, QStringLiteral("qrc:/tw"));
    QVERIFY(hud.rootObject());
    const Qt::WindowFlags f = hud.flags();
    QVERIFY(f.testFlag(Qt::Tool));
    QVERIFY(f.testFlag(Qt::FramelessWindowHint));
    QVERIFY(f.testFlag(Qt::WindowStaysOnTopHint));
    // Input passes through to the game below, and the next flag keeps the overlay from taking
    // focus from it.
    QVERIFY(f.testFlag(Qt::WindowTransparentForInput));
    QVERIFY(f.testFlag(Qt::WindowDoesNotAcceptFocus));
    QCOMPARE(hud.color(), QColor(Qt::transparent));
    QCOMPARE(hud.resizeMode(), QQuickView::SizeViewToRootObject);
    // The expected spot is 24 px right and 24 px down from the primary screen's top-left corner.
    QCOMPARE(hud.position(), QGuiApplication::primaryScreen()->geometry().topLeft() + QPoint(24, 24));
    w.model->routeKey = kRelay;
    w.model->relayHistory.insert(kRelay, history({{52.0, true}, {49.6, true}}));
    // Nothing reaches the overlay until the facade signals a change, so the route and history set
    // above are published here.
    emit w.backend->changed();
    hud.show();
    QTRY_VERIFY(hud.isExposed());
    // With SizeViewToRootObject only the height is fixed at 36, while the width follows the QML
    // root; the QTRY waits for that resize to settle.
    QCOMPARE(hud.height(), 36);
    QTRY_COMPARE(hud.width(), qRound(hud.rootObject()->property("width").toReal()));
    // For a reviewer: the pill as the game would see it.
    QVERIFY(hud.grabWindow().save(QCoreApplication::applicationDirPath() + "/ui_hud.png"));
    QVERIFY(log.take().isEmpty());
  }

  void pillTexts_data() {
    QTest::addColumn<QList<ProbeSample>>("samples");
    QTest::addColumn<QString>("latency");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QString>("lossColour");
    QTest::newRow("no history") << QList<ProbeSample>() << "--"
                                << "#8a8f98"
                                << "—"
                                << "#9aa2b0";
    // Latency is shown rounded to whole ms (49.6 → "50ms"), and this row pins the dot to green at
    // that value.
    QTest::newRow("49.6 is green 50") << history({{49.6, true}}) << "50ms"
                                      << "#55d6a0"
                                      << "0,0%"
                                      << "#9aa2b0";
    QTest::newRow("99.4 is amber") << history({{99.4, true}}) << "99ms"
                                   << "#ffb347"
                                   << "0,0%"
                                   << "#9aa2b0";
    // With 99.4 as amber, this row places the red boundary at 100 ms exactly.
    QTest::newRow("100 is red") << history({{100, true}}) << "100ms"
                                << "#f2635f"
                                << "0,0%"
                                << "#9aa2b0";
    // One unanswered probe in ten is 10% loss, shown with a comma decimal as "10,0%" and coloured
    // red, while latency stays "30ms" and green.
    QTest::newRow("loss above 2% is red") << history({{30, true},
                                                      {31, false},
                                                      {32, true},
                                                      {30, true},
                                                      {30, true},
                                                      {30, true},
                                                      {30, true},
                                                      {30, true},
                                                      {30, true},
                                                      {30, true}})
                                          << "30ms"
                                          << "#55d6a0"
                                          << "10,0%"
                                          << "#f2635f";
    // This row builds 49 answered samples plus one lost one, which is 1 in 50 = 2.0%; it stays
    // grey, so red needs loss strictly above 2%.
    QTest::newRow("2% exactly stays grey") <<
        [] {
          QList<ProbeSample> s;
          for (int i = 0; i < 49; ++i)
            s << ProbeSample{20, true};
          // The lost sample sits at index 10, neither first nor last in the history.
          s.insert(10, ProbeSample{0, false});
          return s;
        }() << "20ms"
                                           << "#55d6a0"
                                           << "2,0%"
                                           << "#9aa2b0";
  }
  void pillTexts() {
    QFETCH(QList<ProbeSample>, samples);
    QFETCH(QString, latency);
    QFETCH(QString, dot);
    QFETCH(QString, loss);
    QFETCH(QString, lossColour);
    WarningLog log;
    UiWorld w([](Model& m) { m.relays = {"Demo SP|sa|127.0.0.1:17001"}; });
    Hud hud(*w.backend, QStringLiteral("qrc:/tw"));
    QVERIFY(hud.rootObject());
    w.model->routeKey = kRelay;
    // For the "no history" row no entry is inserted at all, so the placeholders "--" and "—" come
    // from a route that has no history.
    if (!samples.isEmpty())
      w.model->relayHistory.insert(kRelay, samples);
    emit w.backend->changed();
    QCOMPARE(text(hud, "hudLatency"), latency);
    QCOMPARE(prop(hud, "hudDot", "color").value<QColor>().name(), dot);
    QCOMPARE(text(hud, "hudLoss"), loss);
    QCOMPARE(prop(hud, "hudLoss", "color").value<QColor>().name(), lossColour);
    // Not boosting and no frames: no direct figure, no FPS.
    QCOMPARE(prop(hud, "hudDirect", "visible").toBool(), false);
    QCOMPARE(prop(hud, "hudFps", "visible").toBool(), false);
    QVERIFY(log.take().isEmpty());
  }

  void missingQmlLeavesTheOverlayEmpty() {
    UiWorld w;
    QTemporaryDir empty;
    // If no warning naming Hud.qml arrives, ignoreMessage fails the test, so this both expects the
    // warning and stops it from counting as a failure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(".*Hud\\.qml.*"));
    // The empty temporary directory has no Hud.qml to load.
    Hud hud(*w.backend, empty.path());
    // Only construction is checked here; text() and prop() would dereference the null root.
    QVERIFY(!hud.rootObject());
  }
};

// Creates the application object that QQuickView needs, then runs the private slots in declaration
// order.
QTEST_MAIN(TstHud)
#include "tst_hud.moc"
