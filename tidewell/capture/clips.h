#pragma once
// The saved clips: the list the clip page shows and the check that a path
// handed back by the window names one of them.
#include <QString>
#include <QVariantList>

#include <optional>

namespace tw::clips {

// Every "*.mp4" file of the folder, newest first: name, path, size ("1.5
// MB", MiB with one decimal), when ("dd/MM HH:mm").
QVariantList list(const QString& folder);

// The canonical path of `path` when it is an existing .mp4 file inside the
// folder (resolved links included); nothing otherwise.
std::optional<QString> resolve(const QString& folder, const QString& path);

// The size text of a clip.
QString sizeText(qint64 bytes);

} // namespace tw::clips
