// Start-up decisions: Qt's own command-line options, low-end rule, boot
// marker, QML location, trust anchor, API base.
#include "tidewell/app/bootmarker.h"
#include "tidewell/app/options.h"
#include "tidewell/app/qmllocation.h"
#include "tidewell/app/rendering.h"
#include "tidewell/app/trustanchor.h"
#include "tidewell/core/apibase.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Written as 64-bit unsigned, so products such as 16 * GiB and 64 * GiB stay exact instead of
// overflowing int.
constexpr quint64 GiB = 1024ull * 1024 * 1024;

// Creates the parent folders first, so a test can name any nested path. Truncate makes the file
// hold exactly the given bytes. A failed open marks the running test failed but returns only from
// this helper.
void touch(const QString& path, const QByteArray& content = {}) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}
} // namespace

// Each slot calls one tw:: start-up function with inputs it controls; each _data slot feeds rows
// to the slot of the same name. Slots that change the environment or the current folder put it
// back before comparing.
class TstStartup : public QObject {
  Q_OBJECT

private slots:
  // What Qt would act on is gone before the application object reads argv;
  // everything else stays, in order. "warn" lists the log lines expected.
  void qtOptionsAreDropped_data() {
    // args is the whole argv, program name included, as main would get it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("kept");
    // Each entry is what follows "ignoring Qt option " in one expected warning: the option, then a
    // space and its value when it took one.
    QTest::addColumn<QStringList>("warn");
    QTest::newRow("ours only") << QStringList{"tidewell", "--demo", "--tray"}
                               << QStringList{"tidewell", "--demo", "--tray"} << QStringList{};
    // Each of these options swallows the next argument as its value; both go, and one warning
    // names the pair.
    QTest::newRow("a plug-in from the user's folder")
        << QStringList{"tidewell", "-platformpluginpath", "/home/u/qpa", "-platform", "twa", "--tray"}
        << QStringList{"tidewell", "--tray"}
        << QStringList{"-platformpluginpath /home/u/qpa", "-platform twa"};
    // The kept arguments between and after the dropped pairs keep their order, so removal closes
    // the gaps without reordering.
    QTest::newRow("each with its value")
        << QStringList{"tidewell",
                       "-platformtheme",
                       "a",
                       "--demo",
                       "-plugin",
                       "b",
                       "-qmljsdebugger",
                       "c",
                       "-style",
                       "d",
                       "-stylesheet",
                       "e",
                       "-session",
                       "f",
                       "-display",
                       "g",
                       "-dialogs",
                       "h",
                       "last"}
        << QStringList{"tidewell", "--demo", "last"}
        << QStringList{"-platformtheme a", "-plugin b",  "-qmljsdebugger c", "-style d",
                       "-stylesheet e",    "-session f", "-display g",       "-dialogs h"};
    // With = the value sits in the same argument, so only that argument goes, and the warning
    // quotes it unchanged.
    QTest::newRow("value after =") << QStringList{"tidewell", "-platform=twa", "-style=x",
                                                  "--qmljsdebugger=port:1", "--demo"}
                                   << QStringList{"tidewell", "--demo"}
                                   << QStringList{"-platform=twa", "-style=x", "--qmljsdebugger=port:1"};
    // The two-dash spelling is matched like the one-dash one.
    QTest::newRow("two dashes") << QStringList{"tidewell", "--platformpluginpath", "/p", "--plugin", "evdev"}
                                << QStringList{"tidewell"}
                                << QStringList{"--platformpluginpath /p", "--plugin evdev"};
    // Qt would take the next argument as the value, whatever it looks like.
    QTest::newRow("value that looks like an option")
        << QStringList{"tidewell", "-style", "--demo", "--tray"} << QStringList{"tidewell", "--tray"}
        << QStringList{"-style --demo"};
    // An option at the very end is dropped alone; its warning has no value part.
    QTest::newRow("no value left") << QStringList{"tidewell", "--tray", "-platform"}
                                   << QStringList{"tidewell", "--tray"} << QStringList{"-platform"};
    // Neither spelling takes a value: the second is dropped as an option of its own rather than
    // eaten as a value, and --demo survives.
    QTest::newRow("testability loads a library")
        << QStringList{"tidewell", "-testability", "--testability", "--demo"}
        << QStringList{"tidewell", "--demo"} << QStringList{"-testability", "--testability"};
    // Only exact names count: an extra letter, three dashes, a capital, no dash, bare dashes, or
    // option text after = inside another argument are all kept, with no warning.
    QTest::newRow("look-alikes are not Qt's")
        << QStringList{"tidewell", "-platforms", "---platform", "-Platform",
                       "platform", "-",          "--",          "x=-style"}
        << QStringList{"tidewell", "-platforms", "---platform", "-Platform",
                       "platform", "-",          "--",          "x=-style"}
        << QStringList{};
    // "--" does not end the filtering: it stays, and the options after it still go.
    QTest::newRow("after -- as well") << QStringList{"tidewell", "--", "-platform", "twa"}
                                      << QStringList{"tidewell", "--"} << QStringList{"-platform twa"};
    // Index 0 is skipped even when it looks like an option, so here it does not swallow "--demo".
    QTest::newRow("the program's name is never read")
        << QStringList{"-platform", "--demo"} << QStringList{"-platform", "--demo"} << QStringList{};
  }
  void qtOptionsAreDropped() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, warn);
    // Owns the bytes that argv points into; it must outlive the call, since dropQtOptions rewrites
    // the pointer array in place.
    QByteArrayList storage;
    for (const QString& a : args)
      storage << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : storage)
      argv.push_back(a.data());
    // A real argv ends with a null pointer; the check after the call expects it moved to the new
    // end.
    argv.push_back(nullptr);
    // Each listed warning must be emitted during the call, or the test fails.
    for (const QString& w : warn)
      QTest::ignoreMessage(QtWarningMsg, qPrintable("ignoring Qt option " + w));
    // Traced for the plug-in row: six arguments in, a count of 2 out, leaving "tidewell",
    // "--tray", then null.
    const int argc = tw::dropQtOptions(int(storage.size()), argv.data());
    QStringList got;
    for (int i = 0; i < argc; ++i)
      got << QString::fromLocal8Bit(argv[std::size_t(i)]);
    QCOMPARE(got, kept);
    QCOMPARE(argv[std::size_t(argc)], nullptr);
  }

  // The rows pin the rule: fewer than 4 CPUs or less than 4 GiB is low-end, exactly 4 and 4 GiB is
  // not, and a memory of 0 (unknown) counts as low-end.
  void lowEnd_data() {
    QTest::addColumn<unsigned>("cpus");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<bool>("lowEnd");
    QTest::newRow("3 cpus, 16 GiB") << 3u << 16 * GiB << true;
    // The double is truncated to a whole byte count just under 4 GiB.
    QTest::newRow("8 cpus, 3.9 GiB") << 8u << quint64(3.9 * GiB) << true;
    QTest::newRow("exactly 4 and 4 GiB") << 4u << 4 * GiB << false;
    QTest::newRow("4 GiB less one byte") << 4u << 4 * GiB - 1 << true;
    QTest::newRow("memory unknown") << 16u << quint64(0) << true;
    QTest::newRow("big machine") << 32u << 64 * GiB << false;
  }
  // Checks the pure decision, then the version with a side effect. The variable is cleared first,
  // so it shows applyLowEndRule sets "software" only when low-end and otherwise leaves it unset.
  void lowEnd() {
    QFETCH(unsigned, cpus);
    QFETCH(quint64, memory);
    QFETCH(bool, lowEnd);
    QCOMPARE(tw::isLowEnd(cpus, memory), lowEnd);

    qunsetenv("QT_QUICK_BACKEND");
    QCOMPARE(tw::applyLowEndRule(cpus, memory), lowEnd);
    QCOMPARE(qgetenv("QT_QUICK_BACKEND"), lowEnd ? QByteArray("software") : QByteArray());
  }

  // A backend chosen beforehand is not overwritten, yet the call still returns true. Unsetting
  // afterwards keeps "rhi" out of the slots that follow.
  void userBackendIsKeptButLiteModeStillReported() {
    qputenv("QT_QUICK_BACKEND", "rhi");
    QVERIFY(tw::applyLowEndRule(2, 2 * GiB));
    QCOMPARE(qgetenv("QT_QUICK_BACKEND"), QByteArray("rhi"));
    qunsetenv("QT_QUICK_BACKEND");
  }

  // A null array means no file is written; an empty but non-null one writes an empty file, which
  // reads as Stale, not None.
  void bootMarker_data() {
    QTest::addColumn<QByteArray>("content"); // null: no marker
    QTest::addColumn<int>("verdict");
    QTest::newRow("none") << QByteArray() << int(tw::BootMarkerVerdict::None);
    QTest::newRow("same version") << QByteArray("1.1.29") << int(tw::BootMarkerVerdict::DiedEarly);
    // Surrounding spaces and the CR LF are trimmed before the comparison.
    QTest::newRow("same version, whitespace")
        << QByteArray(" 1.1.29\r\n") << int(tw::BootMarkerVerdict::DiedEarly);
    QTest::newRow("other version") << QByteArray("1.1.28") << int(tw::BootMarkerVerdict::Stale);
    // Being a prefix is not enough; the whole trimmed content must equal the version.
    QTest::newRow("prefix only") << QByteArray("1.1.2") << int(tw::BootMarkerVerdict::Stale);
    QTest::newRow("empty") << QByteArray("") << int(tw::BootMarkerVerdict::Stale);
    QTest::newRow("garbage") << QByteArray("\xff\x00zz", 4) << int(tw::BootMarkerVerdict::Stale);
  }
  // Whatever the row started with, writeBootMarker replaces it with the bare version: no newline,
  // as the read-back shows.
  void bootMarker() {
    QFETCH(QByteArray, content);
    QFETCH(int, verdict);
    QTemporaryDir dir;
    const QString path = dir.path() + "/boot.marker";
    if (!content.isNull())
      touch(path, content);
    QCOMPARE(int(tw::readBootMarker(path, "1.1.29")), verdict);

    QVERIFY(tw::writeBootMarker(path, "1.1.29"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("1.1.29"));
  }

  // Embedded resources win outright. Otherwise each file the test adds outranks the last:
  // cwd/tidewell/ui_qml/qml, then tidewell/ui_qml/qml beside the exe folder's parent, then the exe
  // folder's own qml.
  void qmlLocation() {
    QTemporaryDir root;
    const QString exeDir = root.path() + "/app/bin";
    const QString cwd = root.path() + "/cwd";
    QDir().mkpath(exeDir);
    QDir().mkpath(cwd);

    QCOMPARE(tw::locateQml(true, exeDir, cwd), QString("qrc:/tw"));
    // With nothing found on disk the result is an empty string, not a guess.
    QCOMPARE(tw::locateQml(false, exeDir, cwd), QString());

    touch(cwd + "/tidewell/ui_qml/qml/Main.qml");
    QCOMPARE(tw::locateQml(false, exeDir, cwd), cwd + "/tidewell/ui_qml/qml");
    touch(root.path() + "/app/tidewell/ui_qml/qml/Main.qml");
    QCOMPARE(tw::locateQml(false, exeDir, cwd), root.path() + "/app/tidewell/ui_qml/qml");
    // Only a regular file named Main.qml makes a folder a candidate.
    QDir().mkpath(exeDir + "/qml/Main.qml"); // a folder named Main.qml does not count
    QCOMPARE(tw::locateQml(false, exeDir, cwd), root.path() + "/app/tidewell/ui_qml/qml");
    QDir(exeDir + "/qml").removeRecursively();
    touch(exeDir + "/qml/Main.qml");
    QCOMPARE(tw::locateQml(false, exeDir, cwd), exeDir + "/qml");
  }

  void apiBase() {
    QCOMPARE(tw::builtInApiBase(), QString("https://api.tidewell.app"));
    // Pins the length as well, so a trailing slash or other stray character would fail.
    QCOMPARE(tw::builtInApiBase().size(), 24);
    // TIDEWELL_API, when set, replaces the built-in base unchanged; unset, apiBase falls back to
    // it.
    qputenv("TIDEWELL_API", "http://127.0.0.1:8443");
    QCOMPARE(tw::apiBase(), QString("http://127.0.0.1:8443"));
    qunsetenv("TIDEWELL_API");
    QCOMPARE(tw::apiBase(), tw::builtInApiBase());
  }

  // Which ca.pem counts: the installation's, else the user's own; the
  // current folder never.
  void trustAnchorPlace_data() {
    // Paths under the temporary root; a trailing / makes the entry a folder rather than a file.
    QTest::addColumn<QStringList>("present"); // under the root: exe/bin, data, cwd
    QTest::addColumn<QString>("chosen");
    // When no file exists, the data folder's path is still returned: where the file would go, not
    // proof that it is there.
    QTest::newRow("none: the data folder's") << QStringList{} << "data/ca.pem";
    QTest::newRow("data folder") << QStringList{"data/ca.pem"} << "data/ca.pem";
    QTest::newRow("next to the program first")
        << QStringList{"app/bin/ca.pem", "app/share/tidewell/ca.pem", "data/ca.pem"} << "app/bin/ca.pem";
    QTest::newRow("share folder before the data folder")
        << QStringList{"app/share/tidewell/ca.pem", "data/ca.pem"} << "app/share/tidewell/ca.pem";
    QTest::newRow("the current folder is not a place")
        << QStringList{"cwd/tidewell/ca.pem", "cwd/ca.pem"} << "data/ca.pem";
    QTest::newRow("a folder named ca.pem is not a file")
        << QStringList{"app/bin/ca.pem/", "data/ca.pem"} << "data/ca.pem";
  }
  // The rows give the order: the exe folder, then share/tidewell beside its parent, then the data
  // folder. The current folder is restored before the comparison, so a failure cannot leave it
  // changed.
  void trustAnchorPlace() {
    QFETCH(QStringList, present);
    QFETCH(QString, chosen);
    QTemporaryDir root;
    for (const QString& file : present) {
      if (file.endsWith(u'/'))
        QDir().mkpath(root.path() + "/" + file);
      else
        touch(root.path() + "/" + file, "x");
    }
    QDir().mkpath(root.path() + "/cwd");
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root.path() + "/cwd"));
    const QString got = tw::trustAnchorPathFor(root.path() + "/app/bin", root.path() + "/data");
    QVERIFY(QDir::setCurrent(cwd));
    QCOMPARE(got, root.path() + "/" + chosen);
  }

  // The running program's places: its data folder follows APPDATA, and a
  // ca.pem in the current folder's tidewell/ (once a fallback) is ignored.
  void trustAnchorOfTheProgram() {
    // With no arguments the data folder comes from APPDATA plus /Tidewell. APPDATA and the current
    // folder are restored before comparing.
    QTemporaryDir root;
    touch(root.path() + "/tidewell/ca.pem", "x");
    const QByteArray appdata = qgetenv("APPDATA");
    qputenv("APPDATA", root.path().toUtf8() + "/appdata");
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root.path()));
    const QString got = tw::trustAnchorPath();
    QVERIFY(QDir::setCurrent(cwd));
    qputenv("APPDATA", appdata);
    QCOMPARE(got, root.path() + "/appdata/Tidewell/ca.pem");
  }

  // Runs last: it changes the process's default CA list.
  void trustAnchor() {
    // Real certificates are made with the openssl command, so without it the slot is skipped
    // rather than failed.
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty())
      QSKIP("openssl CLI missing");
    QTemporaryDir dir;
    const QString ca = dir.path() + "/ca.pem";
    QProcess p;
    // A self-signed P-256 authority, key unencrypted (-nodes), valid two days; its common name is
    // how it is found in the list later.
    p.start(openssl,
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir.path() + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Tidewell Test CA"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QFile pem(ca);
    QVERIFY(pem.open(QIODevice::ReadOnly));
    const QByteArray first = pem.readAll();
    p.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", dir.path() + "/other.key", "-out", dir.path() + "/other.pem", "-days", "2",
                      "-subj", "/CN=Tidewell Other CA"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QFile otherPem(dir.path() + "/other.pem");
    QVERIFY(otherPem.open(QIODevice::ReadOnly));
    // A second certificate after the first is ignored.
    touch(dir.path() + "/two.pem", first + otherPem.readAll());

    // Snapshot taken before the failing calls; a missing file and a PEM whose body will not decode
    // must both leave the defaults untouched.
    const auto before = QSslConfiguration::defaultConfiguration().caCertificates();
    QVERIFY(!tw::installTrustAnchor(dir.path() + "/missing.pem"));
    touch(dir.path() + "/junk.pem",
          "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    QVERIFY(!tw::installTrustAnchor(dir.path() + "/junk.pem"));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), before);

    // The set drops repeats. If the system list had 140 entries with 2 repeated, the set holds 138
    // and the expected size is 139.
    const auto systemList = QSslConfiguration::systemCaCertificates(); // a file may appear twice
    const QSet<QSslCertificate> system(systemList.begin(), systemList.end());
    QVERIFY(tw::installTrustAnchor(dir.path() + "/two.pem"));
    const auto names = [] {
      QStringList out;
      for (const QSslCertificate& c : QSslConfiguration::defaultConfiguration().caCertificates())
        out << c.subjectInfo(QSslCertificate::CommonName);
      return out;
    };
    // Only the first certificate in two.pem is added, and exactly once.
    QCOMPARE(names().count("Tidewell Test CA"), 1);
    QVERIFY(!names().contains("Tidewell Other CA"));
    // Added to the system's authorities, which all stay.
    auto cas = QSslConfiguration::defaultConfiguration().caCertificates();
    QCOMPARE(cas.size(), system.size() + 1);
    for (const QSslCertificate& c : system)
      QVERIFY2(cas.contains(c), qPrintable(c.subjectDisplayName()));
    // Installed again: not listed twice.
    QVERIFY(tw::installTrustAnchor(ca));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().size(), system.size() + 1);
  }
};

// Runs the tests under a core application with no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
