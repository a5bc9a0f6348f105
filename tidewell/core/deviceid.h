#pragma once
#include <QString>

namespace tw {

// Per-installation id kept in <dir>/device.id. A stored id is used when it is
// a sensible token (8 to 64 characters of A-Z, a-z, 0-9 and "-", after
// trimming; the file is read only up to a few hundred bytes); anything else
// is kept aside as device.id.bad and replaced by a fresh UUID. When the id
// cannot be stored, one derived from the machine's own id (and the folder)
// is returned instead, so it does not change from one start to the next.
QString deviceId(const QString& dir);

// Whether `id` has the shape deviceId() accepts from the file.
bool isDeviceIdToken(const QString& id);

} // namespace tw
