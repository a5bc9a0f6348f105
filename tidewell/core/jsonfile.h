#pragma once
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace tw {

// Upper bound of the state files this program writes itself: a real
// config.json or sessions.json is a few kilobytes. Anything larger is not
// ours and is not read into memory.
inline constexpr qint64 kMaxStateFileBytes = 4 * 1024 * 1024;

enum class FileReadStatus { Ok, Missing, TooLarge };

// Reads a whole regular file of at most maxBytes into `out`. A missing file,
// a folder or a special file (FIFO, device) reads as Missing; a larger file
// is not read at all.
FileReadStatus readBoundedFile(const QString& path, qint64 maxBytes, QByteArray& out);

enum class JsonReadStatus { Ok, Missing, Malformed, TooLarge };

struct JsonRead {
  QJsonObject object; // empty unless status is Ok
  JsonReadStatus status = JsonReadStatus::Missing;
};

// Reads a state file whose top level is a JSON object. A file that exists but
// cannot be used (not a JSON object, or larger than maxBytes) is kept as
// "<path>.bad" first, so the next save, which rewrites the file from
// defaults, does not destroy what was there.
JsonRead readJsonObject(const QString& path, qint64 maxBytes = kMaxStateFileBytes);

// Keeps an unusable state file as "<path>.bad" (replacing an older one): a
// copy when `move` is false, else the file itself is moved (a too-large file
// is not worth copying). False, with a log line, when nothing could be kept.
bool keepUnusableFile(const QString& path, bool move);

// Writes the document atomically (temporary file, then rename): a crash or a
// full disk leaves either the old file or the new one, never a torn one. On
// failure `reason` (when given) receives the cause in Portuguese.
bool writeJsonFile(const QString& path, const QJsonDocument& doc,
                   QJsonDocument::JsonFormat format = QJsonDocument::Indented, QString* reason = nullptr);

// The cause of a failed file operation in Portuguese, from the system's
// error text (as Qt reports it) and, where the text says nothing useful, the
// state of the path itself.
QString fileErrorReason(const QString& systemText, const QString& path = QString());

} // namespace tw
