#pragma once
// The game catalogue's cover art: public, by the art id, from a folder the
// server is given. Only regular files right in that folder are sent (no
// link is followed), up to kMaxGameArtBytes.
#include "http.h"

#include <QString>

namespace twa {

inline constexpr qint64 kMaxGameArtBytes = 2 * 1024 * 1024;

// The answer to GET /v1/gameart/<id>: <dir>/<id>.jpg, .png or .webp.
HttpResponse gameArt(const QString& dir, const QString& id);

} // namespace twa
