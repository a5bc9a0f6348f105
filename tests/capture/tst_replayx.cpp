// The replay buffer's Qt side: the settings it derives (segment length,
// bitrate, save key) and, on a real X server of the test's own with a real
// window of another process, a start, a clip and a stop through the worker,
// a second start after the stop, and the window closing mid-capture.
#include "tidewell/capture/replayx.h"

#include "tests/support/framegame.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tw;

class TstReplayX : public QObject {
  Q_OBJECT

private slots:
  void bitrate_data() {
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("kept");
    QTest::newRow("too low") << 800 << 1500;
    QTest::newRow("too high") << 90000 << 60000;
    QTest::newRow("inside") << 8000 << 8000;
  }
  void bitrate() {
    QFETCH(int, asked);
    QFETCH(int, kept);
    QCOMPARE(ReplayX::clampKbps(asked), kept);
  }

  void saveKey_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("vk");
    QTest::newRow("f12 with blanks") << " f12 " << 123;
    QTest::newRow("F1") << "F1" << 112;
    QTest::newRow("F24") << "F24" << 135;
    QTest::newRow("F25") << "F25" << 120;
    QTest::newRow("F0") << "F0" << 120;
    QTest::newRow("ALT") << "ALT" << 120;
    QTest::newRow("lower-case q") << "q" << int('Q');
    QTest::newRow("digit") << "7" << int('7');
    QTest::newRow("empty") << "" << 120;
  }
  void saveKey() {
    QFETCH(QString, text);
    QFETCH(int, vk);
    QCOMPARE(ReplayX::virtualKeyFor(text), vk);
  }

  // Nothing to record: the start fails through the worker with the text the
  // window shows, and a save says the buffer is not recording.
  void startWithoutTheGame() {
    QTemporaryDir tmp;
    ReplayX replay;
    QSignalSpy started(&replay, &ReplayX::started);
    QSignalSpy saved(&replay, &ReplayX::clipSaved);
    ReplayX::Opts opts;
    opts.clipDir = tmp.filePath("clips");
    opts.storeDir = tmp.filePath("store");
    replay.start("nenhum-jogo-assim.exe", opts);
    QVERIFY(replay.starting());
    QVERIFY(started.wait(20000));
    QCOMPARE(started.first().first().toBool(), false);
    QVERIFY(!replay.running());
    QCOMPARE(replay.error(), QString("jogo não está aberto (janela não encontrada)"));
    QCOMPARE(replay.save(), QString("replay não está gravando"));
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved.first().at(1).toString(), QString("replay não está gravando"));
  }

  void recordsSavesAndStops() {
    std::string whyNot;
    const auto x = tw::test::startXServer(whyNot);
    if (!x)
      QSKIP(whyNot.c_str());
    QTemporaryDir tmp;
    QProcess game;
    QVERIFY(tw::test::startFrameGame(game, TW_FRAMEWINDOW, tmp.filePath("twreplayx.exe")));

    ReplayX replay;
    QSignalSpy started(&replay, &ReplayX::started);
    QSignalSpy saved(&replay, &ReplayX::clipSaved);
    ReplayX::Opts opts;
    opts.secs = 20;
    opts.audio = false;
    opts.kbps = 2000;
    opts.clipDir = tmp.filePath("clips");
    opts.storeDir = tmp.filePath("store");
    replay.start("TWREPLAYX.EXE", opts);
    QVERIFY(started.wait(20000));
    QVERIFY2(started.last().first().toBool(), qPrintable(replay.error()));
    QVERIFY(replay.running());
    QCOMPARE(replay.game(), QString("TWREPLAYX.EXE"));

    QTest::qWait(1500); // let it record a little
    QCOMPARE(replay.save(), QString());
    QVERIFY(saved.wait(20000));
    const QString path = saved.last().at(0).toString();
    QVERIFY2(saved.last().at(1).toString().isEmpty(), qPrintable(saved.last().at(1).toString()));
    QVERIFY(QFileInfo(path).isFile());
    QVERIFY(QFileInfo(path).size() > 0);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(opts.clipDir).absoluteFilePath());

    // Stopped, it starts again (the old capture ended before the new one).
    replay.stop();
    QVERIFY(!replay.running());
    QCOMPARE(replay.save(), QString("replay não está gravando"));
    replay.start("twreplayx.exe", opts);
    QVERIFY(started.wait(20000));
    QVERIFY2(started.last().first().toBool(), qPrintable(replay.error()));

    // The game's window goes away: the capture stops and says why, and
    // what it recorded is still saved.
    QTest::qWait(1500);
    game.kill();
    game.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!replay.running(), 20000);
    QVERIFY(!replay.error().isEmpty());
    QVERIFY(replay.ended() && replay.saveable());
    QCOMPARE(replay.save(), QString());
    QVERIFY(saved.wait(20000));
    QVERIFY2(saved.last().at(1).toString().isEmpty(), qPrintable(saved.last().at(1).toString()));
    const QString after = saved.last().at(0).toString();
    QVERIFY(QFileInfo(after).isFile() && after != path);

    // Switched off, the buffer is gone.
    replay.stop();
    QVERIFY(!replay.saveable());
    QCOMPARE(replay.save(), QString("replay não está gravando"));
  }
};

QTEST_GUILESS_MAIN(TstReplayX)
#include "tst_replayx.moc"
