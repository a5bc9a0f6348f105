/*
 * Applies and reverts the single PC tweaks against the tweak store. applyTweak and
 * applyInterfaceMetric take the store's operation lock, skip keys that are already recorded, and
 * dispatch to the Windows or Linux OS layer. keep() then records what the change replaced, or
 * undoes the change when the record cannot be saved. revertTweak parses the record strictly and,
 * for registry, service and TCP records, checks that it names only places the tweak writes before
 * restoring and dropping the key. revertAllTweaks walks every key and collects failure texts
 * instead of stopping at the first.
 */
#include "tweakrunner.h"

#include "backgroundpriority.h"

#include "shaper.h"
#include "tweakrecords.h"
#include "tweakstore.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/dnsconfig.h"
#include "tidewell/os/linuxtuning.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"
#include "tidewell/os/registry.h"
#include "tidewell/os/services.h"
#include "tidewell/os/wintweaks.h"

#include <QMutexLocker>
#include <QSet>

#include <functional>
#include <stdexcept>

namespace tw::tweaks {
namespace {

namespace wt = os::wintweaks;
namespace lt = os::linuxtuning;

// Shared by apply and revert. setLinuxRoots replaces these paths, so records are reverted against
// the same roots they were applied to.
LinuxRoots& roots() {
  static LinuxRoots r;
  return r;
}

[[noreturn]] void notSupported() {
  throw std::runtime_error(kNotSupported);
}

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list)
    out.push_back(s.toStdString());
  return out;
}

// The record of a change made just now, or the change undone.
void keep(TweakStore& store, const QString& key, const QJsonValue& record) {
  QString reason;
  // When the store saves, the change stands. Otherwise it is undone with the same code a revert
  // uses, and the caller gets an exception carrying the store's reason.
  if (store.set(key, record, &reason))
    return;
  try {
    revertRecord(key, record);
    store.remove(key);
  } catch (const std::exception& e) {
    // Still applied and still recorded in memory: the next save may keep it.
    qCWarning(lcTweaks, "%s could not be recorded nor undone: %s", qUtf8Printable(key), e.what());
  }
  throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
}

// Only these two keys name a service. Any other "svc_" key gives an empty name, which applyWindows
// treats as unknown and which can never match on revert, because serviceRecord refuses an empty
// name.
std::string serviceOf(const QString& key) {
  if (key == u"svc_superfetch")
    return "SysMain";
  if (key == u"svc_winsearch")
    return "WSearch";
  return {};
}

QJsonValue applyWindows(const QString& key, const ApplyContext& context) {
  if (key.startsWith(u"reg_")) {
    // mid(4) strips "reg_", so "reg_game_mode" asks for the writes of "game_mode". An unknown id
    // yields no writes and throws.
    const std::vector<os::RegWrite> writes = wt::regTweakWrites(key.mid(4).toStdString());
    if (writes.empty())
      throw std::runtime_error("ajuste desconhecido");
    return records::toJson(os::applyRegWrites(writes));
  }
  if (key.startsWith(u"svc_") && !serviceOf(key).empty())
    return records::toJson(os::disableService(serviceOf(key)));
  if (key == u"tcp")
    return records::toJson(wt::applyTcpLowLatency());
  if (key == u"power")
    return QString::fromStdString(wt::applyPowerPlan());
  if (key == u"core_parking")
    return wt::applyCoreParking();
  if (key == u"ntfs")
    return wt::applyNtfsLastAccess();
  if (key == u"eee")
    return records::toJson(wt::applyAdapterPowerSaving());
  if (key == u"perfcounters")
    return records::toJson(os::applyRegWrites(wt::perfCounterWrites()));
  if (key == u"inputlag")
    return records::toJson(os::applyRegWrites(wt::inputLagWrites()));
  if (key == u"ipver")
    return records::toJson(wt::applyPreferIpv4());
  if (key == u"gameprio" || key == u"gpuperf") {
    if (context.gameExes.isEmpty())
      throw std::runtime_error("Adicione um jogo primeiro");
    if (key == u"gameprio") {
      const std::vector<os::RegWrite> writes = wt::gamePriorityWrites(toStd(context.gameExes));
      if (writes.empty())
        throw std::runtime_error("Nenhum jogo configurado tem um executável válido");
      return QJsonObject{{"exes", records::toJson(os::applyRegWrites(writes))}};
    }
    // Running processes are matched by exact executable name. A game that runs twice adds its
    // image path once, and a process whose path cannot be read is skipped.
    const QSet<QString> wanted(context.gameExes.cbegin(), context.gameExes.cend());
    QStringList paths;
    for (const os::ProcessInfo& p : os::runningProcesses()) {
      if (!wanted.contains(QString::fromStdString(p.name)))
        continue;
      const QString path = QString::fromStdString(os::processImagePath(p.pid));
      if (!path.isEmpty() && !paths.contains(path))
        paths << path;
    }
    if (paths.isEmpty())
      throw std::runtime_error("Nenhum jogo configurado está rodando");
    return records::toJson(os::applyRegWrites(wt::gpuPreferenceWrites(toStd(paths))));
  }
  throw std::runtime_error("ajuste desconhecido");
}

// Only these four keys exist on Linux; any other key, including "reg_" and "svc_" ones, throws
// kNotSupported.
QJsonValue applyLinux(const QString& key) {
  const LinuxRoots& r = roots();
  if (key == u"power")
    return records::toJson(lt::applyPowerPlan(r.sys));
  if (key == u"tcp")
    return records::toJson(lt::applyTcpLowLatency(r.procSys));
  if (key == u"eee")
    return records::toJson(lt::applyAdapterPowerSaving(r.sys));
  if (key == u"ipver")
    return records::toJson(lt::applyPreferIpv4(r.etc));
  notSupported();
}

// Prefixes in records are compared ignoring case, so a stored key whose letters differ in case
// from the prefix still matches it.
bool startsWithNoCase(const std::string& text, std::string_view prefix) {
  return QString::fromStdString(text).startsWith(QString::fromUtf8(prefix.data(), qsizetype(prefix.size())),
                                                 Qt::CaseInsensitive);
}

// The state file is the user's, and this program runs elevated: a record
// may only put back a value the tweak under that key writes, never any
// value anywhere in the registry.
std::vector<os::RegRecord> checkedRegRecords(const QString& key, std::vector<os::RegRecord> recs) {
  // An entry passes when some write of the tweak has the same key, name and value type. The
  // previous value itself is not compared.
  const auto written = [](const std::vector<os::RegWrite>& writes, const os::RegRecord& r) {
    for (const os::RegWrite& w : writes)
      if (w.key == r.key && w.name == r.name && std::holds_alternative<std::string>(w.value) == r.text)
        return true;
    return false;
  };
  for (const os::RegRecord& r : recs) {
    bool ok = false;
    if (key.startsWith(u"reg_"))
      ok = written(wt::regTweakWrites(key.mid(4).toStdString()), r);
    else if (key == u"perfcounters")
      ok = written(wt::perfCounterWrites(), r);
    else if (key == u"inputlag")
      ok = written(wt::inputLagWrites(), r);
    else if (key == u"gameprio") {
      // The key names the game: the same rule as when it was written.
      const std::string prefix =
          "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
      const std::string suffix = "\\PerfOptions";
      // The size test keeps at least one character between prefix and suffix. For example, prefix
      // + "game.exe" + "\PerfOptions" yields "game.exe", whose writes are then rebuilt and
      // matched.
      if (r.key.size() > prefix.size() + suffix.size() && startsWithNoCase(r.key, prefix) &&
          r.key.ends_with(suffix)) {
        const std::string exe = r.key.substr(prefix.size(), r.key.size() - prefix.size() - suffix.size());
        ok = written(wt::gamePriorityWrites({exe}), r);
      }
    } else if (key == u"gpuperf") {
      // For this tweak the value name is the program's path, so the writes are regenerated from
      // the name each record carries.
      ok = written(wt::gpuPreferenceWrites({r.name}), r);
    } else if (key.startsWith(u"gpu_")) {
      // Display-adapter settings only.
      ok = !r.text &&
           startsWithNoCase(
               r.key,
               "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\");
    }
    // Any one entry that fails refuses the whole record before anything is restored.
    if (!ok)
      throw std::runtime_error(records::kUnreadable);
  }
  return recs;
}

// Only the interfaces' own keys, as the apply enumerated them.
std::vector<wt::TcpRecord> checkedTcpRecords(std::vector<wt::TcpRecord> recs) {
  const std::string prefix = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  for (const wt::TcpRecord& r : recs) {
    // What follows the prefix must contain '{' and no backslash, so only one direct subkey of
    // Interfaces is accepted.
    const std::string rest = r.key.size() > prefix.size() ? r.key.substr(prefix.size()) : std::string();
    if (!startsWithNoCase(r.key, prefix) || rest.find('{') == std::string::npos ||
        rest.find('\\') != std::string::npos)
      throw std::runtime_error(records::kUnreadable);
  }
  return recs;
}

} // namespace

void setLinuxRoots(const LinuxRoots& r) {
  roots() = r;
}

void applyTweak(TweakStore& store, const QString& key, const ApplyContext& context) {
  QMutexLocker lock(&store.operationLock());
  // An already-recorded key is left alone. Applying again would record the tweaked value as the
  // original and lose it.
  if (store.contains(key))
    return;
  const QJsonValue record = os::isWindows ? applyWindows(key, context) : applyLinux(key);
  keep(store, key, record);
  qCInfo(lcTweaks, "applied %s", qUtf8Printable(key));
}

void applyInterfaceMetric(TweakStore& store, const QString& alias, int metric) {
  // The input is checked before the platform and the lock, so bad input gets its own message on
  // every system.
  if (metric < 1 || metric > 9999)
    throw std::runtime_error("Métrica inválida: use um valor de 1 a 9999.");
  if (alias.trimmed().isEmpty())
    throw std::runtime_error("Escolha um adaptador de rede.");
  if (!os::isWindows)
    notSupported();
  // There is one key per adapter name, so each adapter is recorded separately. A second metric for
  // the same adapter is ignored until the first is reverted.
  const QString key = QStringLiteral("ifprio_") + alias;
  QMutexLocker lock(&store.operationLock());
  if (store.contains(key))
    return;
  const int previous = wt::applyInterfaceMetric(alias.toStdString(), metric);
  keep(store, key, QJsonObject{{"name", alias}, {"prev", previous}});
}

void revertRecord(const QString& key, const QJsonValue& v) {
  // These four keep a flat array of registry records. gameprio's array is nested under "exes", as
  // applyWindows wrote it.
  if (key.startsWith(u"reg_") || key == u"perfcounters" || key == u"inputlag" || key == u"gpuperf") {
    os::restoreRegRecords(checkedRegRecords(key, records::regRecords(v)));
  } else if (key == u"gameprio") {
    os::restoreRegRecords(checkedRegRecords(key, records::regRecords(v.toObject().value("exes"))));
  } else if (key.startsWith(u"gpu_")) {
    // A "gpu_" key holds a single registry record rather than an array.
    os::restoreRegRecords(checkedRegRecords(key, {records::regRecord(v)}));
  } else if (key.startsWith(u"svc_")) {
    const os::ServiceRecord service = records::serviceRecord(v);
    // Only the service its tweak switched off.
    if (service.svc != serviceOf(key))
      throw std::runtime_error(records::kUnreadable);
    os::restoreService(service);
  } else if (key == u"tcp") {
    if (os::isWindows)
      wt::revertTcpLowLatency(checkedTcpRecords(records::tcpRecords(v)));
    else
      lt::revertSysctls(records::sysctlRecords(v), roots().procSys);
  } else if (key == u"power") {
    if (os::isWindows)
      wt::revertPowerPlan(records::text(v));
    else
      lt::revertPowerPlan(records::linuxPowerRecord(v), roots().sys);
  } else if (key == u"core_parking") {
    wt::revertCoreParking(records::integer(v, 0, 100));
  } else if (key == u"ntfs") {
    wt::revertNtfsLastAccess(records::integer(v, 0, 3));
  } else if (key == u"eee") {
    if (os::isWindows)
      wt::revertAdapterPowerSaving(records::eeeRecords(v));
    else
      lt::revertAdapterPowerSaving(records::linuxEeeRecords(v));
  } else if (key == u"ipver") {
    if (os::isWindows)
      wt::revertPreferIpv4(records::optionalDword(v));
    else
      lt::revertPreferIpv4(records::gaiRecord(v), roots().etc);
  } else if (key.startsWith(u"ifprio_")) {
    const QJsonObject o = v.toObject();
    // A previous metric of 0 is accepted here, although applying only takes 1 to 9999.
    wt::revertInterfaceMetric(records::text(o.value("name")), records::integer(o.value("prev"), 0, 9999));
  } else if (key.startsWith(u"shape_")) {
    shaper::removeShapePolicy(key, v);
  } else if (key == u"qosmark") {
    shaper::revertQosMark(v);
  } else if (key == QLatin1String(BackgroundPriority::kStoreKey)) {
    BackgroundPriority::restoreRecord(v);
  } else if (key == u"dns") {
    // {interface, dhcp: true}: the interface goes back to the servers the
    // network hands out; the name is checked before it reaches a command line.
    const QJsonObject o = v.toObject();
    // toObject() gives an empty object for a non-object, so the isObject test is what rejects such
    // a record.
    if (!v.isObject() || o.value("dhcp") != QJsonValue(true))
      throw std::runtime_error(records::kUnreadable);
    const std::string iface = records::text(o.value("interface"));
    if (!os::isValidInterfaceName(iface))
      throw std::runtime_error(records::kUnreadable);
    os::revertInterfaceDns(iface);
  }
  // Any other key holds nothing to put back; "shaper" needs the store to
  // drop the per-program records it made (revertTweak).
}

void revertTweak(TweakStore& store, const QString& key) {
  QMutexLocker lock(&store.operationLock());
  if (!store.contains(key))
    return;
  // Only the smart shaper needs the store itself, to drop the per-program "shape_" records it
  // made.
  if (key == u"shaper")
    shaper::revertSmartShaper(store, store.value(key));
  else
    revertRecord(key, store.value(key));
  QString reason;
  // The key is dropped only after the revert succeeded. A revert that throws leaves the record in
  // place, so the revert can be tried again.
  if (!store.remove(key, &reason))
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  qCInfo(lcTweaks, "reverted %s", qUtf8Printable(key));
}

QStringList revertAllTweaks(TweakStore& store) {
  QStringList failures;
  // A failing key stays recorded and does not stop the rest. Keys that an earlier "shaper" revert
  // already removed fail the contains check in revertTweak and are skipped.
  for (const QString& key : store.keys()) {
    try {
      revertTweak(store, key);
    } catch (const std::exception& e) {
      qCWarning(lcTweaks, "%s could not be reverted: %s", qUtf8Printable(key), e.what());
      failures << QString::fromUtf8(e.what());
    }
  }
  return failures;
}

} // namespace tw::tweaks
