#pragma once
// Test support: tidewell-api as a real process on loopback, with a
// certificate made for the test by the openssl tool. TIDEWELL_API_BIN is
// defined by the test's CMake target. With TW_TEST_API_DB=postgresql in the
// environment the servers keep their data in a PostgreSQL server this test
// program starts (one per program, on first use), one database per data
// folder; otherwise in a SQLite file in the data folder.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStringList>

#include "listeningport.h"
#include "postgresserver.h"

#include <csignal>
#include <utility>

namespace tw::test {

// A CA and a server certificate for `ip` in `dir` (ca.pem, server.pem,
// server.key); false when openssl failed.
inline bool makeServerCertificate(const QString& dir, const QString& ip = QStringLiteral("127.0.0.1")) {
  const QString ext = dir + "/san.ext";
  QFile f(ext);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  f.write(("subjectAltName=IP:" + ip + ",DNS:localhost\n").toUtf8());
  f.close();
  const QList<QStringList> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem",
       "-days", "2", "-subj", "/CN=Tidewell Test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
       "-subj", "/CN=" + ip},
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", ext},
  };
  for (const QStringList& args : steps) {
    QProcess p;
    p.start("openssl", args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
      return false;
  }
  return true;
}

// A directory of two relays (SP and MIA) and a server configuration with
// this minimum version, at `path`.
inline bool writeTwoRelayDirectory(const QString& path, const QString& minVersion) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  f.write(QStringLiteral(
              R"({"servers": [{"name": "SP", "region": "br", "host": "10.0.0.1", "port": 7000, "id": 3},
                             {"name": "MIA", "region": "us", "host": "10.0.0.2", "port": 7001, "id": 9}],
                 "config": {"announce": "Manutenção às 3h", "min_version": "%1"}})")
              .arg(minVersion)
              .toUtf8());
  return true;
}

// The SHA-256 of a PEM certificate's DER form: what a client pins.
inline QByteArray certificatePin(const QString& pemPath) {
  QFile f(pemPath);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  const auto certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
  return certs.isEmpty() ? QByteArray()
                         : QCryptographicHash::hash(certs.first().toDer(), QCryptographicHash::Sha256);
}

inline bool apiOnPostgres() {
  return qEnvironmentVariable("TW_TEST_API_DB") == QLatin1String("postgresql");
}

// The PostgreSQL server of this test program, started on first use.
inline PostgresServer& sharedPostgres() {
  static PostgresServer server;
  return server;
}

// The database of a data folder on the shared PostgreSQL server.
inline QString apiDatabaseName(const QString& dataDir) {
  const QByteArray path = QDir(dataDir).absolutePath().toUtf8();
  return "tw_" +
         QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha1).toHex().left(24));
}

// What the servers of a data folder take as --db; empty when PostgreSQL was
// asked for and could not be had (the reason is logged). As with the SQLite
// file, the database belongs to the folder: a new or emptied folder (no
// "api.pg" in it) gets an empty database.
inline QString apiDatabase(const QString& dataDir) {
  if (!apiOnPostgres())
    return dataDir + "/api.db";
  PostgresServer& pg = sharedPostgres();
  const QString name = apiDatabaseName(dataDir);
  QDir().mkpath(dataDir);
  QFile marker(dataDir + "/api.pg");
  if (!pg.running() || (!marker.exists() && !pg.recreateDatabase(name))) {
    qWarning("PostgreSQL for the API server: %s", qUtf8Printable(pg.failure()));
    return {};
  }
  if (marker.open(QIODevice::WriteOnly))
    marker.write(pg.url(name).toUtf8());
  return pg.url(name);
}

class ApiProcess {
public:
  // Serves on 127.0.0.1 with the certificate in `certDir`, its database and
  // mail folder in `dataDir`; extra arguments follow.
  ApiProcess(const QString& certDir, const QString& dataDir, QStringList extra = {}) {
    const QString db = apiDatabase(dataDir);
    if (db.isEmpty())
      return;
    QStringList args{"--listen",   "127.0.0.1:0",           "--cert",        certDir + "/server.pem",
                     "--key",      certDir + "/server.key", "--db",          db,
                     "--mail-dir", dataDir + "/mail",       "--log-requests"};
    args << extra;
    m_proc.start(QStringLiteral(TIDEWELL_API_BIN), args);
    if (!m_proc.waitForStarted(10000))
      return;
    QByteArray said;
    port = listeningPort(m_proc, 15000, &said);
    // With --metrics: the operators' port, printed first.
    static const QRegularExpression metricsLine("metrics on 127\\.0\\.0\\.1:(\\d+)");
    metricsPort = metricsLine.match(QString::fromUtf8(said)).captured(1).toUShort();
    m_proc.setReadChannel(QProcess::StandardError); // the log, from here on
  }
  ~ApiProcess() { stop(); }
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(port); }
  bool running() const { return m_proc.state() == QProcess::Running; }
  // SIGTERM and wait: the exit code after a normal exit, -1 otherwise.
  int stop() {
    if (!running())
      return -1;
    ::kill(pid_t(m_proc.processId()), SIGTERM);
    if (!m_proc.waitForFinished(10000)) {
      m_proc.kill();
      m_proc.waitForFinished();
      return -1;
    }
    return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
  }
  // What the server wrote to stderr since the last call (one line per
  // request and per closed connection).
  QString takeLog() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000 && m_proc.waitForReadyRead(100)) {
    }
    return std::exchange(m_log, QString()) + QString::fromUtf8(m_proc.readAllStandardError());
  }
  // Waits until the log not yet taken holds `text` `times` times.
  bool waitForLog(const QString& text, int times = 1, int timeoutMs = 15000) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      m_log += QString::fromUtf8(m_proc.readAllStandardError());
      if (m_log.count(text) >= times)
        return true;
      if (t.elapsed() > timeoutMs || !running())
        return false;
      m_proc.waitForReadyRead(50);
      QCoreApplication::processEvents(); // the clients under test run on this thread
    }
  }
  void signal(int sig) { ::kill(pid_t(m_proc.processId()), sig); }
  // Dies at once, as a crashed or cut-off server does.
  void crash() {
    m_proc.kill();
    m_proc.waitForFinished();
  }

  quint16 port = 0;
  quint16 metricsPort = 0;

private:
  QProcess m_proc;
  QString m_log;
};

// The mails the server wrote to `mailDir`, oldest first.
inline QStringList mails(const QString& mailDir) {
  QStringList out;
  const QDir dir(mailDir);
  for (const QString& name : dir.entryList({"*.txt"}, QDir::Files, QDir::Name)) {
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::ReadOnly))
      out << QString::fromUtf8(f.readAll());
  }
  return out;
}

// The six-digit code of a mail.
inline QString codeIn(const QString& mail) {
  static const QRegularExpression re(": (\\d{6})");
  return re.match(mail).captured(1);
}

} // namespace tw::test
