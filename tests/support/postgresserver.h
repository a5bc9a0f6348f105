#pragma once
// Test support: a real PostgreSQL server from the Debian packages, in a
// private data folder on a free loopback port, stopped (and its folder
// removed) when the object goes. The server refuses to run as root: as root
// the child processes (initdb, postgres) switch to the `postgres` system user,
// which owns the folder; as anyone else they run as that user. Local
// connections are trusted; the superuser is "postgres".
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::test {

class PostgresServer {
public:
  PostgresServer() { start_(); }
  ~PostgresServer() { stop(); }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Empty when the server runs; otherwise why it does not.
  QString failure() const { return m_failure; }
  bool running() const { return m_pid > 0; }
  quint16 port() const { return m_port; }
  QString dataDir() const { return m_tmp ? m_tmp->path() + "/data" : QString(); }

  // The address tidewell-api takes with --db.
  QString url(const QString& database) const {
    return QStringLiteral("postgresql://postgres@127.0.0.1:%1/%2").arg(m_port).arg(database);
  }

  // Creates the database unless it exists; false with a message in failure().
  bool createDatabase(const QString& name) {
    if (m_created.contains(name))
      return true;
    QProcess p;
    p.start(m_bin + "/psql", {"-h", "127.0.0.1", "-p", QString::number(m_port), "-U", "postgres", "-d",
                              "postgres", "-v", "ON_ERROR_STOP=1", "-q", "-c", "CREATE DATABASE " + name});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
      const QString out = QString::fromUtf8(p.readAllStandardError());
      if (!out.contains("already exists")) {
        m_failure = "CREATE DATABASE " + name + ": " + out;
        return false;
      }
    }
    m_created.insert(name);
    return true;
  }

  // Drops the database when it exists and creates it empty; false with a
  // message in failure().
  bool recreateDatabase(const QString& name) {
    if (sql("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").isNull()) {
      m_failure = "DROP DATABASE " + name + " failed";
      return false;
    }
    m_created.remove(name);
    return createDatabase(name);
  }

  // Runs SQL in a database with psql; its output (unaligned, tuples only),
  // or a null string when it failed.
  QString sql(const QString& database, const QString& statement) const {
    QProcess p;
    p.start(m_bin + "/psql", {"-h", "127.0.0.1", "-p", QString::number(m_port), "-U", "postgres", "-d",
                              database, "-v", "ON_ERROR_STOP=1", "-At", "-c", statement});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
      return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }

  // Fast shutdown; waits for the server to end.
  void stop() {
    if (m_pid <= 0)
      return;
    ::kill(m_pid, SIGINT);
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (t.elapsed() > 15000) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      QThread::msleep(20); // polling a child's end, not waiting for an event
    }
    m_pid = -1;
  }

  // Starts the server again on the same folder and port (a restart as a
  // database administrator makes one); false when it did not come up.
  bool restart() {
    stop();
    return launch_();
  }

private:
  // The newest PostgreSQL of the Debian packages.
  static QString binDir() {
    const QDir base("/usr/lib/postgresql");
    QStringList versions = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
    for (const QString& v : versions)
      if (QFile::exists(base.filePath(v + "/bin/postgres")) &&
          QFile::exists(base.filePath(v + "/bin/initdb")))
        return base.filePath(v + "/bin");
    return {};
  }

  // Runs a program as the server's user; the child's exit status, or -1.
  // The child dies with this process.
  pid_t spawn_(const QString& program, const QStringList& args, const QString& logFile) {
    QList<QByteArray> argv{program.toLocal8Bit()};
    for (const QString& a : args)
      argv << a.toLocal8Bit();
    std::vector<char*> ptrs;
    for (QByteArray& a : argv)
      ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    const QByteArray log = logFile.toLocal8Bit();
    const bool asRoot = ::geteuid() == 0;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
      return pid;
    // Child: only async-signal-safe calls from here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      ::dup2(devnull, 0);
    if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(126);
    ::execv(ptrs[0], ptrs.data());
    ::_exit(127);
  }

  void start_() {
    m_bin = binDir();
    if (m_bin.isEmpty()) {
      m_failure = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/postgres)";
      return;
    }
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        m_failure = "running as root and there is no postgres system user to run the server as";
        return;
      }
      m_uid = pw->pw_uid;
      m_gid = pw->pw_gid;
    } else {
      m_uid = ::geteuid();
      m_gid = ::getegid();
    }
    // The server's user must reach its folder: as root, /tmp rather than a
    // TMPDIR that may be private to root.
    const QString base = ::geteuid() == 0 && QFileInfo(QStringLiteral("/tmp")).isDir()
                             ? QStringLiteral("/tmp")
                             : QDir::tempPath();
    m_tmp = std::make_unique<QTemporaryDir>(base + "/tw-pg-XXXXXX");
    if (!m_tmp->isValid()) {
      m_failure = "no temporary folder";
      return;
    }
    if (::chown(QFile::encodeName(m_tmp->path()).constData(), m_uid, m_gid) != 0) {
      m_failure = "cannot give the temporary folder to the server's user";
      return;
    }
    const QString log = m_tmp->path() + "/initdb.log";
    const pid_t pid = spawn_(m_bin + "/initdb",
                             {"-D", dataDir(), "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C",
                              "--no-sync", "--no-instructions"},
                             log);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      QFile f(log);
      f.open(QIODevice::ReadOnly);
      m_failure = "initdb failed: " + QString::fromLocal8Bit(f.readAll().right(2000));
      return;
    }
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
      QTcpServer probe; // a free port, given back just before the server takes it
      if (!probe.listen(QHostAddress::LocalHost, 0))
        continue;
      m_port = probe.serverPort();
      probe.close();
      launch_();
    }
    if (running())
      m_failure.clear();
  }

  bool launch_() {
    const QString log = m_tmp->path() + "/server.log";
    QFile(log).remove();
    m_pid =
        spawn_(m_bin + "/postgres",
               {"-D", dataDir(), "-p", QString::number(m_port), "-c", "listen_addresses=127.0.0.1", "-c",
                "unix_socket_directories=" + m_tmp->path(), "-c", "fsync=off", "-c", "synchronous_commit=off",
                "-c", "full_page_writes=off", "-c", "max_connections=100", "-c", "shared_buffers=16MB"},
               log);
    if (m_pid < 0) {
      m_failure = "cannot start postgres";
      return false;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      QFile f(log);
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains("ready to accept connections"))
        return true;
      QThread::msleep(20); // polling the server's log for its ready line
    }
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    m_failure = "postgres did not start: " + QString::fromLocal8Bit(f.readAll().right(2000));
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    return false;
  }

  QString m_bin;
  QString m_failure = QStringLiteral("not started");
  std::unique_ptr<QTemporaryDir> m_tmp;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  quint16 m_port = 0;
  pid_t m_pid = -1;
  QSet<QString> m_created;
};

} // namespace tw::test
