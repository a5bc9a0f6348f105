// Data directory location and the per-installation device id.
#include "tidewell/core/datadir.h"
#include "tidewell/core/deviceid.h"
#include "tidewell/core/jsonfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Tests for tw::dataDir, tw::migrateLegacyDataDir, tw::deviceId, tw::dataDirProblem and
// tw::fileErrorReason. The two slots that change APPDATA, XDG_DATA_HOME or HOME clear or restore
// those variables at their end, so later slots are not affected by them.
class TstDataDir : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  // Returns an empty string when the file cannot be opened, so a missing file and an empty file
  // compare the same; checks that must tell them apart use QFileInfo::exists instead.
  QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // QVERIFY in a void helper only returns from the helper on failure. The calling slot keeps
  // running, but QTest has already recorded the failure.
  void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

private slots:
  // APPDATA wins when it is non-empty, with or without a trailing slash; both give <tmp>/Tidewell.
  // An empty APPDATA counts as unset, so XDG_DATA_HOME is used and its trailing slash is dropped.
  // A relative XDG_DATA_HOME falls back to ~/.local/share.
  void followsAppdataElseXdg() {
    qputenv("APPDATA", m_tmp.path().toUtf8());
    QCOMPARE(tw::dataDir(), m_tmp.path() + "/Tidewell");
    qputenv("APPDATA", (m_tmp.path() + "/").toUtf8());
    QCOMPARE(tw::dataDir(), m_tmp.path() + "/Tidewell");
    // qputenv with an empty value leaves APPDATA defined but empty; the next comparison shows
    // dataDir treats that like an absent variable.
    qputenv("APPDATA", "");
    qputenv("XDG_DATA_HOME", (m_tmp.path() + "/xdg/").toUtf8());
    QCOMPARE(tw::dataDir(), m_tmp.path() + "/xdg/Tidewell");
    qputenv("XDG_DATA_HOME", "relative/path"); // not absolute: ignored
    // The fallback goes through QDir::homePath, which follows HOME, so this check uses the real
    // home of the process running the test.
    QCOMPARE(tw::dataDir(), QDir::homePath() + "/.local/share/Tidewell");
    qunsetenv("APPDATA");
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(tw::dataDir(), QDir::homePath() + "/.local/share/Tidewell");
  }

  // The folder of earlier versions moves once, whole; nothing is moved over
  // data already in the new place, nor when APPDATA decides.
  void migratesLegacyFolder_data() {
    // Rows name a situation built from tokens that the slot checks with contains and startsWith.
    // "old" creates the legacy folder, "emptynew" an empty target, "otherfs" puts the target on
    // another file system, "new" a target holding data, and "appdata" sets APPDATA. "link" makes
    // the legacy path a symbolic link.
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("moves");
    QTest::newRow("only the old folder") << "old" << true;
    QTest::newRow("new folder empty") << "old+emptynew" << true;
    // The move must succeed even when the target lies on a different device from the legacy
    // folder.
    QTest::newRow("other file system") << "old+otherfs" << true;
    QTest::newRow("both hold data") << "old+new" << false;
    QTest::newRow("APPDATA set") << "old+appdata" << false;
    // A legacy path that is a symbolic link is neither followed nor moved, and no target is
    // created.
    QTest::newRow("old is a link") << "link" << false;
    // An empty situation means no legacy folder at all, so migration reports nothing and creates
    // nothing.
    QTest::newRow("nothing old") << "" << false;
  }
  void migratesLegacyFolder() {
    QFETCH(QString, situation);
    QFETCH(bool, moves);
    // A fresh temporary directory becomes HOME, so the legacy folder <home>/Tidewell never touches
    // the user's own.
    QTemporaryDir home;
    // A second file system for the new place, when this machine has one.
    std::unique_ptr<QTemporaryDir> other;
    QString xdg = home.path() + "/.local/share";
    if (situation.contains("otherfs")) {
      // QTemporaryDir replaces XXXXXX with a unique name. When /dev/shm is absent or not writable,
      // isValid is false and the row is skipped rather than failed.
      other = std::make_unique<QTemporaryDir>("/dev/shm/tw-datadir-XXXXXX");
      if (!other->isValid())
        QSKIP("no /dev/shm for a second file system");
      xdg = other->path();
    }
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", xdg.toUtf8());
    // Cleared first so that only the "appdata" row sees APPDATA, whatever the outer environment
    // holds.
    qunsetenv("APPDATA");
    if (situation.contains("appdata"))
      qputenv("APPDATA", (home.path() + "/appdata").toUtf8());
    // The legacy location is <HOME>/Tidewell and the new one <XDG_DATA_HOME>/Tidewell. For
    // example, with home /tmp/h the target is /tmp/h/.local/share/Tidewell unless the row is
    // otherfs.
    const QString legacy = home.path() + "/Tidewell";
    const QString target = xdg + "/Tidewell";
    if (situation.startsWith("old")) {
      // mkpath creates the legacy folder and its gameart subfolder together. The hidden file and
      // the 5000-byte nested file check that the move carries dot-files and subfolders whole.
      QVERIFY(QDir().mkpath(legacy + "/gameart"));
      writeFile(legacy + "/config.json", "{\"region\":\"sa\"}");
      writeFile(legacy + "/.hidden", "h");
      writeFile(legacy + "/gameart/730.jpg", QByteArray(5000, 'j'));
    } else if (situation == "link") {
      QVERIFY(QDir().mkpath(home.path() + "/elsewhere"));
      writeFile(home.path() + "/elsewhere/config.json", "{}");
      // The linked folder holds a config.json, so a migration that followed the link would find
      // something to move.
      QVERIFY(QFile::link(home.path() + "/elsewhere", legacy));
    }
    if (situation.contains("emptynew"))
      QVERIFY(QDir().mkpath(target));
    if (situation == "old+new") {
      QVERIFY(QDir().mkpath(target));
      writeFile(target + "/config.json", "{\"region\":\"eu\"}");
    }

    // The returned text is the only report. The checks below expect "data " at its start after a
    // move, "left as it is" when both folders hold data, and an empty string when nothing
    // happened.
    const QString said = tw::migrateLegacyDataDir();
    // Restored before any check, so a failing QVERIFY below still leaves HOME and XDG_DATA_HOME as
    // they were.
    qputenv("HOME", oldHome);
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("APPDATA");
    if (moves) {
      QVERIFY2(said.startsWith("data "), qPrintable(said));
      QVERIFY(!QFileInfo::exists(legacy));
      QCOMPARE(readAll(target + "/config.json"), QString("{\"region\":\"sa\"}"));
      QCOMPARE(readAll(target + "/.hidden"), QString("h"));
      // A size of 5000 shows the binary file arrived complete rather than merely created.
      QCOMPARE(QFileInfo(target + "/gameart/730.jpg").size(), 5000);
    } else if (situation == "old+new") {
      QVERIFY(said.contains("left as it is"));
      QCOMPARE(readAll(target + "/config.json"), QString("{\"region\":\"eu\"}"));
      // Neither side is touched: the new config keeps "eu" and the old one keeps "sa".
      QCOMPARE(readAll(legacy + "/config.json"), QString("{\"region\":\"sa\"}"));
    } else {
      QCOMPARE(said, QString());
      // In the rows with no move, the target must not even be created.
      QVERIFY(!QFileInfo::exists(target));
    }
  }

  void deviceId_data() {
    QTest::addColumn<QByteArray>("stored"); // null: no file
    QTest::addColumn<QString>("expected");  // empty: a fresh UUID
    // The rows map out when an existing device.id is reused: after trimming surrounding whitespace
    // it needs 8 to 64 characters, with no inner blank, no markup characters and no control bytes;
    // anything else yields a new UUID. For example, "  1234567 \n" trims to 7 characters and is
    // replaced, while "  12345678\r\n" trims to 8 and is kept.
    QTest::newRow("missing") << QByteArray() << QString();
    QTest::newRow("too short") << QByteArray("abc") << QString();
    QTest::newRow("blank") << QByteArray(" \n\t ") << QString();
    QTest::newRow("seven after trim") << QByteArray("  1234567 \n") << QString();
    QTest::newRow("eight after trim") << QByteArray("  12345678\r\n") << QString("12345678");
    QTest::newRow("other token kept") << QByteArray("Not-A-Uuid-But-Long") << QString("Not-A-Uuid-But-Long");
    QTest::newRow("64 characters kept") << QByteArray(64, 'a') << QString(64, 'a');
    QTest::newRow("65 characters") << QByteArray(65, 'a') << QString();
    QTest::newRow("blank inside") << QByteArray("not-a-uuid but long") << QString();
    QTest::newRow("markup") << QByteArray("<script>alert(1)</script>") << QString();
    // The explicit length 9 is needed because the literal starts with a NUL byte; without it
    // QByteArray would stop at that zero and hold nothing.
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9) << QString();
  }
  void deviceId() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.path() + "/device.id";
    // A null QByteArray leaves no file at all, which differs from QByteArray(""), an empty but
    // existing file.
    if (!stored.isNull())
      writeFile(path, stored);

    const QString id = tw::deviceId(dir.path());
    if (!expected.isEmpty()) {
      QCOMPARE(id, expected);
      // Compared byte for byte with what was stored, including surrounding whitespace, so a kept
      // id is not trimmed on disk either.
      QCOMPARE(readAll(path).toUtf8(), stored); // used as is, never rewritten
      return;
    }
    // A lower-case, hyphenated version-4 UUID: the third group must start with 4.
    static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
    // A whole-file comparison, so braces or a trailing newline in the stored id would fail it.
    QCOMPARE(readAll(path), id);            // no braces, no newline
    // The second call must read back the file just written rather than generate a new id.
    QCOMPARE(tw::deviceId(dir.path()), id); // stable from now on
  }

  // Where nothing can be stored the id must still not change from one start
  // to the next (root ignores permissions: a file stands where the folder
  // should be).
  void deviceIdStableWhenUnwritable() {
    // deviceId has no place to store a file here, so the three calls below check that it still
    // returns the same id each time.
    QTemporaryDir dir;
    const QString blocker = dir.path() + "/file";
    writeFile(blocker, "x");
    const QString id = tw::deviceId(blocker);
    // The fallback id must pass tw::isDeviceIdToken, the same kind of token a stored file would
    // need to hold.
    QVERIFY2(tw::isDeviceIdToken(id), qPrintable(id));
    QCOMPARE(tw::deviceId(blocker), id);
    QCOMPARE(tw::deviceId(blocker), id);
    // deviceId must neither overwrite nor truncate the file standing where its folder should be.
    QCOMPARE(readAll(blocker), QString("x")); // left alone
  }

  // A huge device.id is neither used nor read whole: replaced, and kept
  // aside as device.id.bad.
  void hugeDeviceIdIsReplaced() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/device.id";
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // 50 chunks of 1 << 20 bytes make 52,428,800 bytes. Each write is checked, so a full disk
      // fails the test clearly instead of producing a smaller file.
      const QByteArray chunk(1 << 20, 'a');
      for (int i = 0; i < 50; ++i)
        QCOMPARE(f.write(chunk), qint64(chunk.size()));
    }
    const QString id = tw::deviceId(dir.path());
    // 36 characters is a hyphenated UUID, so the huge content was replaced rather than cut down to
    // a token.
    QCOMPARE(id.size(), 36);
    QCOMPARE(readAll(path), id);
    // qint64(50) << 20 is 52,428,800. The .bad file keeps the full original size, so the old
    // content was moved aside unchanged.
    QCOMPARE(QFileInfo(path + ".bad").size(), qint64(50) << 20);
    QCOMPARE(tw::deviceId(dir.path()), id);
  }

  void dataDirProblem_data() {
    QTest::addColumn<QString>("layout");  // what stands at <tmp>/Tidewell
    QTest::addColumn<QString>("problem"); // part of the text; empty: no problem
    // A missing folder or an existing one gives no problem. A file at the folder path, or at its
    // parent, yields a message naming the blocking path; the slot replaces %1 with the folder and
    // %2 with the parent file.
    QTest::newRow("missing: created") << "none"
                                      << "";
    QTest::newRow("folder") << "folder"
                            << "";
    QTest::newRow("a file in its place") << "file"
                                         << "existe um arquivo chamado %1 no lugar da pasta";
    QTest::newRow("a file above it") << "parent-file"
                                     << "existe um arquivo chamado %2 no lugar da pasta";
  }
  void dataDirProblem() {
    QFETCH(QString, layout);
    QFETCH(QString, problem);
    QTemporaryDir tmp;
    QString dir = tmp.path() + "/Tidewell";
    if (layout == "folder")
      QVERIFY(QDir().mkpath(dir));
    else if (layout == "file")
      writeFile(dir, "not a folder");
    else if (layout == "parent-file") {
      // A regular file named AppData makes the parent of dir a file. Creation fails one level up,
      // and the message must name <tmp>/AppData rather than dir.
      writeFile(tmp.path() + "/AppData", "not a folder");
      dir = tmp.path() + "/AppData/Tidewell";
    }
    const QString text = tw::dataDirProblem(dir);
    if (problem.isEmpty()) {
      QCOMPARE(text, QString());
      // On success the folder exists, created when missing, and holds no entries, hidden ones
      // included.
      QVERIFY(QFileInfo(dir).isDir());
      QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
      return;
    }
    // Every problem text starts with a fixed prefix, then the folder path and ": ", with the
    // reason after that.
    QVERIFY2(text.startsWith("Não foi possível gravar na pasta de dados " + dir + ": "), qPrintable(text));
    // The chained replace fills in the paths; for the parent-file row, %2 becomes <tmp>/AppData.
    problem.replace("%1", dir).replace("%2", tmp.path() + "/AppData");
    QVERIFY2(text.contains(problem), qPrintable(text));
  }

  void fileErrorReasons_data() {
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("reason");
    // The POSIX text "Permission denied" and the Windows text "Access is denied." map to the same
    // reason, and unrecognised text falls back to a generic one.
    QTest::newRow("permission") << "Permission denied"
                                << "permissão negada";
    QTest::newRow("windows access") << "Access is denied."
                                    << "permissão negada";
    QTest::newRow("disk full") << "No space left on device"
                               << "o disco está cheio";
    QTest::newRow("read-only") << "Read-only file system"
                               << "o disco é somente leitura";
    QTest::newRow("quota") << "Disk quota exceeded"
                           << "a cota de disco acabou";
    QTest::newRow("unknown") << "Something odd"
                             << "erro do sistema de arquivos";
  }
  void fileErrorReasons() {
    QFETCH(QString, system);
    QFETCH(QString, reason);
    // The match works on the system's error wording, so the reason depends on the exact text the
    // platform produces.
    QCOMPARE(tw::fileErrorReason(system), reason);
  }
};

QTEST_GUILESS_MAIN(TstDataDir)
#include "tst_datadir.moc"
