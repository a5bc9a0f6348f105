#pragma once
// The name a player reads for a relay region code ("sa" -> "América do
// Sul"); a code it does not know is shown as given.
#include <QString>

namespace tw {

QString regionName(const QString& code);

} // namespace tw
