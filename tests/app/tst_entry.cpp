// The real executable, started as a user would: options (Qt's own ones
// ignored), start-up log, data directory, and the crash-at-start marker
// across two runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TstEntry : public QObject {
  Q_OBJECT
  QTemporaryDir m_home;

  static QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // withDisplay false: as on a machine without any (no platform chosen, no
  // X or Wayland display).
  void start(QProcess& p, const QString& appdata, const QStringList& args, bool withDisplay = true) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    env.insert("HOME", m_home.path());
    if (withDisplay) {
      env.insert("QT_QPA_PLATFORM", "offscreen");
    } else {
      env.remove("QT_QPA_PLATFORM");
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
    }
    env.remove("QT_QUICK_BACKEND");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(TIDEWELL_BIN, args);
    QVERIFY(p.waitForStarted());
  }

  // Waits until the app's log shows it reached its event loop.
  void waitRunning(QProcess& p, const QString& log) {
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(log).contains("ui: entering event loop") || p.state() == QProcess::NotRunning, 60000);
    QVERIFY2(p.state() == QProcess::Running, p.readAll().constData());
  }

  void stop(QProcess& p) {
    p.kill(); // as a crash would: no clean-up runs
    p.waitForFinished();
  }

private slots:
  void helpListsTheOptions_data() {
    QTest::addColumn<bool>("withDisplay");
    QTest::newRow("display") << true;
    QTest::newRow("no display") << false;
  }
  void helpListsTheOptions() {
    QFETCH(bool, withDisplay);
    QTemporaryDir appdata;
    QProcess p;
    start(p, appdata.path(), {"--help"}, withDisplay);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAll());
    QVERIFY2(out.contains(QRegularExpression("--demo\\s+modo demo com relays locais")), qPrintable(out));
    QVERIFY2(out.contains(QRegularExpression("--tray\\s+inicia minimizado na bandeja \\(autostart\\)")),
             qPrintable(out));
    QVERIFY(out.contains("--help"));
    // Options are read before anything is written to the data directory.
    QVERIFY(!QDir(appdata.path() + "/Tidewell").exists());
  }

  void withoutADisplayItSaysSo() {
    QTemporaryDir appdata;
    QProcess p;
    start(p, appdata.path(), {}, false);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit); // not an abort
    QCOMPARE(p.exitCode(), 2);
    const QString out = QString::fromUtf8(p.readAll());
    QVERIFY2(out.contains("Nenhuma tela disponível") && out.contains("QT_QPA_PLATFORM=offscreen"),
             qPrintable(out));
  }

  void startsAndSwitchesToSoftwareAfterAnEarlyDeath() {
    QTemporaryDir appdata;
    const QString dir = appdata.path() + "/Tidewell";
    const QString log = dir + "/app.log";

    QProcess first;
    start(first, appdata.path(), {"--demo"});
    waitRunning(first, log);
    const QString text = QString::fromUtf8(readFile(log));
    QVERIFY2(QRegularExpression(
                 "^INF \\d\\d:\\d\\d:\\d\\d\\.\\d{3} tidewell native 1\\.1\\.29 starting \\(demo=1\\)\n")
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(text.contains("ui: qml loaded from embedded resources"));
    QVERIFY(!text.contains("boot marker"));
    QCOMPARE(readFile(dir + "/boot.marker"), QByteArray("1.1.29"));
    const QByteArray id = readFile(dir + "/device.id");
    QCOMPARE(id.size(), 36);
    stop(first);

    // It died within 15 s: the marker is still there.
    QCOMPARE(readFile(dir + "/boot.marker"), QByteArray("1.1.29"));
    QFile::resize(log, 0);
    QProcess second;
    start(second, appdata.path(), {});
    waitRunning(second, log);
    const QString again = QString::fromUtf8(readFile(log));
    QVERIFY(again.contains("starting (demo=0)"));
    QVERIFY2(again.contains("ui: this build died early last boot — software rendering"), qPrintable(again));
    QCOMPARE(readFile(dir + "/device.id"), id);
    stop(second);
  }

  void markerOfAnotherBuildIsIgnored() {
    QTemporaryDir appdata;
    const QString dir = appdata.path() + "/Tidewell";
    QDir().mkpath(dir);
    QFile marker(dir + "/boot.marker");
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("1.0.3\n");
    marker.close();

    QProcess p;
    start(p, appdata.path(), {"--tray"});
    waitRunning(p, dir + "/app.log");
    const QString text = QString::fromUtf8(readFile(dir + "/app.log"));
    QVERIFY(text.contains("ui: stale boot marker from another build — ignoring"));
    QVERIFY(!text.contains("died early"));
    QCOMPARE(readFile(dir + "/boot.marker"), QByteArray("1.1.29"));
    stop(p);
  }

  // Qt never sees its own plug-in options: a platform that does not exist,
  // looked for in a folder of the user's, would abort the start.
  void qtPluginOptionsAreIgnored() {
    QTemporaryDir appdata, plugins;
    const QString dir = appdata.path() + "/Tidewell";
    QProcess p;
    // Said before the log file opens: on the standard error.
    p.setStandardOutputFile(appdata.path() + "/out.txt");
    start(p, appdata.path(),
          {"--tray", "-platformpluginpath", plugins.path(), "-platform", "tw-none", "--style=Fusion"});
    waitRunning(p, dir + "/app.log");
    stop(p);
    const QString out = QString::fromUtf8(readFile(appdata.path() + "/out.txt"));
    QVERIFY2(out.contains("app: ignoring Qt option -platformpluginpath " + plugins.path()) &&
                 out.contains("app: ignoring Qt option -platform tw-none") &&
                 out.contains("app: ignoring Qt option --style=Fusion"),
             qPrintable(out));
  }

  // A polite end (SIGTERM) is a normal quit: exit code 0 and the boot
  // marker removed, so the next start renders as usual.
  void terminationRequestQuitsNormally() {
    QTemporaryDir appdata;
    const QString dir = appdata.path() + "/Tidewell";
    QProcess p;
    start(p, appdata.path(), {"--demo"});
    waitRunning(p, dir + "/app.log");
    QVERIFY(QFile::exists(dir + "/boot.marker"));
    p.terminate();
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(!QFile::exists(dir + "/boot.marker"));
    QVERIFY(readFile(dir + "/app.log").contains("ui: termination requested"));
  }

  // One copy per data folder (per user): a second start hands over to the
  // first, which shows its window, and exits before it logs or reads the
  // stored login; a killed copy's lock does not hold the next start.
  void aSecondStartGoesToTheFirst() {
    QTemporaryDir appdata, other;
    const QString dir = appdata.path() + "/Tidewell";
    const QString log = dir + "/app.log";
    QProcess first;
    start(first, appdata.path(), {"--demo"});
    waitRunning(first, log);

    QProcess second;
    start(second, appdata.path(), {"--demo"});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAll().contains("tidewell: já está aberto"));
    QTRY_VERIFY(readFile(log).contains("ui: window shown for another start"));
    QCOMPARE(readFile(log).count("tidewell native"), 1); // the second never wrote to it
    QCOMPARE(first.state(), QProcess::Running);

    QProcess elsewhere; // another user's folder: a copy of its own
    start(elsewhere, other.path(), {"--demo"});
    waitRunning(elsewhere, other.path() + "/Tidewell/app.log");
    stop(elsewhere);

    stop(first);
    QFile::resize(log, 0);
    QProcess again;
    start(again, appdata.path(), {"--demo"});
    waitRunning(again, log);
    stop(again);
  }

  void binaryHoldsTheApiHostOnlyScrambled() {
    const QByteArray bin = readFile(TIDEWELL_BIN);
    QVERIFY(bin.size() > 10000);
    QVERIFY(!bin.contains("api.tidewell.app"));
  }
};

QTEST_GUILESS_MAIN(TstEntry)
#include "tst_entry.moc"
