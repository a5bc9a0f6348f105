#pragma once
// Test support: the loopback port a server process says it listens on
// ("listening on 127.0.0.1:PORT" on its standard output), 0 when it did not
// say so within the time or stopped first. What it printed until then goes
// to `said` when given.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

namespace tw::test {

inline quint16 listeningPort(QProcess& process, int timeoutMs, QByteArray* said = nullptr) {
  static const QRegularExpression re("listening on 127\\.0\\.0\\.1:(\\d+)");
  QByteArray out;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs && process.state() == QProcess::Running) {
    process.waitForReadyRead(200);
    out += process.readAllStandardOutput();
    const auto m = re.match(QString::fromUtf8(out));
    if (!m.hasMatch())
      continue;
    if (said)
      *said = out;
    return m.captured(1).toUShort();
  }
  return 0;
}

} // namespace tw::test
