#pragma once
// The program's logging categories, one per area. The log writes a message
// of one as "<area>: <message>", the line format it has always had, and an
// area can be quietened without a rebuild, e.g. QT_LOGGING_RULES="gpu.info=false".
#include <QLoggingCategory>

namespace tw {

Q_DECLARE_LOGGING_CATEGORY(lcCore)    // "core": data folder, stored files
Q_DECLARE_LOGGING_CATEGORY(lcUi)      // "ui": the window and its facade
Q_DECLARE_LOGGING_CATEGORY(lcEngine)  // "engine": boosts, flows, relays
Q_DECLARE_LOGGING_CATEGORY(lcCapture) // "capture": the packet diversion
Q_DECLARE_LOGGING_CATEGORY(lcFps)     // "fps": the frame-rate monitor
Q_DECLARE_LOGGING_CATEGORY(lcGpu)     // "gpu": the GPU power limit
Q_DECLARE_LOGGING_CATEGORY(lcCloud)   // "cloud": the API client, login and directory
Q_DECLARE_LOGGING_CATEGORY(lcEvents)  // "events": the server's event stream
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)  // "update": the updater
Q_DECLARE_LOGGING_CATEGORY(lcReport)  // "report": error reports and crashes
Q_DECLARE_LOGGING_CATEGORY(lcTweaks)  // "tweaks": PC tweaks applied and reverted

namespace log {
// "%{category}: %{message}" for a categorised message, the message alone
// otherwise: for the log file and for Qt's own handler alike.
void useAreaPrefix();
} // namespace log

} // namespace tw
