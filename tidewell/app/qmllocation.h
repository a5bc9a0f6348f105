#pragma once
#include <QString>

namespace tw {

// Where Main.qml is loaded from: "qrc:/tw" when the resources are embedded,
// else the first development folder that holds Main.qml ("qml" next to the
// executable, "../tidewell/ui_qml/qml" from it, "tidewell/ui_qml/qml" under
// the current directory). Empty when none does.
QString locateQml(bool embedded, const QString& exeDir, const QString& currentDir);

} // namespace tw
