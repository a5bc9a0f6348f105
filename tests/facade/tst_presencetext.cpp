// What the Discord profile shows, from the boost's state and figures.
#include "tidewell/facade/presencetext.h"

#include <QTest>

class TstPresenceText : public QObject {
  Q_OBJECT
private slots:
  void linesAndStart_data() {
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("game");
    QTest::addColumn<QVariantMap>("status");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("state");
    QTest::addColumn<qint64>("start");
    // The idle rows pair an empty game with this empty status.
    const QVariantMap none;
    QTest::newRow("idle") << ""
                          << "" << none << "Tidewell"
                          << "em espera — pronto pra otimizar" << qint64(500);
    // A badge prefixes the details line with " · ", in idle and boosting rows alike.
    QTest::newRow("idle with a badge") << "Fundador"
                                       << "" << none << "Fundador · Tidewell"
                                       << "em espera — pronto pra otimizar" << qint64(500);
    // Figures are rounded to whole milliseconds, so 71.6 becomes 72 and 38.4 becomes 38. The start
    // is 1000 − 120 = 880.
    QTest::newRow("both figures") << ""
                                  << "Valorant"
                                  << QVariantMap{{"direct_ms", 71.6}, {"cost_ms", 38.4}, {"boost_s", 120}}
                                  << "Otimizando Valorant"
                                  << "72 → 38 ms via relay" << qint64(880);
    // Without direct_ms only the relay figure is shown; boost_s 0 leaves the start at 1000.
    QTest::newRow("relay only") << "Fundador"
                                << "CS2" << QVariantMap{{"cost_ms", 40.0}, {"boost_s", 0}}
                                << "Fundador · Otimizando CS2"
                                << "40 ms via relay" << qint64(1000);
    // Null figures fall back to "rotas otimizadas".
    QTest::newRow("not measured yet")
        << ""
        << "CS2" << QVariantMap{{"direct_ms", QVariant()}, {"cost_ms", QVariant()}, {"boost_s", 5}}
        << "Otimizando CS2"
        << "rotas otimizadas" << qint64(995);
    // A direct figure alone is not enough for the figures line.
    QTest::newRow("direct only") << ""
                                 << "CS2" << QVariantMap{{"direct_ms", 50.0}, {"boost_s", 1}}
                                 << "Otimizando CS2"
                                 << "rotas otimizadas" << qint64(999);
  }
  void linesAndStart() {
    QFETCH(QString, badge);
    QFETCH(QString, game);
    QFETCH(QVariantMap, status);
    QFETCH(QString, details);
    QFETCH(QString, state);
    QFETCH(qint64, start);
    // Every expected start derives from the 1000 and 500 passed here. Idle rows expect 500, and
    // boosting rows expect 1000 minus boost_s, so boost_s 5 gives 995.
    const tw::PresenceText t = tw::presenceText(badge, game, status, 1000, 500);
    QCOMPARE(t.details, details);
    QCOMPARE(t.state, state);
    QCOMPARE(t.start, start);
  }
};

QTEST_MAIN(TstPresenceText)
#include "tst_presencetext.moc"
