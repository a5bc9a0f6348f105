#pragma once
#include <QByteArray>
#include <QString>
#include <QTime>
#include <QtGlobal>

namespace tw {
class LogSink;

namespace log {

// app.log larger than this is moved to app.log.1, at start and as soon as a
// line takes it past the size while running.
inline constexpr qint64 kRotateBytes = 10 * 1024 * 1024;

// "INF 14:03:07.250 message\n"
QByteArray formatLine(QtMsgType type, const QTime& time, const QString& message);

// Opens <dir>/app.log for appending (rotating it first when too large) and,
// only if that succeeded, installs the process-wide message handler.
bool install(const QString& dir);

// Restores Qt's default handler and closes the log file.
void uninstall();

// The sink that also gets every message (the error reporter); may be null.
void setSink(LogSink* sink);

} // namespace log
} // namespace tw
