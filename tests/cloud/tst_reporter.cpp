// The error reporter against the reference API server: what it sends lands
// in the server's database, within the limits, only while allowed; a crash
// marker becomes one report.
#include "tests/support/apidatabase.h"
#include "tidewell/cloud/reporter.h"
#include "tidewell/core/log.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using tw::test::ApiProcess;

namespace {

// One stored report, its fields in the SELECT's column order, each read back as a string.
struct Row {
  QString level, message, context, device;
};

} // namespace

// Each test builds a fresh Reporter through reporter(), which gives it a new device name.
// Filtering by that name lets stored() see only that test's rows, even though all tests share one
// server and one database.
class TestReporter : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  // Started once in initTestCase and stopped in cleanupTestCase; every test sends to this same
  // server and reads its database.
  std::unique_ptr<ApiProcess> m_api;
  // The time every reporter reads through setClock. A test moves it forward to open a new rate
  // window without waiting.
  qint64 m_now = 0;
  // Counts reporter() calls. Only the newest reporter's name can be read back through device().
  int m_device = 0;

  // The clock lambda reads m_now at each call rather than copying it, so a later change to m_now
  // reaches reporters already made. Example: the third call names its reporter "device-3".
  std::unique_ptr<tw::Reporter> reporter() {
    auto r = std::make_unique<tw::Reporter>(m_api->base(), QStringLiteral("1.1.29"),
                                            QStringLiteral("device-%1").arg(++m_device));
    r->setPins({tw::test::certificatePin(m_tmp.path() + "/server.pem")});
    r->setClock([this] { return m_now; });
    return r;
  }
  // Valid only after reporter(). It names the last reporter made, so a test with two reporters
  // rebuilds the earlier name from m_device - 1.
  QString device() const { return QStringLiteral("device-%1").arg(m_device); }

  // What the server stored for this installation, oldest first.
  QList<Row> stored(const QString& device) {
    QList<Row> rows;
    // The connection named "reports" that initTestCase opened on the server's data folder.
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("reports"));
    QSqlQuery q(db);
    q.prepare("SELECT level, message, context, device FROM reports WHERE device = ? ORDER BY id");
    q.addBindValue(device);
    // A failed query gives an empty list, which the tests read as nothing stored. value(0) on that
    // list gives an empty Row.
    if (q.exec())
      while (q.next())
        rows << Row{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                    q.value(3).toString()};
    return rows;
  }

private slots:
  // The certificate is made in the temporary folder before the server is started on that folder.
  // The database is opened only once the server is up.
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    QDir().mkpath(m_tmp.path() + "/data");
    m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data");
    // A port of 0 means the server did not come up.
    QVERIFY(m_api->port != 0);
    QVERIFY(tw::test::openApiDatabase(m_tmp.path() + "/data", QStringLiteral("reports")).isOpen());
  }
  // The named connection is closed and removed before the server stops; the server must exit with
  // 0.
  void cleanupTestCase() {
    QSqlDatabase::database(QStringLiteral("reports")).close();
    QSqlDatabase::removeDatabase(QStringLiteral("reports"));
    QCOMPARE(m_api->stop(), 0);
  }

  // Trace: "same" is sent once and its repeat is dropped, giving 1. The loop adds 19 more, for 20.
  // "the twenty-first" is then over the limit.
  void twentyPerWindowAndNoRepeats() {
    auto r = reporter();
    QSignalSpy delivered(r.get(), &tw::Reporter::delivered);
    r->report("warning", "same");
    r->report("warning", "same"); // the same text twice in a row: once
    for (int i = 1; i < 20; ++i)
      r->report("warning", QStringLiteral("warning %1").arg(i));
    r->report("warning", "the twenty-first");
    QCOMPARE(r->sentInWindow(), 20);
    // The first argument of delivered is the HTTP status, so every one of the 20 must be 200.
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 20, 20000);
    for (const QList<QVariant>& d : delivered)
      QCOMPARE(d.value(0).toInt(), 200);
    QList<Row> rows = stored(device());
    QCOMPARE(rows.size(), 20);
    QStringList messages; // the requests may arrive in any order
    for (const Row& row : rows)
      messages << row.message;
    QCOMPARE(messages.count("same"), 1);
    QVERIFY(messages.contains("warning 19"));
    QVERIFY(!messages.contains("the twenty-first"));

    // A new window ten minutes on.
    m_now += tw::Reporter::kWindowMs + 1;
    r->report("error", "the next window");
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 21, 20000);
    rows = stored(device());
    QCOMPARE(rows.size(), 21);
    // This report is sent only after the first 20 were delivered, so it has the highest id and
    // sorts last.
    QCOMPARE(rows.last().level, QStringLiteral("error"));
    QCOMPARE(rows.last().message, QStringLiteral("the next window"));
  }

  void sizesAreCut() {
    auto r = reporter();
    QSignalSpy delivered(r.get(), &tw::Reporter::delivered);
    QString context;
    for (int i = 0; i < 500; ++i)
      context += QStringLiteral("line %1\n").arg(i, 3, 10, QChar('0')); // 9 characters each: 4500
    r->report("error", QString(2500, u'm'), context);
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, 20000);
    const Row row = stored(device()).value(0);
    QCOMPARE(row.message.size(), tw::Reporter::kMaxMessage);
    // right() keeps the tail of the context, so the cut drops the oldest lines.
    QCOMPARE(row.context, context.right(tw::Reporter::kMaxContext)); // the newest lines
    QVERIFY(row.context.endsWith("line 499\n"));
  }

  // Every log line is context (cut to 400); warnings and errors are sent
  // whole, from whichever thread logged them.
  void theLogIsTapped() {
    auto r = reporter(); // the log's sink from here on
    QVERIFY(tw::log::install(m_tmp.path() + "/log"));
    QSignalSpy delivered(r.get(), &tw::Reporter::delivered);
    qInfo("an info line");
    // 500 characters long, so the context copy is cut while the message is not.
    const QString longLine = QStringLiteral("w") + QString(499, u'x');
    // The lambda captures longLine by reference, so the thread is waited on before the string goes
    // out of scope.
    QThread* worker = QThread::create([&] { qWarning("%s", qPrintable(longLine)); });
    worker->start();
    worker->wait();
    delete worker;
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, 20000);
    const Row row = stored(device()).value(0);
    QCOMPARE(row.level, QStringLiteral("warning"));
    QCOMPARE(row.message, longLine);
    // The warning's own line is already in the context, cut to kLineChars and without a trailing
    // newline.
    QCOMPARE(row.context, QStringLiteral("an info line\n") + longLine.left(tw::Reporter::kLineChars));
    // The info line and the warning line.
    QCOMPARE(r->recentLines().size(), 2);
    for (int i = 0; i < 40; ++i)
      r->logged(QtInfoMsg, QStringLiteral("info %1").arg(i));
    // QTRY is used because logged() lines may be stored later. Forty more lines fill the buffer to
    // its cap, with the newest last.
    QTRY_COMPARE(r->recentLines().size(), tw::Reporter::kRecentLines);
    QCOMPARE(r->recentLines().last(), QStringLiteral("info 39"));
    // Uninstalled so the log stops feeding this reporter before the next test.
    tw::log::uninstall();
  }

  void nothingLeavesWhenDisabled() {
    auto r = reporter();
    r->setEnabled(false);
    r->report("error", "private");
    QCOMPARE(r->sentInWindow(), 0);
    // The next report of another installation arrives; this one never did.
    auto other = reporter();
    QSignalSpy delivered(other.get(), &tw::Reporter::delivered);
    // A delivered report from the other reporter shows the server was reached while the disabled
    // one sent nothing.
    other->report("error", "allowed");
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, 20000);
    QCOMPARE(stored(QStringLiteral("device-%1").arg(m_device - 1)).size(), 0);
  }

  void aCrashIsReportedOnce() {
    const QString data = m_tmp.path() + "/appdata";
    QDir().mkpath(data);
    // The marker is written before the reporter exists, as a previous run would have left it.
    const QString marker = "exception 0xc0000005 at 0x7ff6a1b21234 in tidewell.exe+0x1234\n"
                           "stack: tidewell.exe+0x1234 <- tidewell.exe+0x5678 <- 0xdeadbeef";
    QFile f(data + "/crash.marker");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(marker.toUtf8());
    f.close();

    auto r = reporter();
    // This line should reach the crash report's "last log lines".
    r->logged(QtInfoMsg, "tidewell native 1.1.29 starting (demo=0)");
    QTRY_COMPARE(r->recentLines().size(), 1);
    QSignalSpy delivered(r.get(), &tw::Reporter::delivered);
    // The first check deletes the marker, so the second finds nothing and exactly one report is
    // delivered.
    r->checkPreviousCrash(data);
    QVERIFY(!QFile::exists(data + "/crash.marker"));
    r->checkPreviousCrash(data); // nothing left to report
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, 20000);
    const QList<Row> rows = stored(device());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].level, QStringLiteral("crash"));
    // The message is a fixed prefix followed by only the first 200 characters of the marker.
    QCOMPARE(rows[0].message, "app terminated abnormally — " + marker.left(200));
    // The context holds a header, then the whole marker, then the recent log lines.
    QVERIFY(rows[0].context.startsWith("previous session crashed:\n" + marker + "\n\nlast log lines:\n"));
    QVERIFY(rows[0].context.contains("tidewell native 1.1.29 starting"));
  }

  void theServerRefusesWhatIsNotAReport() {
    // The server keeps its own limits, whatever a client sends.
    auto r = reporter();
    QSignalSpy delivered(r.get(), &tw::Reporter::delivered);
    // The client still sends this; the server answers 422 and stores nothing.
    r->report("debug", "not a level");
    QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, 20000);
    QCOMPARE(delivered.value(0).value(0).toInt(), 422);
    QCOMPARE(stored(device()).size(), 0);
  }
};

QTEST_MAIN(TestReporter)
#include "tst_reporter.moc"
