#pragma once
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace tw {

enum class JsonReadStatus { Ok, Missing, Malformed };

struct JsonRead {
  QJsonObject object; // empty unless status is Ok
  JsonReadStatus status = JsonReadStatus::Missing;
};

// Reads a state file whose top level is a JSON object. A file that exists but
// is not a JSON object is copied to "<path>.bad" first, so the next save,
// which rewrites the file from defaults, does not destroy what was there.
JsonRead readJsonObject(const QString& path);

// Writes the document atomically (temporary file, then rename): a crash or a
// full disk leaves either the old file or the new one, never a torn one.
bool writeJsonFile(const QString& path, const QJsonDocument& doc,
                   QJsonDocument::JsonFormat format = QJsonDocument::Indented);

} // namespace tw
