#pragma once
#include <QString>

namespace tw {

// Crash-at-start detection. The marker holds the version while a start is in
// progress; finding our own version means this build died early last time.
enum class BootMarkerVerdict {
  None,      // no marker: the previous start survived or never happened
  DiedEarly, // marker of this version: render in software
  Stale,     // marker of another build, empty or garbage: ignore
};

BootMarkerVerdict readBootMarker(const QString& path, const QString& version);
bool writeBootMarker(const QString& path, const QString& version);

} // namespace tw
