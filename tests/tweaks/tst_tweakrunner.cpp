// Applying and reverting recorded tweaks on Linux for real: the kernel's TCP
// settings inside a network namespace of this test's own, CPU governors in a
// sysfs tree made here, glibc's gai.conf in a folder made here. What a tweak
// records, that it is applied once, that a failed revert keeps its record
// and that an apply whose record cannot be saved is undone.
#include "tidewell/tweaks/tweakrunner.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <unistd.h>

#include <stdexcept>

using tw::TweakStore;
namespace tweaks = tw::tweaks;

namespace {

// A file that cannot be opened reads as empty. Surrounding whitespace is trimmed so that
// "schedutil\n" equals "schedutil".
QByteArray readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// Parent folders are made first, so the fake sysfs and etc trees can be built from nothing.
void writeText(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

const QString kAutocorking = QStringLiteral("/proc/sys/net/ipv4/tcp_autocorking");
const QString kSlowStart = QStringLiteral("/proc/sys/net/ipv4/tcp_slow_start_after_idle");

} // namespace

class TstTweakRunner : public QObject {
  Q_OBJECT
  bool m_ownNetns = false;
  QTemporaryDir m_root; // sys/, etc/, bin/
  QByteArray m_path;

  void requireNetns() {
    if (!m_ownNetns)
      QSKIP("needs root: the TCP settings are changed in a network namespace of the test's own");
  }
  // Each test gets its own state file in its own temporary folder, so no record carries over from
  // one test to the next.
  std::shared_ptr<TweakStore> freshStore(QTemporaryDir& dir) {
    return TweakStore::shared(dir.filePath("s.json"));
  }

private slots:
  // unshare runs only as root; otherwise m_ownNetns stays false and every TCP test skips.
  void initTestCase() {
    // Before any thread exists: threads made later share this namespace,
    // and nothing here touches the machine's own settings.
    m_ownNetns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    // Governors and gai.conf go to the fake trees under m_root, while sysctls go through the real
    // /proc/sys, which after unshare shows this namespace's values.
    tweaks::setLinuxRoots(
        {(m_root.path() + "/sys").toStdString(), "/proc/sys", (m_root.path() + "/etc").toStdString()});
    // No power-profiles daemon here: its command answers like one that is not running.
    writeText(m_root.filePath("bin/powerprofilesctl"), "#!/bin/sh\necho 'daemon not running' >&2\nexit 1\n");
    // The owner may read and execute it, which the shell script needs to run.
    QFile::setPermissions(m_root.filePath("bin/powerprofilesctl"), QFile::ReadOwner | QFile::ExeOwner);
    m_path = qgetenv("PATH");
    // The fake command is put first in PATH so it is found before any installed one. The old PATH
    // is restored in cleanupTestCase.
    qputenv("PATH", m_root.filePath("bin").toUtf8() + ":" + m_path);
  }
  void cleanupTestCase() { qputenv("PATH", m_path); }

  void tcpIsRecordedAppliedOnceAndReverted() {
    requireNetns();
    writeText(kAutocorking, "1");
    writeText(kSlowStart, "1");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    tweaks::applyTweak(*store, "tcp");
    QCOMPARE(readText(kAutocorking), QByteArray("0"));
    QCOMPARE(readText(kSlowStart), QByteArray("0"));
    const QJsonArray record = store->value("tcp").toArray();
    QCOMPARE(record.size(), 2);
    // Both settings were "1" before the apply, so each of the two records holds "1" as text.
    for (const QJsonValue& r : record)
      QCOMPARE(r.toObject().value("prev").toString(), QStringLiteral("1"));

    // A second apply leaves the first recording and the system alone.
    writeText(kAutocorking, "1");
    // The earlier record makes this a no-op: the "1" just written stays, and the record is not
    // taken again from the current values.
    tweaks::applyTweak(*store, "tcp");
    QCOMPARE(store->value("tcp").toArray(), record);
    QCOMPARE(readText(kAutocorking), QByteArray("1"));

    // The setting is put back to "0" so that the check below shows the revert wrote the recorded
    // "1".
    writeText(kAutocorking, "0");
    tweaks::revertTweak(*store, "tcp");
    QCOMPARE(readText(kAutocorking), QByteArray("1"));
    QCOMPARE(readText(kSlowStart), QByteArray("1"));
    QVERIFY(!store->contains("tcp"));
  }

  void anApplyThatCannotBeRecordedIsUndone() {
    requireNetns();
    writeText(kAutocorking, "1");
    writeText(kSlowStart, "1");
    QTemporaryDir dir;
    // A folder sitting at the state file's path makes the save fail, so the apply must throw and
    // put both settings back to "1".
    QVERIFY(QDir().mkpath(dir.filePath("s.json"))); // the state file cannot be written
    auto store = freshStore(dir);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tweaks::applyTweak(*store, "tcp"));
    QCOMPARE(readText(kAutocorking), QByteArray("1"));
    QCOMPARE(readText(kSlowStart), QByteArray("1"));
    QVERIFY(!store->contains("tcp"));
  }

  // No namespace is needed: the revert must refuse the hand-edited record before writing anything.
  void aFailedRevertKeepsItsRecord() {
    QTemporaryDir dir;
    auto store = freshStore(dir);
    // Edited by hand to point at another setting: refused, and kept.
    const QJsonArray hostile{QJsonObject{{"name", "kernel.hostname"}, {"prev", "1"}}};
    QVERIFY(store->set("tcp", hostile));
    // The governor currently reads performance, and the power record asks for schedutil to be put
    // back.
    writeText(m_root.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "performance");
    QVERIFY(store->set(
        "power",
        QJsonObject{{"profile", ""},
                    {"governors", QJsonArray{QJsonObject{{"cpu", "cpu0"}, {"governor", "schedutil"}}}}}));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tweaks::revertTweak(*store, "tcp"));
    QVERIFY(store->contains("tcp"));

    // Reverting everything goes on past the failure.
    const QStringList failures = tweaks::revertAllTweaks(*store);
    // Only the tcp record fails. The power revert still runs, so its key is gone and only tcp is
    // left.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(store->keys(), QStringList{"tcp"});
    QCOMPARE(readText(m_root.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")),
             QByteArray("schedutil"));
  }

  void powerUsesTheGovernors() {
    const QString cpus = m_root.filePath("sys/devices/system/cpu");
    writeText(cpus + "/cpu0/cpufreq/scaling_available_governors", "performance powersave schedutil\n");
    // cpu0 offers performance and is switched. cpu1 offers only powersave, so it is left alone and
    // not recorded, as the single-entry record below shows.
    writeText(cpus + "/cpu0/cpufreq/scaling_governor", "schedutil\n");
    writeText(cpus + "/cpu1/cpufreq/scaling_available_governors", "powersave\n");
    writeText(cpus + "/cpu1/cpufreq/scaling_governor", "powersave\n");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    tweaks::applyTweak(*store, "power");
    QCOMPARE(readText(cpus + "/cpu0/cpufreq/scaling_governor"), QByteArray("performance"));
    QCOMPARE(readText(cpus + "/cpu1/cpufreq/scaling_governor"), QByteArray("powersave"));
    const QJsonArray governors = store->value("power").toObject().value("governors").toArray();
    QCOMPARE(governors, (QJsonArray{QJsonObject{{"cpu", "cpu0"}, {"governor", "schedutil"}}}));
    tweaks::revertTweak(*store, "power");
    QCOMPARE(readText(cpus + "/cpu0/cpufreq/scaling_governor"), QByteArray("schedutil"));
    QVERIFY(!store->contains("power"));
  }

  void ipv4PreferenceIsOneLineOfOurs() {
    const QString gai = m_root.filePath("etc/gai.conf");
    // Revert must remove only the line the tweak added and leave the user's lines byte for byte;
    // readText trims the trailing newline.
    writeText(gai, "# the user's own\nlabel ::1/128 0\n");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    tweaks::applyTweak(*store, "ipver");
    QVERIFY(readText(gai).contains("precedence ::ffff:0:0/96  100"));
    tweaks::revertTweak(*store, "ipver");
    QCOMPARE(readText(gai), QByteArray("# the user's own\nlabel ::1/128 0"));
    QVERIFY(!store->contains("ipver"));
  }

  // A record from the state file may only put back what its tweak writes.
  void recordsOnlyRestoreTheirOwnValues_data() {
    // Each row gives a tweak key, a record, and whether that record names only what this tweak
    // writes.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("allowed");
    const QString mmcss =
        R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile","name":"%1","type":"REG_DWORD","prev":%2}])";
    QTest::newRow("mmcss value") << "reg_mmcss" << mmcss.arg("SystemResponsiveness", "20") << true;
    QTest::newRow("another value in its key") << "reg_mmcss" << mmcss.arg("Other", "1") << false;
    QTest::newRow("the logon Run key")
        << "reg_game_mode"
        << R"([{"key":"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run","name":"x","type":"REG_SZ","prev":"C:\\x.exe"}])"
        << false;
    QTest::newRow("a game's priority")
        << "gameprio"
        << R"({"exes":[{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\cs2.exe\\PerfOptions","name":"CpuPriorityClass","type":"REG_DWORD","prev":null}]})"
        << true;
    // For the same executable, a Debugger value directly under its options key is refused, while
    // CpuPriorityClass under PerfOptions is accepted.
    QTest::newRow("a debugger for a game")
        << "gameprio"
        << R"({"exes":[{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\cs2.exe","name":"Debugger","type":"REG_SZ","prev":"C:\\x.exe"}]})"
        << false;
    QTest::newRow("its service") << "svc_superfetch"
                                 << R"({"svc":"SysMain","start":2,"running":true})" << true;
    QTest::newRow("another service") << "svc_superfetch"
                                     << R"({"svc":"RemoteRegistry","start":2,"running":true})" << false;
  }
  void recordsOnlyRestoreTheirOwnValues() {
    QFETCH(QString, key);
    QFETCH(QString, json);
    QFETCH(bool, allowed);
    // A malformed row would give Undefined; the check below catches it.
    const QJsonValue v = QJsonDocument::fromJson(("[" + json + "]").toUtf8()).array().at(0);
    QVERIFY(!v.isUndefined());
    try {
      // No revert can succeed here. A refused record throws with "ilegível" in its message, and an
      // allowed one passes the check and then fails at the registry, so the message shows which
      // path was taken.
      tweaks::revertRecord(key, v);
      QFAIL("a registry write succeeded here");
    } catch (const std::runtime_error& e) {
      // Refused before the registry, or let through to a registry this
      // system does not have.
      QCOMPARE(QString::fromUtf8(e.what()).contains(QStringLiteral("ilegível")), !allowed);
    }
  }

  void tweaksLinuxHasNotAreNotAvailable_data() {
    QTest::addColumn<QString>("key");
    for (const char* key :
         {"ntfs", "reg_game_mode", "svc_superfetch", "core_parking", "perfcounters", "gameprio"})
      QTest::newRow(key) << key;
  }
  void tweaksLinuxHasNotAreNotAvailable() {
    QFETCH(QString, key);
    QTemporaryDir dir;
    auto store = freshStore(dir);
    try {
      // An executable list is passed for the tweaks that take one; each must throw with "não
      // suportado" and save no record.
      tweaks::applyTweak(*store, key, {{"cs2.exe"}});
      QFAIL("applied on Linux");
    } catch (const std::runtime_error& e) {
      QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("não suportado")), e.what());
    }
    QVERIFY(!store->contains(key));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tweaks::applyInterfaceMetric(*store, "eth0", 0));
  }
};

QTEST_GUILESS_MAIN(TstTweakRunner)
#include "tst_tweakrunner.moc"
