#pragma once
// Applying and reverting the recorded PC tweaks. Every apply: nothing when
// the tweak's key is already recorded (a second apply never overwrites the
// first recording); otherwise the OS layer makes the whole change or none
// of it, and the record is stored and saved — when the record cannot be
// saved, the change is undone, so no change is ever left unrecorded. Every
// revert puts the system back from the record and only then drops it: a
// revert that fails keeps the record (the tweak stays on, the failure is
// thrown) so it can be tried again.
//
// Failures are thrown as std::runtime_error with a Portuguese text; a tweak
// this platform does not have throws "ajuste não suportado neste PC".
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <string>

namespace tw {

class TweakStore;

namespace tweaks {

inline constexpr char kNotSupported[] = "ajuste não suportado neste PC";

struct ApplyContext {
  QStringList gameExes; // lower-cased executable names of the configured games
};

// The tweak recorded under `key`: "power", "tcp", "reg_<id>", "svc_<id>",
// "core_parking", "ntfs", "eee", "perfcounters", "inputlag", "gameprio",
// "gpuperf", "ipver".
void applyTweak(TweakStore& store, const QString& key, const ApplyContext& context = {});
// "ifprio_<alias>"; a metric outside 1..9999 is refused with a message.
void applyInterfaceMetric(TweakStore& store, const QString& alias, int metric);

// Nothing when the key is absent.
void revertTweak(TweakStore& store, const QString& key);
// Every recorded key in order; the texts of those that failed (kept).
QStringList revertAllTweaks(TweakStore& store);

// Undoes one record without touching the store (the dispatcher).
void revertRecord(const QString& key, const QJsonValue& value);

// Where the Linux settings live; tests point these at trees of their own.
struct LinuxRoots {
  std::string sys = "/sys";
  std::string procSys = "/proc/sys";
  std::string etc = "/etc";
};
void setLinuxRoots(const LinuxRoots& roots);

} // namespace tweaks
} // namespace tw
