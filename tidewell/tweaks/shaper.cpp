/*
 * Limits the bandwidth of programs by executable name and marks game traffic. Each change keeps a
 * tweak-store record so it can be undone or applied again. Names are checked by validExe, and the
 * platform is reached through replaceable SystemCalls hooks. The system change comes first and its
 * record second; when the record cannot be written, the change is undone and the call throws.
 * shapeProgram, unshapeProgram, smartShape, markGameTraffic and restoreRecorded hold the store's
 * operation lock. The smart shaper limits a fixed list of programs, each under its own shape_ key
 * plus one summary key.
 */
#include "shaper.h"

#include "tweakrecords.h"
#include "tweakstore.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/trafficshaper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <optional>
#include <stdexcept>

namespace tw::shaper {
namespace {

// Holds a single set of hooks. A hook left empty falls through to the os function, so tests
// replace only the calls they set.
SystemCalls& calls() {
  static SystemCalls c;
  return c;
}

void sysLimit(const std::string& exe, std::uint64_t bps) {
  calls().limit ? calls().limit(exe, bps) : os::limitProgram(exe, bps);
}
void sysUnlimit(const std::string& exe) {
  calls().unlimit ? calls().unlimit(exe) : os::removeProgramLimit(exe);
}
void sysMark(const std::string& exe) {
  calls().mark ? calls().mark(exe) : os::markProgram(exe);
}
void sysUnmark(const std::string& exe) {
  calls().unmark ? calls().unmark(exe) : os::removeProgramMark(exe);
}

const QString kShapePrefix = QStringLiteral("shape_");
const QString kSmartKey = QStringLiteral("shaper");
const QString kMarkKey = QStringLiteral("qosmark");

[[noreturn]] void unreadable() {
  throw std::runtime_error(records::kUnreadable);
}

void drop(TweakStore& store, const QString& key) {
  QString reason;
  if (!store.remove(key, &reason))
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
}

// The program a "shape_" record limits, checked against its key.
QString recordedExe(const QString& key, const QJsonValue& record) {
  const QString exe = record.toObject().value("exe").toString();
  // The record is unreadable when its exe differs from the key's suffix or breaks the name rule.
  // For example, key shape_vlc.exe holding exe chrome.exe throws.
  if (!key.startsWith(kShapePrefix) || exe != key.mid(kShapePrefix.size()) || !validExe(exe))
    unreadable();
  return exe;
}

// A recorded list of names: strings only; the ones that fail the rule are
// left out (never marked or limited, so nothing to undo for them).
QStringList recordedNames(const QJsonValue& record) {
  const QJsonValue list = record.toObject().value("exes");
  // A missing or non-array list throws, and so does any non-string element. Strings that fail
  // validExe are dropped without error.
  if (!list.isArray())
    unreadable();
  QStringList out;
  for (const QJsonValue& v : list.toArray()) {
    if (!v.isString())
      unreadable();
    if (validExe(v.toString()))
      out << v.toString();
  }
  return out;
}

std::uint64_t bitRate(double mbps) {
  // Converts Mbit/s to bit/s, truncated: 2.5 gives 2500000.
  return static_cast<std::uint64_t>(mbps * 1'000'000.0);
}

// shapeProgram with the operation lock held.
void shapeLocked(TweakStore& store, const QString& exe, double mbps) {
  // The negated range also rejects NaN, which fails both comparisons.
  if (!validExe(exe) || !(mbps >= 0.1 && mbps <= 10000))
    throw std::runtime_error(kInvalid);
  const QString key = kShapePrefix + exe;
  const std::string name = exe.toStdString();
  std::optional<double> previous;
  if (store.contains(key)) {
    const QJsonValue old = store.value(key);
    // A corrupt existing record throws here, before anything changes.
    recordedExe(key, old);
    previous = old.toObject().value("mbps").toDouble();
    // Windows refuses a second policy of the same name: the old one goes
    // first (it may be gone already after a restart of the PC). Linux
    // replaces the limit in place.
    if (os::isWindows) {
      try {
        sysUnlimit(name);
      } catch (const std::exception& e) {
        qCInfo(lcTweaks, "shaper: old limit of %s not removed: %s", qUtf8Printable(exe), e.what());
      }
    }
  }
  try {
    sysLimit(name, bitRate(mbps));
  } catch (...) {
    // Only Windows lifted the old policy above. On Linux the old limit was never removed, so
    // nothing is reapplied there.
    if (previous && os::isWindows) {
      try {
        sysLimit(name, bitRate(*previous));
      } catch (...) {
        store.remove(key); // no limit is in force any more
      }
    }
    throw;
  }
  QString reason;
  if (store.set(key, QJsonObject{{"exe", exe}, {"mbps", mbps}}, &reason))
    return;
  // Never a limit without its record.
  try {
    sysUnlimit(name);
    store.remove(key);
  } catch (const std::exception& e) {
    qCWarning(lcTweaks, "shaper: %s could not be recorded nor undone: %s", qUtf8Printable(exe), e.what());
  }
  // The same store failure is thrown whether or not the undo above succeeded.
  throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
}

} // namespace

bool validExe(const QString& exe) {
  // Both patterns take 1 to 64 word characters, dots, hyphens and spaces. A ".exe" name can pass
  // on either platform, such as "vlc.exe" on Linux, while "vlc" can pass only off Windows. Either
  // way os::shaperNameValid has the last word.
  static const QRegularExpression windows(QStringLiteral("^[\\w.\\- ]{1,64}\\.exe$"),
                                          QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression native(QStringLiteral("^[\\w.\\- ]{1,64}$"));
  if (windows.match(exe).hasMatch())
    return os::shaperNameValid(exe.toStdString());
  // On Linux a name ending in ".exe" is always read as a Windows one.
  return !os::isWindows && native.match(exe).hasMatch() && !exe.endsWith(u".exe", Qt::CaseInsensitive) &&
         exe != u"." && exe != u".." && os::shaperNameValid(exe.toStdString());
}

const QStringList& smartList() {
  // These are compared exactly and case-sensitively by smartShape and revertSmartShaper.
  static const QStringList list{"steam.exe",
                                "steamservice.exe",
                                "steamwebhelper.exe",
                                "epicgameslauncher.exe",
                                "eadesktop.exe",
                                "origin.exe",
                                "upc.exe",
                                "battle.net.exe",
                                "agent.exe",
                                "riotclientservices.exe",
                                "ubisoftconnect.exe",
                                "galaxyclient.exe",
                                "gog.exe",
                                "onedrive.exe",
                                "dropbox.exe",
                                "googledrivesync.exe",
                                "msedge.exe",
                                "msedgewebview2.exe",
                                "chrome.exe",
                                "firefox.exe",
                                "brave.exe",
                                "opera.exe",
                                "spotify.exe",
                                "obs64.exe",
                                "obs32.exe",
                                "vlc.exe",
                                "qbittorrent.exe",
                                "utorrent.exe",
                                "transmission-qt.exe"};
  return list;
}

void shapeProgram(TweakStore& store, const QString& exe, double mbps) {
  QMutexLocker lock(&store.operationLock());
  shapeLocked(store, exe, mbps);
  qCInfo(lcTweaks, "shaper: %s limited to %g Mbit/s", qUtf8Printable(exe), mbps);
}

void unshapeProgram(TweakStore& store, const QString& exe) {
  QMutexLocker lock(&store.operationLock());
  const QString key = kShapePrefix + exe;
  // With nothing recorded there is nothing to undo, so no system call is made.
  if (!store.contains(key))
    return;
  // The policy goes before the record, so if its removal throws, the record is kept for another
  // attempt.
  removeShapePolicy(key, store.value(key));
  drop(store, key);
  qCInfo(lcTweaks, "shaper: %s no longer limited", qUtf8Printable(exe));
}

void removeShapePolicy(const QString& key, const QJsonValue& record) {
  sysUnlimit(recordedExe(key, record).toStdString());
}

void smartShape(TweakStore& store, const QStringList& exemptions, double mbps) {
  QMutexLocker lock(&store.operationLock());
  // Once recorded, a second call changes nothing, even with other exemptions or another rate.
  if (store.contains(kSmartKey))
    return;
  QSet<QString> exempt(exemptions.cbegin(), exemptions.cend());
  // The application's own executable is never limited.
  exempt.insert(QStringLiteral("tidewell.exe"));
  QStringList shaped;
  std::string firstFailure;
  bool tried = false;
  for (const QString& name : smartList()) {
    // A program the user already limited under its own key is left alone and kept out of the smart
    // record, so reverting the smart shaper keeps the user's limit.
    if (exempt.contains(name) || store.contains(kShapePrefix + name))
      continue;
    tried = true;
    try {
      shapeLocked(store, name, mbps);
      shaped << name;
    } catch (const std::exception& e) {
      qCInfo(lcTweaks, "shaper: %s skipped: %s", qUtf8Printable(name), e.what());
      if (firstFailure.empty())
        firstFailure = e.what();
    }
  }
  // Nothing could be limited at all (no rights, no support): say so rather
  // than record a smart shaper that does nothing.
  if (tried && shaped.isEmpty())
    throw std::runtime_error(firstFailure);
  QString reason;
  if (!store.set(kSmartKey, QJsonObject{{"exes", QJsonArray::fromStringList(shaped)}, {"mbps", mbps}},
                 &reason)) {
    // Limits set in this call are lifted one by one before the store failure is thrown.
    for (const QString& name : shaped) {
      try {
        sysUnlimit(name.toStdString());
        store.remove(kShapePrefix + name);
      } catch (...) {
        // Stays recorded under its own key: revertible from there.
      }
    }
    store.remove(kSmartKey);
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  }
  qCInfo(lcTweaks, "shaper: smart shaper limited %lld programs", static_cast<long long>(shaped.size()));
}

void revertSmartShaper(TweakStore& store, const QJsonValue& record) {
  // recordedNames throws on a corrupt record before any limit is lifted.
  for (const QString& name : recordedNames(record)) {
    // Only the smart shaper's own programs: a record naming another
    // program must not lift the user's own limit on it.
    if (!smartList().contains(name))
      continue;
    const QString key = kShapePrefix + name;
    // A program without its own key has no limit left to lift, for example after unshapeProgram.
    if (!store.contains(key))
      continue;
    removeShapePolicy(key, store.value(key));
    drop(store, key);
  }
}

void markGameTraffic(TweakStore& store, const QStringList& exes) {
  QMutexLocker lock(&store.operationLock());
  if (store.contains(kMarkKey))
    return;
  QStringList marked;
  const auto undo = [&marked] {
    for (const QString& name : marked) {
      try {
        sysUnmark(name.toStdString());
      } catch (const std::exception& e) {
        qCWarning(lcTweaks, "shaper: mark of %s not removed: %s", qUtf8Printable(name), e.what());
      }
    }
  };
  try {
    for (const QString& name : exes) {
      // Invalid and repeated names are skipped, so undo lifts each mark once. The record still
      // keeps the full list as given.
      if (!validExe(name) || marked.contains(name))
        continue;
      sysMark(name.toStdString());
      marked << name;
    }
  } catch (...) {
    undo();
    throw;
  }
  QString reason;
  if (!store.set(kMarkKey, QJsonObject{{"exes", QJsonArray::fromStringList(exes)}}, &reason)) {
    undo();
    store.remove(kMarkKey);
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  }
  qCInfo(lcTweaks, "shaper: game traffic marked");
}

void revertQosMark(const QJsonValue& record) {
  // The first unmark that throws stops the loop and propagates.
  for (const QString& name : recordedNames(record))
    sysUnmark(name.toStdString());
}

void refresh() {
  os::refreshShaping();
}

bool inForce() {
  return os::shapingInForce();
}

void restoreRecorded(TweakStore& store) {
  // Only off Windows: all platform shaping is cleared, then every recorded limit and the mark list
  // are applied again.
  if (os::isWindows)
    return;
  QMutexLocker lock(&store.operationLock());
  os::removeAllShaping();
  for (const QString& key : store.keys()) {
    try {
      // The smart shaper's programs come back through their own shape_ keys, so its summary key
      // needs no action here.
      if (key.startsWith(kShapePrefix)) {
        const QJsonValue record = store.value(key);
        const double mbps = record.toObject().value("mbps").toDouble();
        // A missing rate reads as 0, and like any out-of-range rate it is skipped without error.
        if (mbps >= 0.1 && mbps <= 10000)
          sysLimit(recordedExe(key, record).toStdString(), bitRate(mbps));
      } else if (key == kMarkKey) {
        for (const QString& name : recordedNames(store.value(key)))
          sysMark(name.toStdString());
      }
    } catch (const std::exception& e) {
      // A bad record is logged, and the loop goes on with the next key.
      qCWarning(lcTweaks, "shaper: %s not put back: %s", qUtf8Printable(key), e.what());
    }
  }
}

void setSystemCalls(const SystemCalls& c) {
  // Replaces all hooks at once. An empty SystemCalls returns every call to the os functions.
  calls() = c;
}

} // namespace tw::shaper
