// Data directory location and the per-installation device id.
#include "tidewell/core/datadir.h"
#include "tidewell/core/deviceid.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TstDataDir : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

private slots:
  void followsAppdataElseHome() {
    qputenv("APPDATA", m_tmp.path().toUtf8());
    QCOMPARE(tw::dataDir(), m_tmp.path() + "/Tidewell");
    qputenv("APPDATA", (m_tmp.path() + "/").toUtf8());
    QCOMPARE(tw::dataDir(), m_tmp.path() + "/Tidewell");
    qputenv("APPDATA", "");
    QCOMPARE(tw::dataDir(), QDir::homePath() + "/Tidewell");
    qunsetenv("APPDATA");
    QCOMPARE(tw::dataDir(), QDir::homePath() + "/Tidewell");
  }

  void deviceId_data() {
    QTest::addColumn<QByteArray>("stored"); // null: no file
    QTest::addColumn<QString>("expected");  // empty: a fresh UUID
    QTest::newRow("missing") << QByteArray() << QString();
    QTest::newRow("too short") << QByteArray("abc") << QString();
    QTest::newRow("blank") << QByteArray(" \n\t ") << QString();
    QTest::newRow("seven after trim") << QByteArray("  1234567 \n") << QString();
    QTest::newRow("eight after trim") << QByteArray("  12345678\r\n") << QString("12345678");
    QTest::newRow("any form kept") << QByteArray("not-a-uuid but long") << QString("not-a-uuid but long");
  }
  void deviceId() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.path() + "/device.id";
    if (!stored.isNull())
      writeFile(path, stored);

    const QString id = tw::deviceId(dir.path());
    if (!expected.isEmpty()) {
      QCOMPARE(id, expected);
      QCOMPARE(readAll(path).toUtf8(), stored); // used as is, never rewritten
      return;
    }
    static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
    QCOMPARE(readAll(path), id); // no braces, no newline
    QCOMPARE(tw::deviceId(dir.path()), id); // stable from now on
  }

  void deviceIdReturnedEvenWhenUnwritable() {
    QTemporaryDir dir;
    const QString blocker = dir.path() + "/file";
    writeFile(blocker, "x");
    const QString id = tw::deviceId(blocker); // a file, not a folder: nothing can be written
    QCOMPARE(id.size(), 36);
  }
};

QTEST_GUILESS_MAIN(TstDataDir)
#include "tst_datadir.moc"
