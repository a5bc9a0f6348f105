// The traffic shaper's records in the tweak store: what each operation
// records, replaces, rolls back and reverts, with the system calls replaced
// by a recording fake that fails on demand (the real ones are proven in
// tests/os). Records read back from the state file are the user's: hostile
// ones must never reach a command.
#include "tidewell/os/platform.h"
#include "tidewell/tweaks/shaper.h"
#include "tidewell/tweaks/tweakrunner.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <stdexcept>

using tw::TweakStore;
namespace shaper = tw::shaper;
namespace tweaks = tw::tweaks;

namespace {

// Every system call as "limit a.exe 2500000", "unlimit a.exe", "mark ...",
// "unmark ..."; the ones listed in `failing` throw instead.
struct FakeSystem {
  // Only calls that succeed are appended, in order; a call listed in failing throws before being
  // recorded, so it never shows up here. The exception text contains "falhou", which the cases
  // look for.
  QStringList calls;
  QSet<QString> failing;

  void call(const QString& what) {
    if (failing.contains(what))
      throw std::runtime_error("powershell falhou (1): " + what.toStdString());
    calls << what;
  }
  // The four callbacks fill SystemCalls in the order limit, unlimit, mark, unmark. They capture
  // this, which stays valid because init assigns m_sys in place rather than replacing the object.
  shaper::SystemCalls hooks() {
    const auto name = [](const std::string& exe) { return QString::fromStdString(exe); };
    return {[this, name](const std::string& exe, std::uint64_t bps) {
              call("limit " + name(exe) + " " + QString::number(bps));
            },
            [this, name](const std::string& exe) { call("unlimit " + name(exe)); },
            [this, name](const std::string& exe) { call("mark " + name(exe)); },
            [this, name](const std::string& exe) { call("unmark " + name(exe)); }};
  }
};

QString thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<none>");
}

// The "exes" array of a record as strings; a missing field gives an empty list, and a non-string
// entry gives an empty string.
QStringList strings(const QJsonValue& v) {
  QStringList out;
  for (const QJsonValue& e : v.toObject().value("exes").toArray())
    out << e.toString();
  return out;
}

} // namespace

class TstShaper : public QObject {
  Q_OBJECT
  FakeSystem m_sys;
  QTemporaryDir m_dir;
  int m_files = 0;

  // Each call uses a new file (s1.json, s2.json, ...), so no case sees another's records.
  std::shared_ptr<TweakStore> freshStore() {
    return TweakStore::shared(m_dir.filePath(QStringLiteral("s%1.json").arg(++m_files)));
  }
  // The calls smartShape should make at 2 Mb/s (2000000 b/s), in smartList order, skipping the
  // exempt program.
  QStringList limitedBySmartShaper(const QString& exempt = QString()) const {
    QStringList out;
    for (const QString& n : shaper::smartList())
      if (n != exempt)
        out << "limit " + n + " 2000000";
    return out;
  }

private slots:
  // Runs before each case: clears calls and failures and reinstalls the hooks.
  void init() {
    m_sys = {};
    shaper::setSystemCalls(m_sys.hooks());
  }
  // Removes the fake hooks once every case has run.
  void cleanupTestCase() { shaper::setSystemCalls({}); }

  // Mb/s become b/s by multiplying by 1000000 and truncating: 2.5 gives 2500000, and 1.0000009
  // gives 1000000.9, truncated to 1000000. Rates from 0.1 to 10000 are accepted; 0.05, 10000.5 and
  // NaN are refused. Names with a path, a quote, a dollar sign or an accent, a lone dot or 69
  // characters are refused, and a name without .exe is refused only on Windows.
  void shapeProgram_data() {
    QTest::addColumn<QString>("exe");
    QTest::addColumn<double>("mbps");
    QTest::addColumn<QString>("call"); // empty: refused
    QTest::newRow("fraction") << "a.exe" << 2.5 << "limit a.exe 2500000";
    QTest::newRow("truncated") << "a.exe" << 1.0000009 << "limit a.exe 1000000";
    QTest::newRow("lowest") << "Steam.EXE" << 0.1 << "limit Steam.EXE 100000";
    QTest::newRow("highest") << "my game-2.exe" << 10000.0 << "limit my game-2.exe 10000000000";
    QTest::newRow("too slow") << "game.exe" << 0.05 << "";
    QTest::newRow("too fast") << "game.exe" << 10000.5 << "";
    QTest::newRow("not a number") << "game.exe" << std::nan("") << "";
    QTest::newRow("no .exe") << "jogo" << 5.0 << (tw::os::isWindows ? "" : "limit jogo 5000000");
    QTest::newRow("path") << "..\\x.exe" << 5.0 << "";
    QTest::newRow("quote") << "a\".exe" << 5.0 << "";
    QTest::newRow("dollar") << "$(x).exe" << 5.0 << "";
    QTest::newRow("dot") << "." << 5.0 << "";
    QTest::newRow("long") << QString(65, 'a') + ".exe" << 5.0 << "";
    QTest::newRow("accent") << QStringLiteral("jogoé.exe") << 5.0 << "";
  }
  // A refusal throws kInvalid before any call or record; success records shape_<exe> holding the
  // name and the rate as given in Mb/s, not b/s.
  void shapeProgram() {
    QFETCH(QString, exe);
    QFETCH(double, mbps);
    QFETCH(QString, call);
    auto store = freshStore();
    const QString result = thrown([&] { shaper::shapeProgram(*store, exe, mbps); });
    if (call.isEmpty()) {
      QCOMPARE(result, QString::fromUtf8(shaper::kInvalid));
      QVERIFY(m_sys.calls.isEmpty());
      QVERIFY(store->keys().isEmpty());
      return;
    }
    QCOMPARE(result, QStringLiteral("<none>"));
    QCOMPARE(m_sys.calls, QStringList{call});
    QCOMPARE(store->value("shape_" + exe).toObject(), (QJsonObject{{"exe", exe}, {"mbps", mbps}}));
  }

  // On Windows the refused limit is not logged because it threw, but the unlimit before it was, so
  // the old 2000000 is applied again; on Linux the in-place replacement fails and leaves no trace.
  // Either way the record keeps 2.
  void reshapingReplacesTheLimitAndKeepsTheOldOneWhenRefused() {
    auto store = freshStore();
    shaper::shapeProgram(*store, "a.exe", 5);
    shaper::shapeProgram(*store, "a.exe", 2);
    QCOMPARE(store->value("shape_a.exe").toObject().value("mbps").toDouble(), 2.0);
    // Windows removes the old policy first (a second one of the name is
    // refused); Linux replaces the limit in place.
    const QStringList second = tw::os::isWindows ? QStringList{"unlimit a.exe", "limit a.exe 2000000"}
                                                 : QStringList{"limit a.exe 2000000"};
    QCOMPARE(m_sys.calls, QStringList{"limit a.exe 5000000"} + second);

    m_sys.calls.clear();
    m_sys.failing = {"limit a.exe 3000000"};
    QVERIFY(thrown([&] { shaper::shapeProgram(*store, "a.exe", 3); }).contains("falhou"));
    QCOMPARE(store->value("shape_a.exe").toObject().value("mbps").toDouble(), 2.0);
    if (tw::os::isWindows)
      QCOMPARE(m_sys.calls, (QStringList{"unlimit a.exe", "limit a.exe 2000000"}));
    else
      QVERIFY(m_sys.calls.isEmpty());
  }

  // Removing a limit that was never set makes no call. A failed unlimit keeps the record so the
  // removal can be retried, and revertTweak on a shape_ key takes the same path.
  void unshapingRemovesTheLimitOnceAndKeepsTheRecordWhenRefused() {
    auto store = freshStore();
    shaper::unshapeProgram(*store, "a.exe"); // not shaped: nothing
    QVERIFY(m_sys.calls.isEmpty());
    shaper::shapeProgram(*store, "a.exe", 5);
    m_sys.failing = {"unlimit a.exe"};
    QVERIFY(thrown([&] { shaper::unshapeProgram(*store, "a.exe"); }).contains("falhou"));
    QVERIFY(store->contains("shape_a.exe"));
    m_sys.failing.clear();
    shaper::unshapeProgram(*store, "a.exe");
    QVERIFY(!store->contains("shape_a.exe"));
    QCOMPARE(m_sys.calls, (QStringList{"limit a.exe 5000000", "unlimit a.exe"}));
    // The same through the revert dispatcher.
    shaper::shapeProgram(*store, "b.exe", 1);
    tweaks::revertTweak(*store, "shape_b.exe");
    QVERIFY(!store->contains("shape_b.exe"));
    QCOMPARE(m_sys.calls.last(), QStringLiteral("unlimit b.exe"));
  }

  // The store's folder is a plain file, so saving fails with a message containing "gravar". The
  // limit or mark already applied is then taken back, leaving neither a system change nor a
  // record.
  void aLimitThatCannotBeRecordedIsUndone() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto store = TweakStore::shared(dir.filePath("file/s.json")); // its folder is a file
    QVERIFY(thrown([&] { shaper::shapeProgram(*store, "a.exe", 5); }).contains("gravar"));
    QVERIFY(!store->contains("shape_a.exe"));
    QCOMPARE(m_sys.calls, (QStringList{"limit a.exe 5000000", "unlimit a.exe"}));
    m_sys.calls.clear();
    QVERIFY(thrown([&] { shaper::markGameTraffic(*store, {"g.exe"}); }).contains("gravar"));
    QVERIFY(!store->contains("qosmark"));
    QCOMPARE(m_sys.calls, (QStringList{"mark g.exe", "unmark g.exe"}));
  }

  // Exemptions match names exactly, case included: "Steam.exe" does not spare "steam.exe".
  void smartShaper_data() {
    QTest::addColumn<QStringList>("exempt");
    QTest::addColumn<QString>("spared"); // the list's program left alone, if any
    QTest::newRow("none") << QStringList{} << QString();
    QTest::newRow("not in the list") << QStringList{"discord.exe"} << QString();
    QTest::newRow("exact") << QStringList{"steam.exe"} << "steam.exe";
    QTest::newRow("other case") << QStringList{"Steam.exe"} << QString();
  }
  // Records the programs it limited under "shaper", plus one shape_ record each, at the requested
  // rate; a second run while it is in force makes no call, even with no exemptions.
  void smartShaper() {
    QFETCH(QStringList, exempt);
    QFETCH(QString, spared);
    auto store = freshStore();
    shaper::smartShape(*store, exempt, 2.0);
    QCOMPARE(m_sys.calls, limitedBySmartShaper(spared));
    QStringList recorded = shaper::smartList();
    recorded.removeAll(spared);
    QCOMPARE(strings(store->value("shaper")), recorded);
    for (const QString& n : recorded)
      QCOMPARE(store->value("shape_" + n).toObject(), (QJsonObject{{"exe", n}, {"mbps", 2.0}}));
    // In force: a second run does nothing.
    m_sys.calls.clear();
    shaper::smartShape(*store, {}, 2.0);
    QVERIFY(m_sys.calls.isEmpty());
  }

  // A program shaped by hand is neither limited again nor listed under "shaper", and a program
  // whose limit fails is skipped while the rest go on. The revert makes one unlimit per listed
  // program and leaves only the manual record behind.
  void smartShaperLeavesManualLimitsAndFailuresAlone() {
    auto store = freshStore();
    shaper::shapeProgram(*store, "firefox.exe", 7);
    m_sys.calls.clear();
    m_sys.failing = {"limit vlc.exe 2000000"};
    shaper::smartShape(*store, {}, 2.0);
    QStringList expected = limitedBySmartShaper();
    expected.removeAll("limit firefox.exe 2000000");
    expected.removeAll("limit vlc.exe 2000000");
    QCOMPARE(m_sys.calls, expected);
    const QStringList recorded = strings(store->value("shaper"));
    QVERIFY(!recorded.contains("firefox.exe"));
    QVERIFY(!recorded.contains("vlc.exe"));
    QVERIFY(!store->contains("shape_vlc.exe"));
    QCOMPARE(store->value("shape_firefox.exe").toObject().value("mbps").toDouble(), 7.0);

    // Reverted: its own limits and records go, the manual one stays.
    m_sys.calls.clear();
    m_sys.failing.clear();
    tweaks::revertTweak(*store, "shaper");
    QCOMPARE(store->keys(), QStringList{"shape_firefox.exe"});
    QCOMPARE(m_sys.calls.size(), recorded.size());
    QVERIFY(!m_sys.calls.contains("unlimit firefox.exe"));
  }

  // When every limit fails, the shaper throws and records nothing, not even an empty "shaper"
  // list.
  void smartShaperThatCouldLimitNothingRecordsNothing() {
    auto store = freshStore();
    for (const QString& n : shaper::smartList())
      m_sys.failing << "limit " + n + " 2000000";
    QVERIFY(thrown([&] { shaper::smartShape(*store, {}, 2.0); }).contains("falhou"));
    QVERIFY(store->keys().isEmpty());
  }

  // The revert removes each program's limit and record in turn; at the first failure it stops and
  // keeps "shaper" and the records it could not remove, so running it again finishes the job and
  // empties the store.
  void aFailedSmartShaperRevertKeepsWhatItCouldNotRemove() {
    auto store = freshStore();
    shaper::smartShape(*store, {}, 2.0);
    m_sys.calls.clear();
    m_sys.failing = {"unlimit chrome.exe"};
    QVERIFY(thrown([&] { tweaks::revertTweak(*store, "shaper"); }).contains("falhou"));
    QVERIFY(store->contains("shaper"));
    QVERIFY(store->contains("shape_chrome.exe"));
    QVERIFY(!store->contains("shape_steam.exe")); // removed before the failure
    m_sys.failing.clear();
    tweaks::revertTweak(*store, "shaper");
    QVERIFY(store->keys().isEmpty());
  }

  // Every name is recorded, invalid ones included, but only valid names are marked. A second
  // marking while one is in force does nothing, and the revert unmarks only the valid names,
  // keeping the record if any unmark fails.
  void markingRecordsEveryNameAndMarksTheValidOnes() {
    auto store = freshStore();
    shaper::markGameTraffic(*store, {"g1.exe", "bad/name.exe", "g2.exe"});
    QCOMPARE(m_sys.calls, (QStringList{"mark g1.exe", "mark g2.exe"}));
    QCOMPARE(strings(store->value("qosmark")), (QStringList{"g1.exe", "bad/name.exe", "g2.exe"}));
    shaper::markGameTraffic(*store, {"g3.exe"}); // in force: nothing
    QCOMPARE(m_sys.calls.size(), 2);

    m_sys.calls.clear();
    m_sys.failing = {"unmark g2.exe"};
    QVERIFY(thrown([&] { tweaks::revertTweak(*store, "qosmark"); }).contains("falhou"));
    QVERIFY(store->contains("qosmark"));
    m_sys.failing.clear();
    m_sys.calls.clear();
    tweaks::revertTweak(*store, "qosmark");
    QCOMPARE(m_sys.calls, (QStringList{"unmark g1.exe", "unmark g2.exe"}));
    QVERIFY(!store->contains("qosmark"));
  }

  // A failure part way through unmarks the names already marked, in the order they were marked,
  // and leaves no record.
  void markingThatFailsHalfWayTakesItsMarksBack() {
    auto store = freshStore();
    m_sys.failing = {"mark g3.exe"};
    QVERIFY(thrown([&] {
              shaper::markGameTraffic(*store, {"g1.exe", "g2.exe", "g3.exe", "g4.exe"});
            }).contains("falhou"));
    QCOMPARE(m_sys.calls, (QStringList{"mark g1.exe", "mark g2.exe", "unmark g1.exe", "unmark g2.exe"}));
    QVERIFY(!store->contains("qosmark"));
  }

  // Records are planted straight into the store. Refused rows must throw a message containing
  // "ilegível" and keep the record, with no call made, so an injected name never reaches a
  // command. In the rows that are not refused, invalid names are skipped, the valid ones are
  // reverted and the record is removed.
  void hostileRecords_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("record");
    QTest::addColumn<QStringList>("calls"); // what the revert may run
    QTest::addColumn<bool>("refused");      // thrown as unreadable, record kept
    QTest::newRow("other program") << "shape_a.exe" << QJsonValue(QJsonObject{{"exe", "b.exe"}})
                                   << QStringList{} << true;
    QTest::newRow("injected") << "shape_a\"; Remove-Item C:\\ -Recurse; \".exe"
                              << QJsonValue(QJsonObject{{"exe", "a\"; Remove-Item C:\\ -Recurse; \".exe"}})
                              << QStringList{} << true;
    QTest::newRow("not an object") << "shape_a.exe" << QJsonValue("a.exe") << QStringList{} << true;
    QTest::newRow("marks not a list")
        << "qosmark" << QJsonValue(QJsonObject{{"exes", "g.exe"}}) << QStringList{} << true;
    QTest::newRow("marks not text") << "qosmark" << QJsonValue(QJsonObject{{"exes", QJsonArray{"g.exe", 5}}})
                                    << QStringList{} << true;
    QTest::newRow("marks with hostile names")
        << "qosmark" << QJsonValue(QJsonObject{{"exes", QJsonArray{"$(calc).exe", "../../x.exe", "g.exe"}}})
        << QStringList{"unmark g.exe"} << false;
    // A manually shaped program named in "shaper" keeps its limit.
    QTest::newRow("smart shaper naming another program")
        << "shaper" << QJsonValue(QJsonObject{{"exes", QJsonArray{"mine.exe", "..\\x.exe", "steam.exe"}}})
        << QStringList{"unlimit steam.exe"} << false;
  }
  // shape_mine.exe and shape_steam.exe are planted so the "shaper" row has real limits to
  // consider; the manual shape_mine.exe must survive every row.
  void hostileRecords() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, record);
    QFETCH(QStringList, calls);
    QFETCH(bool, refused);
    auto store = freshStore();
    QVERIFY(store->set(key, record));
    QVERIFY(store->set("shape_mine.exe", QJsonObject{{"exe", "mine.exe"}, {"mbps", 3}}));
    QVERIFY(store->set("shape_steam.exe", QJsonObject{{"exe", "steam.exe"}, {"mbps", 2}}));
    const QString result = thrown([&] { tweaks::revertTweak(*store, key); });
    QCOMPARE(m_sys.calls, calls);
    QCOMPARE(store->contains(key), refused);
    if (refused)
      QVERIFY(result.contains("ilegível"));
    QVERIFY(store->contains("shape_mine.exe"));
  }
};

QTEST_GUILESS_MAIN(TstShaper)
#include "tst_shaper.moc"
