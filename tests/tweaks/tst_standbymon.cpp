// Anti-stutter's thread: its threshold rule, that stopping always joins, that
// its counters last, and the Linux cache drop for real (as root).
#include "tidewell/os/memorytuning.h"
#include "tidewell/tweaks/standbymon.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

using tw::StandbyMon;

namespace {

// A writable file standing in for drop_caches: every purge succeeds and
// leaves "1" in it.
struct FakeDrop {
  QTemporaryDir dir;
  QString path = dir.filePath("drop_caches");
  FakeDrop() {
    // The real file always exists; the drop never creates one.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
  }
  tw::os::MemoryProcFiles files() const { return {path.toStdString(), "/proc/meminfo"}; }
  QByteArray written() const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
  }
};

// Runs fn in a child process as nobody; returns its exit status.
template <typename Fn> int asNobody(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

} // namespace

class TestStandbyMon : public QObject {
  Q_OBJECT
private slots:
  void threshold_data();
  void threshold();
  void stopJoinsEveryTime();
  void destructorJoins();
  void countersLastAcrossRestarts();
  void purgeWritesOneToDropCaches();
  void missingDropCachesIsNotSupported();
  void noTimerOnLinux();
  void realPurgeAndCleanAsRoot();
  void cleanWithoutRootSaysNoPermission();
};

void TestStandbyMon::threshold_data() {
  QTest::addColumn<quint64>("totalMb");
  QTest::addColumn<quint64>("thresholdMb");
  QTest::newRow("16 GB") << quint64(16384) << quint64(3276);
  QTest::newRow("8 GB") << quint64(8192) << quint64(1638);
  QTest::newRow("just above the bound") << quint64(7685) << quint64(1537);
  QTest::newRow("at the bound") << quint64(7684) << quint64(1536);
  QTest::newRow("4 GB") << quint64(4096) << quint64(1536);
  QTest::newRow("unknown") << quint64(0) << quint64(1536);
}

void TestStandbyMon::threshold() {
  QFETCH(quint64, totalMb);
  QFETCH(quint64, thresholdMb);
  QCOMPARE(quint64(StandbyMon::thresholdMb(totalMb)), thresholdMb);
}

void TestStandbyMon::stopJoinsEveryTime() {
  StandbyMon mon;
  mon.stop(); // never started: nothing to wait for
  QVERIFY(!mon.isRunning());
  for (int round = 0; round < 2; ++round) {
    mon.start();
    mon.start(); // already running: still one thread
    QVERIFY(mon.isRunning());
    mon.stop();
    // Joined, not merely asked: the thread has ended when stop returns.
    QVERIFY(mon.isFinished());
    QVERIFY(!mon.isRunning());
    mon.stop();
    QVERIFY(!mon.isRunning());
  }
}

void TestStandbyMon::destructorJoins() {
  auto mon = std::make_unique<StandbyMon>();
  QSignalSpy finished(mon.get(), &QThread::finished);
  mon->start();
  QVERIFY(mon->isRunning());
  mon.reset();
  // finished is emitted by the thread as it ends, before the join returns.
  QCOMPARE(finished.count(), 1);
}

void TestStandbyMon::countersLastAcrossRestarts() {
  FakeDrop drop;
  StandbyMon mon(drop.files());
  mon.setThresholdMb(std::uint64_t(1) << 40); // below it at every poll
  QCOMPARE(mon.purges(), quint64(0));
  mon.start();
  QTRY_VERIFY(mon.purges() >= 1);
  mon.stop();
  const auto purges = mon.purges();
  const auto freed = mon.freedMb();
  QCOMPARE(mon.purges(), purges); // nothing counts while stopped
  mon.start();
  QTRY_VERIFY(mon.purges() > purges);
  mon.stop();
  QVERIFY(mon.freedMb() >= freed);
  QCOMPARE(drop.written(), QByteArray("1"));
}

void TestStandbyMon::purgeWritesOneToDropCaches() {
  FakeDrop drop;
  QVERIFY(tw::os::purgeStandbyList(drop.files()));
  QCOMPARE(drop.written(), QByteArray("1"));
  // The cleaner drops the same way; the value replaces what was there.
  QFile stale(drop.path);
  QVERIFY(stale.open(QIODevice::WriteOnly));
  stale.write("stale");
  stale.close();
  tw::os::cleanRam(drop.files());
  QCOMPARE(drop.written(), QByteArray("1"));
}

void TestStandbyMon::missingDropCachesIsNotSupported() {
  QTemporaryDir dir;
  const tw::os::MemoryProcFiles files{dir.filePath("none/drop_caches").toStdString(), "/proc/meminfo"};
  QVERIFY(!tw::os::purgeStandbyList(files));
  try {
    tw::os::cleanRam(files);
    QFAIL("a cleaner without drop_caches reported success");
  } catch (const std::runtime_error& e) {
    QVERIFY2(QString::fromUtf8(e.what()).contains("não suportad"), e.what());
  }
}

void TestStandbyMon::noTimerOnLinux() {
  QVERIFY(!StandbyMon::timerAvailable());
  QVERIFY(!tw::os::requestTimerResolution());
  QVERIFY(!tw::os::setGlobalTimerRequests(true));
}

void TestStandbyMon::realPurgeAndCleanAsRoot() {
  if (::geteuid() != 0)
    QSKIP("needs root: only root may drop the page cache");
  QVERIFY(tw::os::purgeStandbyList());
  // 128 MiB read from disk sit in the page cache: emptying it frees them,
  // and the cleaner says so (it once measured what was "available", which
  // counts the cache, and reported nothing freed).
  QTemporaryDir dir(QDir::currentPath() + "/cache-XXXXXX"); // on disk, not in a tmpfs
  QVERIFY(dir.isValid());
  QFile big(dir.filePath("cached.bin"));
  QVERIFY(big.open(QIODevice::WriteOnly));
  const QByteArray chunk(1 << 20, 'c');
  for (int i = 0; i < 128; ++i)
    QVERIFY(big.write(chunk) == chunk.size());
  QVERIFY(big.flush());
  ::fsync(big.handle()); // clean pages only are dropped
  big.close();
  QVERIFY(big.open(QIODevice::ReadOnly));
  while (!big.read(1 << 20).isEmpty()) {
  }
  const std::uint64_t freed = StandbyMon::cleanRam();
  qInfo("freed %llu bytes", static_cast<unsigned long long>(freed));
  QVERIFY2(freed >= 64ull << 20, qPrintable(QString::number(freed)));
}

void TestStandbyMon::cleanWithoutRootSaysNoPermission() {
  const auto attempt = [] {
    if (tw::os::purgeStandbyList())
      return 1;
    try {
      StandbyMon::cleanRam();
      return 2;
    } catch (const std::runtime_error& e) {
      return QString::fromUtf8(e.what()).contains("sem permissão") ? 0 : 3;
    }
  };
  if (::geteuid() != 0) {
    QCOMPARE(attempt(), 0);
    return;
  }
  // As root, the same calls in a child that gave up root.
  QCOMPARE(asNobody(attempt), 0);
}

QTEST_GUILESS_MAIN(TestStandbyMon)
#include "tst_standbymon.moc"
