/*
 * Checks the wording built from a session record, a QVariantMap with keys such as dur_s,
 * direct_ms, relay_ms, fps_avg, game and no_server_reply. durationText formats seconds, and
 * lastSessionLine, shareText and sessionResultText each turn one record into a sentence. The rows
 * cover records with both pings, a ping marked −1, a server that never answered, and fields that
 * are not numbers. Every test is data-driven except the last, which checks that fields holding
 * something other than a number are dropped.
 */
#include "tidewell/facade/sessiontext.h"

#include <QTest>

using namespace tw;

// The words of a session record: the dashboard's line and the share text.
class TstSessionText : public QObject {
  Q_OBJECT

private slots:
  void duration_data() {
    QTest::addColumn<double>("secs");
    QTest::addColumn<QString>("text");
    // Under a minute shows seconds, except zero, which reads 0min. At 3599 s the minutes are
    // floored to 59 rather than rounded up to an hour.
    QTest::newRow("zero") << 0.0 << "0min";
    QTest::newRow("seconds") << 44.0 << "44s";
    QTest::newRow("a minute") << 60.0 << "1min";
    QTest::newRow("minutes") << 600.0 << "10min";
    QTest::newRow("just under an hour") << 3599.0 << "59min";
    // From an hour on, the minutes take two digits, so 3900 s reads 1h05m.
    QTest::newRow("an hour") << 3600.0 << "1h00m";
    QTest::newRow("hour and five") << 3900.0 << "1h05m";
    QTest::newRow("long") << 37800.0 << "10h30m";
  }
  void duration() {
    QFETCH(double, secs);
    QFETCH(QString, text);
    QCOMPARE(durationText(secs), text);
  }

  void lastSessionLineReads_data() {
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("text");
    // An empty record means no session at all.
    QTest::newRow("no session") << QVariantMap() << "Inativa";
    // Pings round to whole ms (61.4 to 61, 38.2 to 38) and the saving is their difference, −23.
    // The fps average of 240.4 reads 240, with the 1% low after it.
    QTest::newRow("relay won") << QVariantMap{{"dur_s", 3900},
                                              {"direct_ms", 61.4},
                                              {"relay_ms", 38.2},
                                              {"fps_avg", 240.4},
                                              {"fps_low1", 141.0}}
                               << "1h05m · direta 61ms → relay 38ms (−23ms) · 240fps (1% 141)";
    // Relay 30.4 is not below direct 30.0, so "direta venceu" replaces the saving. fps_avg −1
    // drops the fps part.
    QTest::newRow("direct won") << QVariantMap{{"dur_s", 600},
                                               {"direct_ms", 30.0},
                                               {"relay_ms", 30.4},
                                               {"fps_avg", -1}}
                                << "10min · direta 30ms → relay 30ms (direta venceu)";
    // direct_ms −1 means there is no comparison, so neither ping is shown even though relay_ms is
    // set, and the game name takes their place.
    QTest::newRow("no figures, a game") << QVariantMap{{"dur_s", 120},
                                                       {"direct_ms", -1},
                                                       {"relay_ms", 20.0},
                                                       {"game", "Valorant"},
                                                       {"fps_avg", 144.0}}
                                        << "2min · Valorant · 144fps";
    QTest::newRow("no figures, no game")
        << QVariantMap{{"dur_s", 60}, {"direct_ms", -1}, {"relay_ms", -1}} << "1min · sessão anterior";
    // no_server_reply replaces the figures with its own sentence, even though direct_ms is set.
    QTest::newRow("server never answered")
        << QVariantMap{{"dur_s", 60}, {"direct_ms", 98.0}, {"relay_ms", -1}, {"no_server_reply", true}}
        << "1min · sem resposta do servidor do jogo";
  }
  void lastSessionLineReads() {
    QFETCH(QVariantMap, record);
    QFETCH(QString, text);
    QCOMPARE(lastSessionLine(record), text);
  }

  void shareTextReads_data() {
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QVariantList>("badges");
    QTest::addColumn<QString>("text");
    // The beta badge has earned false and is left out. The founder badge, which has no earned key,
    // is the one the expected text shows, in upper case.
    const QVariantList founder{QVariantMap{{"id", "beta"}, {"label", "Beta"}, {"earned", false}},
                               QVariantMap{{"id", "founder"}, {"label", "Fundador"}}};
    // Here the saving is a percentage: (80 − 60) / 80 = 25%, shown as −25%. Spikes are listed even
    // when there are none.
    QTest::newRow("full") << QVariantMap{{"dur_s", 3900},     {"game", "Counter Strike"},
                                         {"direct_ms", 80.0}, {"relay_ms", 60.0},
                                         {"spikes", 0},       {"fps_avg", 240.0},
                                         {"fps_low1", 141.0}}
                          << founder
                          << "Tidewell · FUNDADOR · Counter Strike — ping 80ms → 60ms (−25%) · 1h05m · 0 "
                             "spikes · 240 fps (1% low 141)";
    // A slower relay drops both the percentage and the spike count, and with no game the word
    // "sessão" stands in.
    QTest::newRow("relay slower, spikes") << QVariantMap{{"dur_s", 600},
                                                         {"direct_ms", 30.0},
                                                         {"relay_ms", 35.0},
                                                         {"spikes", 2},
                                                         {"fps_avg", -1}}
                                          << QVariantList() << "Tidewell · sessão — ping 30ms → 35ms · 10min";
    // With no ping figures, the duration becomes the headline.
    QTest::newRow("no figures") << QVariantMap{{"dur_s", 1800}, {"game", "Valorant"}, {"direct_ms", -1}}
                                << QVariantList() << "Tidewell · Valorant — 30min otimizados";
    QTest::newRow("server never answered")
        << QVariantMap{{"dur_s", 1800}, {"game", "Valorant"}, {"direct_ms", 90.0}, {"no_server_reply", true}}
        << QVariantList() << "Tidewell · Valorant — sem resposta do servidor do jogo";
  }
  void shareTextReads() {
    QFETCH(QVariantMap, record);
    QFETCH(QVariantList, badges);
    QFETCH(QString, text);
    QCOMPARE(shareText(record, badges), text);
  }

  void sessionResultReads_data() {
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("text");
    // 80.4 against 30.0 reads as −50 ms, and 125 s reads as 2min.
    QTest::newRow("saved") << QVariantMap{{"dur_s", 125},
                                          {"game", "Valorant"},
                                          {"direct_ms", 80.4},
                                          {"relay_ms", 30.0}}
                           << "Valorant: −50 ms em 2min";
    // Relay 31 above direct 30 gives the direct-route sentence, with no game prefix because the
    // record has none.
    QTest::newRow("direct won") << QVariantMap{{"dur_s", 44}, {"direct_ms", 30.0}, {"relay_ms", 31.0}}
                                << "a rota direta foi a melhor em 44s";
    QTest::newRow("no figures") << QVariantMap{{"dur_s", 3900}, {"game", "Valorant"}, {"direct_ms", -1}}
                                << "Valorant: sessão de 1h05m";
    QTest::newRow("server never answered")
        << QVariantMap{{"dur_s", 60}, {"game", "Valorant"}, {"direct_ms", 98.0}, {"no_server_reply", true}}
        << "Valorant: sessão de 1min — sem resposta do servidor do jogo";
  }
  void sessionResultReads() {
    QFETCH(QVariantMap, record);
    QFETCH(QString, text);
    QCOMPARE(sessionResultText(record), text);
  }

  // What a record may hold that is not a figure never reaches the text.
  void notNumbersAreLeftOut() {
    // direct_ms given as the string "61" is not taken as a figure, so the line falls back to
    // "sessão anterior". The "lots" in fps_avg is dropped as well.
    const QVariantMap record{{"dur_s", 600}, {"direct_ms", "61"}, {"relay_ms", 38.0}, {"fps_avg", "lots"}};
    QCOMPARE(lastSessionLine(record), QString("10min · sessão anterior"));
  }
};

QTEST_GUILESS_MAIN(TstSessionText)
#include "tst_sessiontext.moc"
