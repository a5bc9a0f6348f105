#pragma once
// The traffic shaper (per-program limits), the smart shaper (well-known
// background programs limited during a boost) and the game's QoS marking,
// recorded in the tweak store:
//   "shape_<exe>" {exe, mbps}   one per limited program
//   "shaper"      {exes, mbps}  the programs the smart shaper limited
//   "qosmark"     {exes}        every name given to the marking
// Every operation holds the store's operation lock from its check to its
// record. Failures are thrown as std::runtime_error with a Portuguese text.
// Every name read back from the store passes the name rule before it reaches
// a command; a record that does not is refused as unreadable.
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

namespace tw {

class TweakStore;

namespace shaper {

inline constexpr char kInvalid[] = "nome de programa ou taxa inválida";

// `^[\w.\- ]{1,64}\.exe$` in any case; on Linux also a native name of the
// same characters without ".exe" ("steam"; not "." or "..").
bool validExe(const QString& exe);

// The 29 programs the smart shaper limits, in order.
const QStringList& smartList();

// Limits one program to mbps (0.1..10000; bits per second truncated).
// Shaping a program that is already shaped replaces its limit; when the new
// one cannot be made the old one stays in force and recorded.
void shapeProgram(TweakStore& store, const QString& exe, double mbps);
// Removes the program's limit and record, when recorded.
void unshapeProgram(TweakStore& store, const QString& exe);
// Removes the limit a "shape_" record names (the record's program must be the
// key's).
void removeShapePolicy(const QString& key, const QJsonValue& record);

// Once until "shaper" is reverted: limits every program of the list that is
// neither exempt (exact names; "tidewell.exe" always is) nor shaped already,
// skipping the ones that fail, and records the names it limited. When every
// program failed, nothing is recorded and the first failure is thrown.
void smartShape(TweakStore& store, const QStringList& exemptions, double mbps);
// Reverts "shaper": the per-program limits and records it made. Needs the
// store's operation lock held (revertTweak holds it). The first failure is
// thrown; what was removed before stays removed.
void revertSmartShaper(TweakStore& store, const QJsonValue& record);

// Once until "qosmark" is reverted: marks the traffic of every name that
// passes the rule with DSCP 46 and records all the names. A failure removes
// the marks made so far and records nothing.
void markGameTraffic(TweakStore& store, const QStringList& exes);
// Removes the marks of a "qosmark" record; the first failure is thrown.
void revertQosMark(const QJsonValue& record);

// Linux: moves programs started since into their limits and marks (the
// facade runs it every few seconds on a worker while inForce). Never throws.
void refresh();
bool inForce();
// At start: removes whatever an earlier run left and puts back exactly what
// the store records (Linux; limits do not survive a restart of the PC
// there either, and the store is what the window shows). Windows: nothing,
// the policies are removed one by one from their records. Never throws.
void restoreRecorded(TweakStore& store);

// What the operations above do to the system; tests put fakes in place of
// the OS layer's functions (an empty member: the OS layer's own).
struct SystemCalls {
  std::function<void(const std::string& exe, std::uint64_t bitsPerSecond)> limit;
  std::function<void(const std::string&exe)> unlimit, mark, unmark;
};
void setSystemCalls(const SystemCalls& calls);

} // namespace shaper
} // namespace tw
