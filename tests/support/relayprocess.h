#pragma once
// Test support: tidewell-relay as a real process on loopback, and a UDP echo
// server standing in for a game server. TIDEWELL_RELAY_BIN is defined by the
// test's CMake target.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUdpSocket>

#include "listeningport.h"

#include "tidewell/engine/relay.h"

#include <csignal>

namespace tw::test {

inline const QString kRelaySecret = QStringLiteral("s3cret-relay");

class RelayProcess {
public:
  // Serves on 127.0.0.1 with kRelaySecret (unless a master key is given),
  // allowing loopback game servers; extra arguments are test knobs.
  explicit RelayProcess(QStringList extra = {}) {
    QStringList args{"--listen", "127.0.0.1:0", "--allow-private"};
    if (!extra.contains("--master-key"))
      args << "--secret" << kRelaySecret;
    args << extra;
    m_proc.start(QStringLiteral(TIDEWELL_RELAY_BIN), args);
    if (!m_proc.waitForStarted(10000))
      return;
    port = listeningPort(m_proc, 10000);
  }
  ~RelayProcess() {
    resume();
    m_proc.kill();
    m_proc.waitForFinished();
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool running() const { return m_proc.state() == QProcess::Running; }
  // Stops the relay with SIGTERM and waits for it: its exit code after a
  // normal exit, -1 when it crashed or did not stop in time. (A build with
  // the leak checker turns lost memory into a non-zero exit code.)
  int terminate(int timeoutMs = 10000) {
    if (!running())
      return -1;
    resume();
    m_proc.terminate();
    if (!m_proc.waitForFinished(timeoutMs))
      return -1;
    return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
  }
  qint64 pid() const { return m_proc.processId(); }
  Relay relay() const { return Relay{QStringLiteral("127.0.0.1"), port}; }
  // Freezes the process: the relay falls silent without closing anything.
  // Returns once every thread of it has stopped (a signal is delivered to
  // each thread on its own way back from the kernel).
  void pause() {
    const qint64 pid = m_proc.processId();
    ::kill(pid_t(pid), SIGSTOP);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2000 && !allStopped(pid))
      QThread::msleep(1);
  }
  void resume() {
    if (running())
      ::kill(pid_t(m_proc.processId()), SIGCONT);
  }

  quint16 port = 0;

private:
  static bool allStopped(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
      QFile stat(tasks.filePath(id + QStringLiteral("/stat")));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray line = stat.readAll();
      const qsizetype close = line.lastIndexOf(')'); // the state follows the name
      if (close < 0 || close + 2 >= line.size() || (line[close + 2] != 'T' && line[close + 2] != 't'))
        return false;
    }
    return !ids.isEmpty();
  }

  QProcess m_proc;
};

// A game server: echoes every datagram (unless silent) and counts them.
class UdpEcho : public QObject {
public:
  UdpEcho() {
    m_sock.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&m_sock, &QUdpSocket::readyRead, this, [this] {
      while (m_sock.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_sock.receiveDatagram();
        ++received;
        senders << quint16(d.senderPort());
        if (!silent)
          m_sock.writeDatagram(d.makeReply(d.data()));
      }
    });
  }
  quint16 port() const { return m_sock.localPort(); }
  int received = 0;
  QList<quint16> senders; // the source port of each datagram
  bool silent = false;    // counts but answers nothing

private:
  QUdpSocket m_sock;
};

} // namespace tw::test
