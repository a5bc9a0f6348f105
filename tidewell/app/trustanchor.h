#pragma once
#include <QString>

namespace tw {

// Where an extra certificate authority (a self-hosted API server's) is read
// from, for the running program: see trustAnchorPathFor.
QString trustAnchorPath();

// The first ca.pem that is a file, in this order: next to the executable,
// in the program's share folder (<exeDir>/../share/tidewell, as for an
// installation in /usr/bin), in the user's data folder. Only the
// installation and the user's own folder count, never the current folder.
// With none of them, the data folder's (missing) ca.pem.
QString trustAnchorPathFor(const QString& exeDir, const QString& dataDir);

// Adds the first PEM certificate of the file to the authorities that TLS
// connections of this process trust: the system's stay trusted. A missing
// file or an invalid certificate changes nothing (returns false).
bool installTrustAnchor(const QString& path);

} // namespace tw
