/*
 * Decides whether the hardware is low-end and, if so, switches Qt Quick to software rendering.
 */
#include "rendering.h"
#include "tidewell/core/logareas.h"

#include <QtDebug>

namespace tw {

bool isLowEnd(unsigned logicalProcessors, quint64 physicalMemory) {
  return logicalProcessors < kLowEndMinProcessors || physicalMemory < kLowEndMinMemory;
}

bool applyLowEndRule(unsigned logicalProcessors, quint64 physicalMemory) {
  const bool lowEnd = isLowEnd(logicalProcessors, physicalMemory);
  // A QT_QUICK_BACKEND the user set, even to empty, is left alone; the result still reports
  // low-end.
  if (lowEnd && !qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
    qputenv("QT_QUICK_BACKEND", "software");
    qCInfo(lcUi, "low-end hardware detected — software rendering + lite mode");
  }
  return lowEnd;
}

} // namespace tw
