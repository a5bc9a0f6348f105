/*
 * Defines the logging categories declared in the header and the message pattern that puts
 * "<category>: " before a categorised message, e.g. "cloud: " for lcCloud.
 */
#include "logareas.h"

namespace tw {

Q_LOGGING_CATEGORY(lcCore, "core")
Q_LOGGING_CATEGORY(lcUi, "ui")
Q_LOGGING_CATEGORY(lcEngine, "engine")
Q_LOGGING_CATEGORY(lcCapture, "capture")
Q_LOGGING_CATEGORY(lcFps, "fps")
Q_LOGGING_CATEGORY(lcGpu, "gpu")
Q_LOGGING_CATEGORY(lcCloud, "cloud")
Q_LOGGING_CATEGORY(lcEvents, "events")
Q_LOGGING_CATEGORY(lcUpdate, "update")
Q_LOGGING_CATEGORY(lcReport, "report")
Q_LOGGING_CATEGORY(lcTweaks, "tweaks")

void log::useAreaPrefix() {
  qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
}

} // namespace tw
