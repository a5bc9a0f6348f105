#pragma once
#include <QString>

namespace tw {

// Per-installation id kept in <dir>/device.id. A stored text of at least 8
// characters (after trimming) is used as it stands; otherwise a fresh UUID is
// written and returned (returned even when the write fails).
QString deviceId(const QString& dir);

} // namespace tw
