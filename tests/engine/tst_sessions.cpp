// Session history: sessions.json, record maps and the facade's views.
#include "tidewell/engine/sessions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tw;

namespace {
// Every field is derived from `i`, so two calls with the same arguments compare equal and
// different indices give different records. For example, record(41) has ts 1700000041 and durS
// 101, which keepsTheLast40Compact looks for in the file text.
SessionRecord record(int i, const QString& game = "CS2", double direct = 50, double relay = 40) {
  SessionRecord r;
  r.ts = 1700000000 + i;
  r.durS = 60 + i;
  r.game = game;
  r.directMs = direct;
  r.relayMs = relay;
  r.txBytes = 1000 + quint64(i);
  r.rxBytes = 2000 + quint64(i);
  r.switches = i % 3;
  r.spikes = i % 2;
  r.route = "10.0.0.1:7000";
  r.fpsAvg = 144.5;
  r.fpsLow1 = 90.25;
  return r;
}
} // namespace

class TstSessions : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  static QByteArray readFile(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // QVERIFY and QCOMPARE in this void helper return only from the helper, not from the calling
  // test. The folder is made first because init removes it.
  void writeHistory(const QByteArray& text) {
    QVERIFY(QDir().mkpath(m_tmp.path() + "/Tidewell"));
    QFile f(SessionHistory::path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(text), qint64(text.size()));
  }

private slots:
  // APPDATA points at the temporary directory before any SessionHistory call, and init deletes its
  // Tidewell folder, so each test starts with no history file.
  void initTestCase() { qputenv("APPDATA", m_tmp.path().toUtf8()); }
  void init() { QDir(m_tmp.path() + "/Tidewell").removeRecursively(); }

  // After 41 appends, record(1) is dropped and record(2) is the oldest. The file is one compact
  // JSON array with no newlines, and durS is written under the key "dur_s".
  void keepsTheLast40Compact() {
    for (int i = 1; i <= 41; ++i)
      QVERIFY(SessionHistory::append(record(i)));
    const QList<SessionRecord> all = SessionHistory::load();
    QCOMPARE(all.size(), 40);
    QCOMPARE(all.first(), record(2));
    QCOMPARE(all.last(), record(41));
    const QByteArray text = readFile(SessionHistory::path());
    QVERIFY(text.startsWith("[{"));
    QVERIFY(!text.contains('\n'));
    QVERIFY(text.contains("\"ts\":1700000041"));
    QVERIFY(text.contains("\"dur_s\":101"));
  }

  // 5000000000 needs more than 32 bits, and 18000000000000000000 is above the qint64 range, yet
  // both must read back exactly. The stray 7 is skipped, so three entries give two records.
  // Missing keys read as -1 for the ms and fps fields and 0 for ts.
  void bigCountersAndMissingKeys() {
    QDir().mkpath(m_tmp.path() + "/Tidewell");
    QFile f(SessionHistory::path());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"([{"ts":5,"tx_bytes":5000000000,"rx_bytes":18000000000000000000}, 7, {"game":"X"}])");
    f.close();
    const QList<SessionRecord> all = SessionHistory::load();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].txBytes, 5000000000ull);
    QCOMPARE(all[0].rxBytes, 18000000000000000000ull);
    QCOMPARE(all[1].game, QString("X"));
    QCOMPARE(all[1].directMs, -1.0);
    QCOMPARE(all[1].fpsLow1, -1.0);
    QCOMPARE(all[1].ts, 0);

    // The rewrite on append must keep the big counter as a plain integer; the pattern requires the
    // digits to be followed directly by a comma or a brace.
    QVERIFY(SessionHistory::append(record(1)));
    QCOMPARE(SessionHistory::load().first().txBytes, 5000000000ull); // survives the rewrite
    QVERIFY(QRegularExpression("\"tx_bytes\":5000000000[,}]")
                .match(QString::fromUtf8(readFile(SessionHistory::path())))
                .hasMatch());
  }

  // The file is truncated JSON. append still succeeds and starts a fresh history, and the
  // unreadable bytes are copied unchanged to the ".bad" file beside it.
  void unreadableHistoryIsKeptAside() {
    QDir().mkpath(m_tmp.path() + "/Tidewell");
    QFile f(SessionHistory::path());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[{\"ts\":1},");
    f.close();
    QVERIFY(SessionHistory::append(record(1)));
    QCOMPARE(SessionHistory::load().size(), 1);
    QCOMPARE(readFile(SessionHistory::path() + ".bad"), QByteArray("[{\"ts\":1},"));
  }

  // A history file with 100,000 records (not one this program writes) gives
  // the newest 40 only, and the next append writes those 40 plus the new one.
  void hugeHistoryKeepsOnlyTheNewest40() {
    // The records have ts 0 through 99999, so the newest 40 are 99960..99999. After one append the
    // oldest, 99960, is dropped, and 99961 comes first.
    writeHistory([] {
      QByteArray text = "[";
      for (int i = 0; i < 100000; ++i)
        text += "{\"ts\":" + QByteArray::number(i) + ",\"game\":\"G\"},";
      text += "7]"; // a stray non-object at the end is skipped
      return text;
    }());
    const QList<SessionRecord> kept = SessionHistory::load();
    QCOMPARE(kept.size(), 40);
    QCOMPARE(kept.first().ts, qint64(99960));
    QCOMPARE(kept.last().ts, qint64(99999));
    QCOMPARE(kept.last().game, QString("G"));
    QVERIFY(SessionHistory::append(record(1)));
    const QList<SessionRecord> after = SessionHistory::load();
    QCOMPARE(after.size(), 40);
    QCOMPARE(after.first().ts, qint64(99961));
    QCOMPARE(after.last(), record(1));
  }

  // A file far larger than 40 records can be is not read, and is kept aside
  // before the next append replaces it.
  void oversizedHistoryIsNotReadAndIsKept() {
    QByteArray text = "[";
    // Each entry is roughly 1 KB, so the loop stops as soon as the text is larger than
    // kMaxFileBytes. The ".bad" copy must still hold every byte.
    while (text.size() <= SessionHistory::kMaxFileBytes)
      text += "{\"ts\":1,\"game\":\"" + QByteArray(1000, 'g') + "\"},";
    text += "{\"ts\":2}]";
    writeHistory(text);
    QVERIFY(SessionHistory::load().isEmpty());
    QVERIFY(SessionHistory::append(record(1)));
    QCOMPARE(SessionHistory::load(), QList<SessionRecord>{record(1)});
    QCOMPARE(QFileInfo(SessionHistory::path() + ".bad").size(), qint64(text.size()));
  }

  // The first record's game (1 MiB) and route (one over kMaxTextChars) both read as empty strings,
  // while its dur_s of 60 survives. A game of exactly kMaxTextChars is kept, so the limit includes
  // that length.
  void overlongTextsReadAsEmpty() {
    writeHistory("[{\"ts\":5,\"game\":\"" + QByteArray(1 << 20, 'g') + "\",\"route\":\"" +
                 QByteArray(SessionHistory::kMaxTextChars + 1, 'r') +
                 "\",\"dur_s\":60},{\"ts\":6,\"game\":\"" + QByteArray(SessionHistory::kMaxTextChars, 'g') +
                 "\"}]");
    const QList<SessionRecord> kept = SessionHistory::load();
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept[0].game, QString());
    QCOMPARE(kept[0].route, QString());
    QCOMPARE(kept[0].durS, 60);
    QCOMPARE(kept[1].game, QString(SessionHistory::kMaxTextChars, 'g'));
  }

  // saved_ms is direct minus relay when both are known, and 0 when either is -1. A slower relay
  // gives a negative value: 30 - 35 = -5.
  void savedMs_data() {
    QTest::addColumn<double>("direct");
    QTest::addColumn<double>("relay");
    QTest::addColumn<double>("saved");
    QTest::newRow("saved") << 42.5 << 30.0 << 12.5;
    QTest::newRow("relay unknown") << 42.5 << -1.0 << 0.0;
    QTest::newRow("direct unknown") << -1.0 << 30.0 << 0.0;
    QTest::newRow("slower") << 30.0 << 35.0 << -5.0;
  }
  void savedMs() {
    QFETCH(double, direct);
    QFETCH(double, relay);
    const QVariantMap m = record(1, "G", direct, relay).toMap();
    QTEST(m["saved_ms"].toDouble(), "saved");
    // Every row yields the same 14 keys, whichever values are known.
    QCOMPARE(m.size(), 14);
  }

  // CS2 has savings of 10 and 20 from its two measured sessions, giving 15. The third session,
  // with relay -1, still adds to nsess but not to nmeasured. Valorant is asked for but has no
  // sessions, so saved is null and nsess is 0.
  void views() {
    const QList<SessionRecord> rs{record(1, "CS2", 50, 40), record(2, "CS2", 50, 30),
                                  record(3, "CS2", 50, -1), record(4, "Apex", 60, 55)};
    const QVariantMap games = SessionHistory::perGame(rs, {"CS2", "Apex", "Valorant"});
    // Every session counts; the saving comes from those measured both ways.
    QCOMPARE(games["CS2"].toMap()["saved"].toDouble(), 15.0);
    QCOMPARE(games["CS2"].toMap()["nsess"].toInt(), 3);
    QCOMPARE(games["CS2"].toMap()["nmeasured"].toInt(), 2);
    QCOMPARE(games["Apex"].toMap()["saved"].toDouble(), 5.0);
    QVERIFY(games["Valorant"].toMap()["saved"].isNull());
    QCOMPARE(games["Valorant"].toMap()["nsess"].toInt(), 0);

    // record(4) has the highest ts, so Apex comes first and lastSession reports 1700000004. An
    // empty list gives an empty map.
    const QVariantList newest = SessionHistory::sessionsNewestFirst(rs);
    QCOMPARE(newest.first().toMap()["game"].toString(), QString("Apex"));
    QCOMPARE(SessionHistory::lastSession(rs)["ts"].toLongLong(), 1700000004);
    QVERIFY(SessionHistory::lastSession({}).isEmpty());
  }
};

QTEST_GUILESS_MAIN(TstSessions)
#include "tst_sessions.moc"
