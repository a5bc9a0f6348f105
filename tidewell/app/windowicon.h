#pragma once
#include <QIcon>

namespace tw {

// The application icon: embedded PNG, embedded ICO, then tidewell.ico next to
// the executable. Null when none loads.
QIcon loadWindowIcon();

} // namespace tw
