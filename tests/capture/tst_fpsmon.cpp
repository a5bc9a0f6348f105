/*
 * Tests FpsMon, which reads the frame tool's CSV output through feed() and derives a frame count,
 * fps over a window of recent frames, an overall average, a 1% low and a per-millisecond
 * histogram. Parsing cases inject a test clock with setClock and drive feed() through play(),
 * which advances that clock 10 ms per line. Process cases start the program at FAKE_PRESENTMON,
 * steer it with the TW_FAKE_PM_* environment variables, and wait for its output and exit with
 * QTRY_*. Static helpers such as statusFor, measuredProcessNames, toolArguments and toolPathIn are
 * checked directly. Environment variables outlive a case, so each process case sets or unsets all
 * three itself.
 */
#include "tidewell/capture/fpsmon.h"
#include "tidewell/os/frametool.h"
#include "tidewell/os/platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using tw::FpsMon;

namespace {

// The header has fewer columns than the tool's own. The frame() lines match its eleven columns,
// with msBetweenPresents as the tenth, which is where each fixture's frame time goes.
const QByteArray kHeader = "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,"
                           "Dropped,TimeInSeconds,msInPresentAPI,msBetweenPresents,msUntilDisplayed\n";

// Each call yields one newline-terminated line. The ms text is pasted in verbatim, so cases can
// pass malformed numbers such as "inf" or "" through it.
QByteArray frame(const QByteArray& ms) {
  return "game.exe,4242,0x1F0,DXGI,0,512,0,1.000,"
         "0.210," +
         ms + ",9.750\n";
}

QByteArray frames(int count, const QByteArray& ms) {
  QByteArray out;
  for (int i = 0; i < count; ++i)
    out += frame(ms);
  return out;
}

// "@<ms>" on a line of its own moves the clock forward.
QByteArray pause(int ms) {
  return "@" + QByteArray::number(ms) + "\n";
}

// Feeds a fixture, advancing the clock by 10 ms per line and at "@" lines.
void play(FpsMon& mon, qint64& clock, const QByteArray& csv) {
  // Splitting text that ends in a newline leaves a final empty piece. It is still fed as a bare
  // "\n" and still advances the clock by 10 ms.
  for (const QByteArray& line : csv.split('\n')) {
    // An "@" line only moves the clock. The gap before the next frame is therefore its value plus
    // that frame's own 10 ms: pause(2990) gives 3000 ms between frames.
    if (line.startsWith('@')) {
      clock += line.mid(1).toLongLong();
      continue;
    }
    clock += 10;
    mon.feed(line + '\n');
  }
}

bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  // True only when the file opened and every byte was written.
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

class TstFpsMon : public QObject {
  Q_OBJECT
private slots:
  void parse_data();
  void parse();
  void chunkedOutputParsesLikeWholeLines();
  void overlongLineIsDropped();
  void status_data();
  void status();
  void restartResetsFigures();
  void processNames_data();
  void processNames();
  void toolArguments();
  void toolPathNextToApplication();
  void missingTool();
  void noGames();
  void startFailure();
  void exitCodeText_data();
  void exitCodeText();
  void fakeToolStream();
  void stopEndsToolWithoutEndText();
};

// Each row gives the expected frame count, fps, average fps, 1% low, and one histogram bucket with
// its count. Fps is the frames in the current window divided by their summed ms, times 1000. The
// average covers every counted frame. The 1% low is read from bucket midpoints, with bucket b
// standing for b + 0.5 ms.
void TstFpsMon::parse_data() {
  QTest::addColumn<QByteArray>("csv");
  QTest::addColumn<qint64>("frames");
  QTest::addColumn<double>("fps");
  QTest::addColumn<double>("avg");
  QTest::addColumn<double>("low1");
  QTest::addColumn<int>("bucket");
  QTest::addColumn<int>("bucketCount");

  QTest::newRow("column name in another letter case")
      << QByteArray("Application,Runtime,  MSBETWEENpresents ,x\n"
                    "a.exe,DXGI,10,1\na.exe,DXGI,10,1\na.exe,DXGI,10,1\n")
      << qint64(3) << 100.0 << 100.0 << 1000 / 10.5 << 10 << 3;
  QTest::newRow("data before the header ignored")
      << frames(2, "5") + QByteArray("Capturing.\n") + kHeader + frames(2, "20") << qint64(2) << 50.0 << 50.0
      << 1000 / 20.5 << 5 << 0;
  // Values of 0.05 and below, zero and negatives are dropped. 0.051 counts and lands in bucket 0,
  // so the two counted frames total 10.051 ms.
  QTest::newRow("0.05 and less ignored")
      << kHeader + frames(1, "0.05") + frames(1, "0.04") + frames(1, "0") + frames(1, "-3") +
             frames(1, "0.051") + frames(1, "10")
      << qint64(2) << 1000 / (10.051 / 2) << 2000 / 10.051 << 1000 / 10.5 << 0 << 1;
  // The five 10 ms frames leave the window after the gap, so fps is 3 frames over 120 ms, which is
  // 25. The average still covers all 8 frames: 8000 / (50 + 120).
  QTest::newRow("3.5 s gap restarts the window")
      << kHeader + frames(5, "10") + pause(3500) + frames(3, "40") << qint64(8) << 25.0 << 8000 / 170.0
      << 1000 / 40.5 << 40 << 3;
  // 2990 plus the next frame's own 10 ms makes a gap of exactly 3000 ms, which already restarts
  // the window.
  QTest::newRow("exactly 3 s restarts the window")
      << kHeader + frames(5, "10") + pause(2990) + frames(3, "40") << qint64(8) << 25.0 << 8000 / 170.0
      << 1000 / 40.5 << 10 << 5;
  // The gap here is 2990 ms, so all 8 frames stay in the window and fps equals the average.
  QTest::newRow("shorter pause keeps the window")
      << kHeader + frames(5, "10") + pause(2980) + frames(3, "40") << qint64(8) << 8000 / 170.0
      << 8000 / 170.0 << 1000 / 40.5 << 10 << 5;
  // Frame times beyond the last bucket are counted in bucket 499.
  QTest::newRow("1200 ms counted in bucket 499") << kHeader + frames(1, "1200") << qint64(1) << 1000 / 1200.0
                                                 << 1000 / 1200.0 << 1000 / 499.5 << 499 << 1;
  QTest::newRow("498.6 ms rounds into bucket 499")
      << kHeader + frames(1, "498.6") + frames(1, "498.4") << qint64(2) << 2000 / 997.0 << 2000 / 997.0
      << 1000 / 499.5 << 499 << 1;
  // Only the last 120 frames, all of 10 ms, make up the window, giving 100 fps. The average spans
  // 80 × 20 + 120 × 10 = 2800 ms.
  QTest::newRow("window holds the last 120 frames")
      << kHeader + frames(80, "20") + frames(120, "10") << qint64(200) << 100.0 << 200000 / 2800.0
      << 1000 / 20.5 << 20 << 80;
  QTest::newRow("1% low of 150 frames is the slowest one")
      << kHeader + frames(149, "10") + frames(1, "33.2") << qint64(150) << 120000 / (1190 + 33.2)
      << 150000 / (1490 + 33.2) << 1000 / 33.5 << 33 << 1;
  // The window's last 120 frames are 110 of 10 ms, the nine of 50 ms and the one of 40 ms. The 10
  // slowest frames enter the 1% low as nine at 50.5 ms and one at 40.5 ms.
  QTest::newRow("1% low of 1000 frames uses the 10 slowest")
      << kHeader + frames(990, "10") + frames(9, "50") + frames(1, "40") << qint64(1000)
      << 1000 / ((110 * 10 + 9 * 50 + 40) / 120.0) << 1000000 / (9900 + 450 + 40.0)
      << 10000 / (9 * 50.5 + 40.5) << 50 << 9;
  // These are all dropped: inf, nan, 1e400, text, empty values, and lines too short to reach the
  // column. 1e300 is finite, so it counts and is clamped into bucket 499; 12.5 rounds into bucket
  // 13.
  QTest::newRow("hostile values and short lines ignored")
      << kHeader + frames(1, "inf") + frames(1, "nan") + frames(1, "1e400") + frames(1, "abc") +
             frames(1, "") + QByteArray("a.exe,1,2\n,,,,,,,,,\n\xff\xfe,\x01\n") + frames(1, "1e300") +
             frames(1, "12.5")
      << qint64(2) << 2000 / (1e300 + 12.5) << 2000 / (1e300 + 12.5) << 1000 / 499.5 << 13 << 1;
  QTest::newRow("CRLF line ends") << QByteArray(kHeader).replace("\n", "\r\n") +
                                         QByteArray(frames(4, "8")).replace("\n", "\r\n")
                                  << qint64(4) << 125.0 << 125.0 << 1000 / 8.5 << 8 << 4;
  // Once a header without the msBetweenPresents column arrives, later frames are not counted, so
  // bucket 20 stays empty.
  QTest::newRow("a later header without the column stops counting")
      << kHeader + frames(2, "10") + QByteArray("Application,ProcessID,TimeInSeconds\n") + frames(2, "20")
      << qint64(2) << 100.0 << 100.0 << 1000 / 10.5 << 20 << 0;
  // Without a header no column is known: fps is 0, and the average and 1% low report -1 for having
  // no figure.
  QTest::newRow("no header at all") << frames(5, "10") << qint64(0) << 0.0 << -1.0 << -1.0 << 10 << 0;
}

void TstFpsMon::parse() {
  QFETCH(QByteArray, csv);
  QFETCH(qint64, frames);
  QFETCH(double, fps);
  QFETCH(double, avg);
  QFETCH(double, low1);
  QFETCH(int, bucket);
  QFETCH(int, bucketCount);

  FpsMon mon;
  qint64 clock = 100000;
  // The lambda captures clock by reference, so every move play() makes is what FpsMon sees.
  mon.setClock([&clock] { return clock; });
  play(mon, clock, csv);

  QCOMPARE(mon.frameCount(), frames);
  QCOMPARE(mon.fps(), fps);
  // frameTimeMs is only checked when fps is positive, which avoids computing 1000 / 0.
  if (fps > 0)
    QCOMPARE(mon.frameTimeMs(), 1000 / fps);
  QCOMPARE(mon.fpsAvg(), avg);
  QCOMPARE(mon.fpsLow1(), low1);
  QCOMPARE(int(mon.histogram().size()), FpsMon::kBuckets);
  QCOMPARE(int(mon.histogram()[size_t(bucket)]), bucketCount);
  qint64 histogramTotal = 0;
  for (quint32 n : mon.histogram())
    histogramTotal += n;
  // Every counted frame, clamped ones included, falls into exactly one bucket, so the buckets sum
  // to frameCount.
  QCOMPARE(histogramTotal, frames);
}

// The stream is cut at chunk sizes from 1 to 64 bytes, so the header, lines and CRLF pairs arrive
// split at many points. Each cutting must give the same figures as a single feed. The expected 57
// frames are 50 + 7; the "noise" line and the 0.01 ms frame are not counted.
void TstFpsMon::chunkedOutputParsesLikeWholeLines() {
  const QByteArray csv = "noise\r\n" + kHeader + frames(50, "12.5") + frames(7, "41") + frames(1, "0.01");
  FpsMon whole;
  whole.feed(csv);
  for (int chunk : {1, 2, 7, 13, 64}) {
    FpsMon mon;
    for (qsizetype i = 0; i < csv.size(); i += chunk)
      mon.feed(QByteArrayView(csv).sliced(i, std::min<qsizetype>(chunk, csv.size() - i)));
    QCOMPARE(mon.frameCount(), qint64(57));
    QCOMPARE(mon.frameTimeSumMs(), whole.frameTimeSumMs());
    QCOMPARE(mon.fps(), whole.fps());
    QCOMPARE(mon.fpsLow1(), whole.fpsLow1());
  }
}

void TstFpsMon::overlongLineIsDropped() {
  FpsMon mon;
  mon.feed(kHeader);
  QTest::ignoreMessage(QtWarningMsg, "dropping an output line longer than 65536 bytes");
  // A line of 10 ms frames with no newline for 100 KiB, delivered in pieces.
  const QByteArray junk = QByteArray("game.exe,1,2,3,4,5,6,7,8,10,") + QByteArray(4096, '9');
  // 25 pieces of 28 + 4096 bytes make 103100 bytes with no newline, past the 65536-byte limit.
  // Everything up to the next "\n" is discarded, so only the frame fed afterwards counts.
  for (int i = 0; i < 25; ++i)
    mon.feed(junk);
  mon.feed("\n");
  mon.feed(frame("10"));
  QCOMPARE(mon.frameCount(), qint64(1));
  QCOMPARE(mon.fps(), 100.0);
}

void TstFpsMon::status_data() {
  QTest::addColumn<bool>("withMonitor");
  QTest::addColumn<QByteArray>("csv");
  QTest::addColumn<qint64>("waitMs");
  QTest::addColumn<QString>("expected");

  QTest::newRow("no monitor") << false << QByteArray() << qint64(0)
                              << QStringLiteral("Inicie a captura para medir FPS");
  QTest::newRow("no frame yet") << true << kHeader << qint64(0)
                                << QStringLiteral("Aguardando frames do jogo");
  // 2999 ms after the last frame still reads as receiving; the next row's 3000 ms switches to
  // waiting.
  QTest::newRow("frames arriving") << true << kHeader + frames(3, "16.7") << qint64(2999)
                                   << QStringLiteral("Recebendo frames");
  QTest::newRow("no frame for 3 s") << true << kHeader + frames(3, "16.7") << qint64(3000)
                                    << QStringLiteral("Aguardando frames do jogo");
  // Frames under the 0.05 ms floor never count, so the status stays on waiting.
  QTest::newRow("only ignored frames")
      << true << kHeader + frames(3, "0.01") << qint64(0) << QStringLiteral("Aguardando frames do jogo");
}

void TstFpsMon::status() {
  QFETCH(bool, withMonitor);
  QFETCH(QByteArray, csv);
  QFETCH(qint64, waitMs);
  QFETCH(QString, expected);

  if (!withMonitor) {
    QCOMPARE(FpsMon::statusFor(nullptr), expected);
    return;
  }
  FpsMon mon;
  qint64 clock = 5000;
  mon.setClock([&clock] { return clock; });
  // msSinceLastFrame stays empty until some frame has been counted.
  QVERIFY(!mon.msSinceLastFrame());
  mon.feed(csv);
  // The whole fixture is fed at one clock time, so the last frame is exactly waitMs old when the
  // status is read.
  clock += waitMs;
  QCOMPARE(FpsMon::statusFor(&mon), expected);
  QCOMPARE(mon.status(), expected);
  if (mon.frameCount() > 0)
    QCOMPARE(mon.msSinceLastFrame(), std::optional<qint64>(waitMs));
}

void TstFpsMon::restartResetsFigures() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  FpsMon mon;
  mon.feed(kHeader + frames(10, "10"));
  QCOMPARE(mon.frameCount(), qint64(10));

  // The missing-tool warning is expected only on Windows.
  if (tw::os::isWindows)
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^frame tool missing at "));
  // start() with a nonexistent path fails, but it still clears every figure and the known
  // frame-time column.
  mon.start(dir.filePath("nothing-here"), {"game.exe"});
  QCOMPARE(mon.frameCount(), qint64(0));
  QCOMPARE(mon.frameTimeSumMs(), 0.0);
  QCOMPARE(mon.fps(), 0.0);
  QCOMPARE(mon.fpsAvg(), -1.0);
  QCOMPARE(mon.fpsLow1(), -1.0);
  QCOMPARE(mon.frameTimeColumn(), -1);
  QVERIFY(!mon.msSinceLastFrame());
  for (quint32 n : mon.histogram())
    QCOMPARE(n, 0u);
  // The new stream needs its own header.
  mon.feed(frames(3, "10"));
  QCOMPARE(mon.frameCount(), qint64(0));
}

void TstFpsMon::processNames_data() {
  QTest::addColumn<QStringList>("games");
  QTest::addColumn<QStringList>("expected");
  // Names are trimmed and lower-cased, empty ones are dropped, and duplicates are removed keeping
  // first-seen order.
  QTest::newRow("lower case, no duplicates")
      << QStringList{"CS2.exe", "cs2.EXE", " Valorant.exe ", ""} << QStringList{"cs2.exe", "valorant.exe"};
  // javaw.exe brings java.exe right after it. The next row shows java.exe is not added a second
  // time.
  QTest::newRow("javaw brings java") << QStringList{"Javaw.exe"} << QStringList{"javaw.exe", "java.exe"};
  QTest::newRow("java already there")
      << QStringList{"java.exe", "javaw.exe"} << QStringList{"java.exe", "javaw.exe"};
  QTest::newRow("none") << QStringList{} << QStringList{};
}

void TstFpsMon::processNames() {
  QFETCH(QStringList, games);
  QFETCH(QStringList, expected);
  QCOMPARE(FpsMon::measuredProcessNames(games), expected);
}

void TstFpsMon::toolArguments() {
  // The session name embeds this process's id, just as toolArguments builds it.
  const QString session = QStringLiteral("Tidewell-%1").arg(QCoreApplication::applicationPid());
  QCOMPARE(FpsMon::toolArguments({"cs2.exe", "java.exe"}),
           (QStringList{"--process_name", "cs2.exe", "--process_name", "java.exe", "--output_stdout",
                        "--v1_metrics", "--no_console_stats", "--stop_existing_session", "--session_name",
                        session}));
}

void TstFpsMon::toolPathNextToApplication() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const auto names = tw::os::frameToolNames();
  QVERIFY(!names.empty());
  const QString first = QString::fromStdString(names.front());
  const QString last = QString::fromStdString(names.back());

  // With neither file present the first name is returned. An existing file is preferred, and the
  // first name wins when both exist.
  QCOMPARE(FpsMon::toolPathIn(dir.path()), dir.filePath(first));
  QVERIFY(writeFile(dir.filePath(last), "x"));
  QCOMPARE(FpsMon::toolPathIn(dir.path()), dir.filePath(last));
  QVERIFY(writeFile(dir.filePath(first), "x"));
  QCOMPARE(FpsMon::toolPathIn(dir.path()), dir.filePath(first));
  QCOMPARE(QFileInfo(FpsMon::defaultToolPath()).absolutePath(),
           QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
}

void TstFpsMon::missingTool() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  FpsMon mon;
  const QString path = FpsMon::toolPathIn(dir.path());
  // As in restartResetsFigures, the warning is expected only on Windows.
  if (tw::os::isWindows)
    QTest::ignoreMessage(QtWarningMsg, qPrintable("frame tool missing at " + path));
  mon.start(path, {"game.exe"});
  QVERIFY(!mon.isRunning());
  QCOMPARE(mon.statusText(), QString::fromUtf8(tw::os::frameToolMissingText()));
  QCOMPARE(mon.status(), QString::fromUtf8(tw::os::frameToolMissingText()));
}

void TstFpsMon::noGames() {
  FpsMon mon;
  // With no games, start() does not launch the tool, even though the path is a runnable program.
  mon.start(QStringLiteral(FAKE_PRESENTMON), {});
  QVERIFY(!mon.isRunning());
  QCOMPARE(mon.status(), QStringLiteral("Cadastre um jogo para medir FPS"));
}

void TstFpsMon::startFailure() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Present but not executable.
  const QString path = dir.filePath("PresentMon");
  QVERIFY(writeFile(path, "not a program\n"));
  // The file lacks execute permission, so starting it fails. The test waits for the failure text
  // with QTRY, up to 10 s.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);

  FpsMon mon;
  QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^frame tool failed to start: "));
  mon.start(path, {"game.exe"});
  QTRY_COMPARE_WITH_TIMEOUT(mon.statusText(), QStringLiteral("Falha ao iniciar monitor FPS"), 10000);
  QVERIFY(!mon.isRunning());
}

void TstFpsMon::exitCodeText_data() {
  QTest::addColumn<int>("code");
  QTest::newRow("0") << 0;
  QTest::newRow("1") << 1;
  QTest::newRow("200") << 200;
}

void TstFpsMon::exitCodeText() {
  QFETCH(int, code);
  // Without TW_FAKE_PM_GO the tool never pauses; it exits right after its output with the
  // requested code.
  qunsetenv("TW_FAKE_PM_GO");
  qunsetenv("TW_FAKE_PM_ARGS");
  qputenv("TW_FAKE_PM_EXIT", QByteArray::number(code));
  FpsMon mon;
  // The tool's stderr line arrives as a warning prefixed "PresentMon: ".
  QTest::ignoreMessage(QtWarningMsg, "PresentMon: fake tool: capture starting");
  mon.start(QStringLiteral(FAKE_PRESENTMON), {"game.exe"});
  QVERIFY(mon.isRunning());
  // The end text carries the exit code, 0 included.
  const QString expected = QStringLiteral("Monitor FPS encerrado (código %1)").arg(code);
  QTRY_COMPARE_WITH_TIMEOUT(mon.statusText(), expected, 20000);
  QCOMPARE(mon.status(), expected);
  QVERIFY(!mon.isRunning());
  // Every frame was read before the end, the unterminated last one too.
  QCOMPARE(mon.frameCount(), qint64(31));
  // 30 frames of 10 ms plus the unterminated 20 ms line give 320 ms. The 0.020 ms present and the
  // data line before the header are not counted.
  QCOMPARE(mon.frameTimeSumMs(), 320.0);
}

void TstFpsMon::fakeToolStream() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString argsFile = dir.filePath("args.txt");
  const QString goFile = dir.filePath("go");
  qputenv("TW_FAKE_PM_ARGS", QFile::encodeName(argsFile));
  qputenv("TW_FAKE_PM_GO", QFile::encodeName(goFile));
  qputenv("TW_FAKE_PM_EXIT", "3");

  FpsMon mon;
  qint64 clock = 1000000;
  // The clock only moves when the test moves it, so every frame in a burst shares one timestamp.
  mon.setClock([&clock] { return clock; });
  QTest::ignoreMessage(QtWarningMsg, "PresentMon: fake tool: capture starting");
  const QStringList names{"cs2.exe", "java.exe"};
  mon.start(QStringLiteral(FAKE_PRESENTMON), names);
  QVERIFY(mon.isRunning());

  // First burst: 30 frames of 10 ms, the duplicate present ignored.
  QTRY_COMPARE_WITH_TIMEOUT(mon.frameCount(), qint64(30), 20000);
  QCOMPARE(mon.fps(), 100.0);
  QCOMPARE(mon.status(), QStringLiteral("Recebendo frames"));
  QCOMPARE(mon.histogram()[10], 30u);
  QCOMPARE(mon.histogram()[5], 0u); // the line before the header

  // The tool is paused: the game is minimised for 3.5 s.
  clock += 3500;
  // After 3500 ms of test clock with no frame, the status turns to waiting although the tool still
  // runs.
  QCOMPARE(mon.status(), QStringLiteral("Aguardando frames do jogo"));
  // Creating the go file releases the tool: it sends 20 frames of 20 ms plus the unterminated 20
  // ms line, then exits with code 3.
  QVERIFY(writeFile(goFile, ""));

  QTRY_COMPARE_WITH_TIMEOUT(mon.statusText(), QStringLiteral("Monitor FPS encerrado (código 3)"), 20000);
  QVERIFY(!mon.isRunning());
  // 51 frames are the first burst's 30 plus the 21 sent after the pause.
  QCOMPARE(mon.frameCount(), qint64(51));
  QCOMPARE(mon.fps(), 50.0); // only the frames after the pause
  // The average covers all 51 frames: 30 × 10 + 21 × 20 = 720 ms.
  QCOMPARE(mon.fpsAvg(), 51000 / 720.0);
  // The restarted window holds only 20 ms frames, hence bucket 20's midpoint.
  QCOMPARE(mon.fpsLow1(), 1000 / 20.5);
  QCOMPARE(mon.status(), QStringLiteral("Monitor FPS encerrado (código 3)"));

  QFile args(argsFile);
  QVERIFY(args.open(QIODevice::ReadOnly));
  QStringList got = QString::fromUtf8(args.readAll()).split('\n');
  // The arguments file ends with a newline, so split leaves an empty last element, removed before
  // comparing.
  QCOMPARE(got.takeLast(), QString());
  QCOMPARE(got, FpsMon::toolArguments(names));
}

void TstFpsMon::stopEndsToolWithoutEndText() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  qunsetenv("TW_FAKE_PM_ARGS");
  // The go file is never created, so after its first burst the tool waits until it is stopped.
  qputenv("TW_FAKE_PM_GO", QFile::encodeName(dir.filePath("never")));
  qputenv("TW_FAKE_PM_EXIT", "5");

  FpsMon mon;
  QTest::ignoreMessage(QtWarningMsg, "PresentMon: fake tool: capture starting");
  mon.start(QStringLiteral(FAKE_PRESENTMON), {"game.exe"});
  QTRY_COMPARE_WITH_TIMEOUT(mon.frameCount(), qint64(30), 20000);
  mon.stop();
  QVERIFY(!mon.isRunning());
  // stop() leaves no end text, unlike the tool exiting on its own; status() then reflects the
  // frames already received.
  QCOMPARE(mon.statusText(), QString());
  QCOMPARE(mon.status(), QStringLiteral("Recebendo frames"));

  // A monitor destroyed while its tool runs takes the tool with it.
  auto* owned = new FpsMon;
  QTest::ignoreMessage(QtWarningMsg, "PresentMon: fake tool: capture starting");
  owned->start(QStringLiteral(FAKE_PRESENTMON), {"game.exe"});
  QTRY_COMPARE_WITH_TIMEOUT(owned->frameCount(), qint64(30), 20000);
  // The QPointer becomes null once the deferred deletion runs, which QTRY_VERIFY allows by
  // spinning the event loop.
  QPointer<FpsMon> guard(owned);
  owned->deleteLater();
  QTRY_VERIFY(guard.isNull());
}

// Runs the test class under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TstFpsMon)
#include "tst_fpsmon.moc"
