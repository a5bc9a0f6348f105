// app.log: line format, the process-wide handler, concurrency, rotation.
#include "tidewell/core/log.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/logsink.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace {

// Returns empty bytes when the file cannot be opened, so a missing log reads as an empty one.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Records every message it receives. The mutex guards seen because logged runs on whichever thread
// logs.
struct RecordingSink : tw::LogSink {
  QMutex mutex;
  QList<QPair<QtMsgType, QString>> seen;
  void logged(QtMsgType type, const QString& message) override {
    QMutexLocker lock(&mutex);
    seen.append({type, message});
  }
};

} // namespace

class TstLog : public QObject {
  Q_OBJECT

private slots:
  // cleanup runs after every test function, so a failing slot cannot leave the process-wide
  // handler installed or the sink pointing at a destroyed stack object.
  void cleanup() {
    tw::log::setSink(nullptr);
    tw::log::uninstall();
  }

  void lineFormat_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("level");
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("DBG");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("WRN");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("ERR");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("FAT");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("INF");
    // Values below the enum's range map to DBG and values above it to INF, instead of being
    // refused.
    QTest::newRow("negative") << -3 << QByteArray("DBG");
    QTest::newRow("above info") << 9 << QByteArray("INF");
  }
  void lineFormat() {
    QFETCH(int, type);
    QFETCH(QByteArray, level);
    const QByteArray line =
        tw::log::formatLine(static_cast<QtMsgType>(type), QTime(7, 5, 3, 42), QString::fromUtf8("ação: ok"));
    // The expected layout is a three-letter level, a space, HH:mm:ss.zzz, a space, the message in
    // UTF-8, then a newline.
    QCOMPARE(line, level + " 07:05:03.042 " + QString::fromUtf8("ação: ok").toUtf8() + "\n");
  }

  void handlerAppendsEveryLevelAndFeedsTheSink() {
    QTemporaryDir dir;
    QFile old(dir.path() + "/app.log");
    QVERIFY(old.open(QIODevice::WriteOnly));
    // A line from an earlier run must survive, so install appends to the file rather than
    // truncating it.
    old.write("INF 00:00:00.000 from an earlier run\n");
    old.close();

    // Before install, messages go to Qt's default handler only and must not reach app.log.
    qInfo("before install"); // Qt's default output only
    RecordingSink sink;
    // The sink is set before install, so it receives all four messages that follow.
    tw::log::setSink(&sink);
    QVERIFY(tw::log::install(dir.path()));
    qDebug("engine: d");
    qCInfo(tw::lcUi, "i"); // an area's messages carry its name, as written by hand before
    qWarning("update: w");
    qCCritical(tw::lcEngine, "c");
    // After uninstall the default handler is back, so "after uninstall" must not reach the file
    // either.
    tw::log::uninstall();
    qInfo("after uninstall");

    const QList<QByteArray> lines = readFile(dir.path() + "/app.log").split('\n');
    QCOMPARE(lines.size(), 6); // four new lines, the old one, trailing empty
    QCOMPARE(lines[0], QByteArray("INF 00:00:00.000 from an earlier run"));
    const QRegularExpression re("^(DBG|INF|WRN|ERR) \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$");
    const QStringList expected{"DBG engine: d", "INF ui: i", "WRN update: w", "ERR engine: c"};
    for (int i = 0; i < 4; ++i) {
      const auto m = re.match(QString::fromUtf8(lines[i + 1]));
      QVERIFY2(m.hasMatch(), lines[i + 1].constData());
      QCOMPARE(m.captured(1) + " " + m.captured(2), expected[i]);
    }
    // The sink gets the message text with its area prefix, but without the level and time.
    QCOMPARE(sink.seen.size(), 4);
    QCOMPARE(sink.seen[2].first, QtWarningMsg);
    QCOMPARE(sink.seen[2].second, QString("update: w"));
    QCOMPARE(sink.seen[1].second, QString("ui: i"));
  }

  // Two threads each log 400 lines of over 300 characters. A line interleaved with the other
  // thread's output would fail the pattern or change the counts.
  void concurrentWritersProduceWholeLines() {
    QTemporaryDir dir;
    QVERIFY(tw::log::install(dir.path()));
    constexpr int kPerThread = 400;
    const QString padA(300, 'a'), padB(300, 'b');
    auto writer = [](QChar tag, const QString& pad) {
      for (int i = 0; i < kPerThread; ++i)
        qDebug("t%c %d %s", tag.toLatin1(), i, qPrintable(pad));
    };
    std::thread a(writer, QChar('A'), padA);
    std::thread b(writer, QChar('B'), padB);
    a.join();
    b.join();
    tw::log::uninstall();

    const QList<QByteArray> lines = readFile(dir.path() + "/app.log").split('\n');
    // 800 lines plus the empty piece that follows the final newline.
    QCOMPARE(lines.size(), 2 * kPerThread + 1);
    const QRegularExpression re("^DBG \\d\\d:\\d\\d:\\d\\d\\.\\d{3} t([AB]) (\\d+) (a{300}|b{300})$");
    int counts[2] = {0, 0};
    for (int i = 0; i < 2 * kPerThread; ++i) {
      const auto m = re.match(QString::fromUtf8(lines[i]));
      QVERIFY2(m.hasMatch(), lines[i].left(80).constData());
      const bool isA = m.captured(1) == "A";
      // The padding letter must match the tag, which catches a line whose start came from one
      // thread and whose end came from the other.
      QCOMPARE(m.captured(3).at(0), isA ? QChar('a') : QChar('b'));
      ++counts[isA ? 0 : 1];
    }
    QCOMPARE(counts[0], kPerThread);
    QCOMPARE(counts[1], kPerThread);
  }

  void largeLogIsRotatedAtStart() {
    QTemporaryDir dir;
    const QString log = dir.path() + "/app.log";
    {
      QFile stale(log + ".1");
      QVERIFY(stale.open(QIODevice::WriteOnly));
      stale.write("older rotation");
      QFile big(log);
      QVERIFY(big.open(QIODevice::WriteOnly));
      // One byte over kRotateBytes, so install must rotate at start.
      QVERIFY(big.resize(tw::log::kRotateBytes + 1));
    }
    QVERIFY(tw::log::install(dir.path()));
    qInfo("fresh");
    tw::log::uninstall();
    // The older app.log.1 is replaced by the oversized log, so only one rotated file is kept.
    QCOMPARE(QFileInfo(log + ".1").size(), tw::log::kRotateBytes + 1);
    QVERIFY(readFile(log).endsWith(" fresh\n"));
    // Under 100 bytes means the new app.log holds only the fresh line.
    QVERIFY(QFileInfo(log).size() < 100);
  }

  void logIsRotatedWhileRunning() {
    QTemporaryDir dir;
    const QString log = dir.path() + "/app.log";
    {
      QFile f(log);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Ten bytes under the limit: install keeps the file, and the next line crosses the limit.
      QVERIFY(f.resize(tw::log::kRotateBytes - 10));
    }
    QVERIFY(tw::log::install(dir.path()));
    QVERIFY(!QFile::exists(log + ".1"));
    qInfo("the line that passes the limit");
    // The line that crosses the limit is written into the current file before rotation, so it ends
    // up in app.log.1 and leaves app.log empty.
    QVERIFY(readFile(log + ".1").endsWith(" the line that passes the limit\n"));
    QCOMPARE(QFileInfo(log).size(), 0);
    qInfo("the next one");
    tw::log::uninstall();
    QVERIFY(readFile(log).endsWith(" the next one\n"));
    QVERIFY(QFileInfo(log).size() < 100);
  }

  void logAtTheLimitIsNotRotated() {
    QTemporaryDir dir;
    const QString log = dir.path() + "/app.log";
    {
      QFile f(log);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Exactly kRotateBytes is not rotated; only a size above the limit triggers rotation.
      QVERIFY(f.resize(tw::log::kRotateBytes));
    }
    QVERIFY(tw::log::install(dir.path()));
    tw::log::uninstall();
    QVERIFY(!QFile::exists(log + ".1"));
  }

  void unopenableLogLeavesDefaultHandler() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("app.log")); // a folder where the file should be
    // Opening fails on a folder named app.log, so install reports false and the default handler
    // stays.
    QVERIFY(!tw::log::install(dir.path()));
    qInfo("goes to stderr only");
    // A failed install must not remove or replace what stands at the log path.
    QVERIFY(QFileInfo(dir.path() + "/app.log").isDir());
  }
};

QTEST_GUILESS_MAIN(TstLog)
#include "tst_log.moc"
