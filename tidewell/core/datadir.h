#pragma once
#include <QString>

namespace tw {

// Per-user data directory: $APPDATA/Tidewell, or ~/Tidewell when APPDATA is
// empty. Recomputed on every call; no trailing slash. Callers that create
// files call QDir().mkpath() on it first.
QString dataDir();

} // namespace tw
