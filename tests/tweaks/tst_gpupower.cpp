/*
 * Tests GpuPower against fake NVML libraries: each case writes the fakes' behaviour as numbers,
 * builds a GpuPower from a list of library paths, then compares what raise() returns, the calls
 * the fakes logged and the raised state. The log is cleared between raise and restore, so
 * restore's calls are checked on their own. An empty result from raise() means success, and
 * isRaised() must match it. The environment variable is set in initTestCase, before any GpuPower
 * exists, and the config is rewritten per case, so cases do not depend on each other's settings.
 */
#include "tests/os/nvml/fake_nvml.h"
#include "tidewell/tweaks/gpupower.h"

#include <QTemporaryDir>
#include <QTest>

using tw::GpuPower;
namespace fake = tw::fakenvml;

namespace {

// "full", "no_set", "mandatory_only" name the fakes; anything else is a
// library that does not exist.
std::vector<std::string> libraries(const QStringList& names) {
  // Unknown names become a path in the temp folder that no case creates, so loading it fails;
  // {"absent", "full"} therefore gives a missing library followed by the full fake, which
  // exercises the fallback to a later name.
  std::vector<std::string> out;
  for (const QString& n : names) {
    if (n == "full")
      out.push_back(FAKE_NVML_FULL);
    else if (n == "no_set")
      out.push_back(FAKE_NVML_NO_SET);
    else if (n == "mandatory_only")
      out.push_back(FAKE_NVML_MANDATORY_ONLY);
    else
      out.push_back(QDir::temp().filePath("tw-no-such-" + n).toStdString());
  }
  return out;
}

// Splits on spaces, then each pair on '=': "limit=200000 max=300000" gives {limit: 200000, max:
// 300000}. Empty text yields an empty config because empty parts are skipped.
fake::Config config(const QString& text) {
  fake::Config out;
  for (const QString& pair : text.split(' ', Qt::SkipEmptyParts)) {
    const auto kv = pair.split('=');
    out[kv[0].toStdString()] = kv[1].toLongLong();
  }
  return out;
}

// The fakes' call log as one string, e.g. "init, count, handle 0".
QString calls() {
  return QString::fromStdString(fake::calls());
}

} // namespace

class TstGpuPower : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void raiseAndRestore_data();
  void raiseAndRestore();
  void secondRaiseDoesNothing();
  void restoreWithoutRaiseDoesNothing();
  void failedRaiseIsRetried();
  void incompleteLibraryIsUnloadedAndRetried();
  void processWideController();

private:
  QTemporaryDir m_dir;
};

// Runs once before every case, so each GpuPower the cases build finds TW_FAKE_NVML already
// pointing at a file in this test's temporary folder.
void TstGpuPower::initTestCase() {
  QVERIFY(m_dir.isValid());
  qputenv("TW_FAKE_NVML", QFile::encodeName(m_dir.filePath("fake")));
}

void TstGpuPower::raiseAndRestore_data() {
  QTest::addColumn<QStringList>("library");
  QTest::addColumn<QString>("behaviour");
  QTest::addColumn<QString>("result");
  QTest::addColumn<QString>("raiseCalls");
  QTest::addColumn<QString>("restoreCalls");

  const QStringList full{"full"};
  // Success path: the limit goes to the maximum the constraints report, and restore puts back the
  // limit read at raise time (200000) before shutting down.
  QTest::newRow("raised to the board's maximum") << full << "limit=200000 min=100000 max=300000"
                                                 << ""
                                                 << "init, count, handle 0, get, constraints, set 300000"
                                                 << "set 200000, shutdown";
  // With min equal to max no set call is made, yet the result is empty, so the GPU counts as
  // raised and restore still sets the saved 200000.
  QTest::newRow("min = max keeps the limit, still raised") << full << "limit=200000 min=250000 max=250000"
                                                           << ""
                                                           << "init, count, handle 0, get, constraints"
                                                           << "set 200000, shutdown";
  // A limit already equal to the maximum skips the set call but still counts as raised.
  QTest::newRow("already at the maximum") << full << "limit=300000 min=100000 max=300000"
                                          << ""
                                          << "init, count, handle 0, get, constraints"
                                          << "set 300000, shutdown";
  // A failing constraints call is not an error: the limit is kept and restore still runs.
  QTest::newRow("constraints unreadable keep the limit") << full << "constraints=3"
                                                         << ""
                                                         << "init, count, handle 0, get, constraints"
                                                         << "set 200000, shutdown";
  // A library with only the mandatory exports skips count and constraints, going from init
  // straight to handle 0, and never sets a new limit.
  QTest::newRow("without count and constraints nothing is set")
      << QStringList{"mandatory_only"} << "limit=180000"
      << ""
      << "init, handle 0, get"
      << "set 180000, shutdown";
  QTest::newRow("second name used when the first is missing")
      << QStringList{"absent", "full"} << "limit=200000 max=350000"
      << ""
      << "init, count, handle 0, get, constraints, set 350000"
      << "set 200000, shutdown";
  // A refused set shuts the library down at once, so restore has nothing to undo and logs no
  // calls.
  QTest::newRow("set refused (no administrator rights)")
      << full << "set=4"
      << "limite recusado"
      << "init, count, handle 0, get, constraints, set 300000, shutdown"
      << "";
  // No GPU and a failing count give the same message; both shut down right after count.
  QTest::newRow("no GPU") << full << "count=0"
                          << "sem GPU NVIDIA"
                          << "init, count, shutdown"
                          << "";
  QTest::newRow("count fails") << full << "getcount=3"
                               << "sem GPU NVIDIA"
                               << "init, count, shutdown"
                               << "";
  // When init fails there is no shutdown, because nothing was initialised.
  QTest::newRow("init fails") << full << "init=3"
                              << "nvmlInit falhou"
                              << "init"
                              << "";
  QTest::newRow("handle fails") << full << "handle=3"
                                << "handle falhou"
                                << "init, count, handle 0, shutdown"
                                << "";
  QTest::newRow("limit unreadable") << full << "get=3"
                                    << "leitura do limite falhou"
                                    << "init, count, handle 0, get, shutdown"
                                    << "";
  // A library missing a mandatory export logs nothing at all: no call reaches it.
  QTest::newRow("mandatory export missing") << QStringList{"no_set"} << ""
                                            << "nvml incompleto"
                                            << ""
                                            << "";
  QTest::newRow("library missing") << QStringList{"absent1", "absent2"} << ""
                                   << "nvml ausente"
                                   << ""
                                   << "";
}

// After restore the GPU is never raised, whether raise succeeded or failed.
void TstGpuPower::raiseAndRestore() {
  QFETCH(QStringList, library);
  QFETCH(QString, behaviour);
  QFETCH(QString, result);
  QFETCH(QString, raiseCalls);
  QFETCH(QString, restoreCalls);

  fake::writeConfig(config(behaviour));
  GpuPower gpu(libraries(library));
  QCOMPARE(gpu.raise(), result);
  QCOMPARE(calls(), raiseCalls);
  QCOMPARE(gpu.isRaised(), result.isEmpty());

  fake::clearLog();
  gpu.restore();
  QCOMPARE(calls(), restoreCalls);
  QVERIFY(!gpu.isRaised());
}

// The second raise makes no calls and keeps previousLimit at 200000 instead of reading back the
// raised 300000; a second restore likewise does nothing.
void TstGpuPower::secondRaiseDoesNothing() {
  fake::writeConfig(config("limit=200000 max=300000"));
  GpuPower gpu(libraries({"full"}));
  QCOMPARE(gpu.raise(), QString());
  QCOMPARE(gpu.previousLimit(), 200000u);
  fake::clearLog();
  QCOMPARE(gpu.raise(), QString());
  QCOMPARE(calls(), QString());
  QCOMPARE(gpu.previousLimit(), 200000u);

  gpu.restore();
  QCOMPARE(calls(), QStringLiteral("set 200000, shutdown"));
  fake::clearLog();
  gpu.restore();
  QCOMPARE(calls(), QString());
}

// Restore with nothing raised must not even load the library.
void TstGpuPower::restoreWithoutRaiseDoesNothing() {
  fake::writeConfig({});
  GpuPower gpu(libraries({"full"}));
  gpu.restore();
  QCOMPARE(calls(), QString());
  QVERIFY(!gpu.isLibraryLoaded());
}

// The library stays loaded after a refused set, yet the retry starts again from init and reads the
// new config, recording 210000 as the previous limit.
void TstGpuPower::failedRaiseIsRetried() {
  fake::writeConfig(config("set=4"));
  GpuPower gpu(libraries({"full"}));
  QCOMPARE(gpu.raise(), QStringLiteral("limite recusado"));
  QVERIFY(gpu.isLibraryLoaded()); // stays loaded; the next try starts at init

  // Rights granted for the next boost.
  fake::writeConfig(config("limit=210000 max=320000"));
  QCOMPARE(gpu.raise(), QString());
  QCOMPARE(calls(), QStringLiteral("init, count, handle 0, get, constraints, set 320000"));
  QCOMPARE(gpu.previousLimit(), 210000u);
}

// An incomplete library is unloaded and retried each time, failing the same way without logging
// any call.
void TstGpuPower::incompleteLibraryIsUnloadedAndRetried() {
  fake::writeConfig({});
  GpuPower gpu(libraries({"no_set"}));
  QCOMPARE(gpu.raise(), QStringLiteral("nvml incompleto"));
  QVERIFY(!gpu.isLibraryLoaded());
  QCOMPARE(gpu.raise(), QStringLiteral("nvml incompleto"));
  QCOMPARE(calls(), QString());
  QVERIFY(!gpu.isRaised());
}

// instance() always yields the same object; restoreGpuPowerLimit on a controller that was never
// raised must leave it unraised.
void TstGpuPower::processWideController() {
  QCOMPARE(&GpuPower::instance(), &GpuPower::instance());
  // Not raised on its own; restoring first must be harmless. (Raising it here
  // would touch a real GPU on a machine that has one.)
  QVERIFY(!GpuPower::instance().isRaised());
  tw::restoreGpuPowerLimit();
  QVERIFY(!GpuPower::instance().isRaised());
}

QTEST_GUILESS_MAIN(TstGpuPower)
#include "tst_gpupower.moc"
