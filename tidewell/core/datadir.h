#pragma once
#include <QString>

namespace tw {

// Per-user data directory: $APPDATA/Tidewell (Windows always has it), else
// the XDG data folder: $XDG_DATA_HOME/Tidewell when that is an absolute
// path, otherwise ~/.local/share/Tidewell. Recomputed on every call; no
// trailing slash. Callers that create files call QDir().mkpath() on it first.
QString dataDir();

// Earlier versions kept the data in ~/Tidewell when APPDATA was empty. Moves
// that folder, with every file, to dataDir() once: only when APPDATA is
// empty, ~/Tidewell is a real folder and the new one is missing or empty.
// Renamed in one step on the same file system; otherwise copied whole and
// only then removed (a failed copy removes the partial copy and keeps the
// old folder). Returns what happened, in English, for the log; empty when
// there was nothing to move.
QString migrateLegacyDataDir();

// Creates `dir` when it is missing and checks that a file can be written in
// it. Empty when it can; otherwise one Portuguese sentence naming the folder
// and the cause, for the window to show.
QString dataDirProblem(const QString& dir);

} // namespace tw
