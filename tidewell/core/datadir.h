#pragma once
#include <QString>

namespace tw {

// Per-user data directory: $APPDATA/Tidewell, or ~/Tidewell when APPDATA is
// empty. Recomputed on every call; no trailing slash. Callers that create
// files call QDir().mkpath() on it first.
QString dataDir();

// Creates `dir` when it is missing and checks that a file can be written in
// it. Empty when it can; otherwise one Portuguese sentence naming the folder
// and the cause, for the window to show.
QString dataDirProblem(const QString& dir);

} // namespace tw
