/*
 * Sends every Qt message to app.log, to an optional sink and to stderr. install() opens the file
 * and stores it in the shared state under the mutex before handler() becomes Qt's message handler,
 * and uninstall() removes the handler before closing the file. handler() writes each line under
 * the mutex, rotates the file past kRotateBytes, then calls the sink outside the lock.
 */
#include "log.h"

#include "logareas.h"
#include "logsink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>
#include <memory>

namespace tw::log {
namespace {

struct LogState {
  QMutex mutex;
  QFile* file = nullptr; // set only while open
};

// Deliberately never destroyed: threads and static destructors may still log
// while the process is going down.
LogState& state() {
  static auto* s = new LogState;
  return *s;
}

// Loaded by handler() without the mutex: release and acquire make a sink set on one thread visible
// to the logging thread.
std::atomic<LogSink*> g_sink{nullptr};

const char* levelName(QtMsgType type) {
  switch (static_cast<int>(type)) {
  case QtDebugMsg: return "DBG";
  case QtWarningMsg: return "WRN";
  case QtCriticalMsg: return "ERR";
  case QtFatalMsg: return "FAT";
  case QtInfoMsg: return "INF";
  default: return static_cast<int>(type) < 0 ? "DBG" : "INF";
  }
}

// Moves path to path.1, replacing an older one.
void rotate(const QString& path) {
  const QString old = path + QStringLiteral(".1");
  // rename does not replace a file, so app.log.1 goes first; if the rename fails, app.log itself
  // is reopened.
  QFile::remove(old);
  QFile::rename(path, old);
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& raw) {
  const QString message = qFormatLogMessage(type, context, raw); // "<area>: " first
  {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.file && s.file->isOpen()) {
      s.file->write(formatLine(type, QTime::currentTime(), message));
      s.file->flush();
      // A session of several days must not grow the log without bound.
      if (s.file->size() > kRotateBytes) {
        const QString path = s.file->fileName();
        s.file->close();
        rotate(path);
        // The same QFile is reopened, so s.file stays valid. If opening fails, isOpen() is false
        // and lines go only to the sink and stderr.
        s.file->setFileName(path);
        if (!s.file->open(QIODevice::WriteOnly | QIODevice::Append))
          std::fputs("log: could not open a new app.log after rotating it\n", stderr);
      }
    }
  }
  if (LogSink* sink = g_sink.load(std::memory_order_acquire))
    sink->logged(type, message);
  const QByteArray local = message.toLocal8Bit();
  std::fwrite(local.constData(), 1, static_cast<size_t>(local.size()), stderr);
  std::fputc('\n', stderr);
}

void rotateIfLarge(const QString& path) {
  QFileInfo info(path);
  if (info.exists() && info.size() > kRotateBytes)
    rotate(path);
}

} // namespace

QByteArray formatLine(QtMsgType type, const QTime& time, const QString& message) {
  QByteArray line;
  line.reserve(message.size() + 20);
  line += levelName(type);
  line += ' ';
  line += time.toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
  line += ' ';
  line += message.toUtf8();
  line += '\n';
  return line;
}

bool install(const QString& dir) {
  QDir().mkpath(dir);
  const QString path = dir + QStringLiteral("/app.log");
  rotateIfLarge(path);
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
    return false;
  {
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    // A file from an earlier install() is replaced under the lock.
    delete s.file;
    s.file = file.release();
  }
  useAreaPrefix();
  qInstallMessageHandler(handler);
  return true;
}

void uninstall() {
  qInstallMessageHandler(nullptr);
  LogState& s = state();
  QMutexLocker lock(&s.mutex);
  delete s.file;
  s.file = nullptr;
}

void setSink(LogSink* sink) {
  g_sink.store(sink, std::memory_order_release);
}

} // namespace tw::log
