#pragma once
#include <QIcon>

namespace tw {

// The brand mark (the open brush circle of the window's sidebar) as an icon
// for the tray, at the sizes trays ask for. While a boost runs the circle
// holds a green dot, so the state shows without opening anything.
QIcon brandMarkIcon(bool boosting);

} // namespace tw
