#pragma once
#include <QString>

namespace tw {

// ca.pem next to the executable, else tidewell/ca.pem under the current
// directory (development checkout).
QString trustAnchorPath();

// Makes the first PEM certificate of the file the only CA that TLS
// connections of this process trust. A missing file or an invalid
// certificate leaves the system CA list in force (returns false).
bool installTrustAnchor(const QString& path);

} // namespace tw
