/*
 * Lowers the priority of known browser, chat, music and sync processes and later puts it back.
 * lower merges the in-memory list with the tweak store's record and picks running processes not
 * listed yet. It writes the enlarged record, then lowers them. restore and restoreRecord put a
 * priority back only when that pid still has the recorded start time. lower, restore and active
 * hold m_mutex.
 */
#include "backgroundpriority.h"

#include "tweakstore.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/priority.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace tw {

BackgroundPriority::BackgroundPriority(std::shared_ptr<TweakStore> store) : m_store(std::move(store)) {}

// The comparison is exact and case-sensitive, so "Chrome.exe" does not match.
bool BackgroundPriority::isBackgroundProgram(const std::string& name) {
  // Windows image names, and the names the same programs run under on Linux.
  static constexpr std::array<std::string_view, 14> kNames{
      "chrome.exe", "firefox.exe", "msedge.exe",  "discord.exe", "spotify.exe", "onedrive.exe", "chrome",
      "chromium",   "firefox",     "firefox-esr", "msedge",      "discord",     "spotify",      "onedrive"};
  for (std::string_view n : kNames)
    if (name == n)
      return true;
  return false;
}

// [{"pid": n, "start": "decimal", "prio": n}]; the start time as text, as
// it may not fit a JSON number exactly. Unreadable entries are left out.
QList<BackgroundPriority::Lowered> BackgroundPriority::fromJson_(const QJsonValue& record) {
  QList<Lowered> out;
  for (const QJsonValue& v : record.toArray()) {
    const QJsonObject o = v.toObject();
    bool startOk = false;
    const qulonglong start = o.value("start").toString().toULongLong(&startOk);
    // A missing pid reads as -1 and a missing prio as 1e9. Both fall outside the range checked
    // below, so such an entry is skipped.
    const double pid = o.value("pid").toDouble(-1), prio = o.value("prio").toDouble(1e9);
    if (!startOk || pid <= 0 || pid > 4294967295.0 || prio < -20 || prio > 0x10000)
      continue;
    out.append({std::uint32_t(pid), std::uint64_t(start), int(prio)});
  }
  return out;
}

QJsonValue BackgroundPriority::toJson_(const QList<Lowered>& lowered) {
  QJsonArray out;
  for (const Lowered& l : lowered)
    out.append(QJsonObject{
        {"pid", double(l.pid)}, {"start", QString::number(qulonglong(l.start))}, {"prio", l.previous}});
  return out;
}

void BackgroundPriority::putBack_(const QList<Lowered>& lowered) {
  for (const Lowered& l : lowered)
    if (os::processStartTime(l.pid) == l.start) // still the process that was lowered
      os::setProcessPriority(l.pid, l.previous);
}

QList<BackgroundPriority::Lowered> BackgroundPriority::recorded_() const {
  QList<Lowered> all = m_lowered;
  // Adds entries only the store knows, such as those left by a run that ended without restoring. A
  // pid and start pair already in memory is not added twice.
  if (m_store)
    for (const Lowered& r : fromJson_(m_store->value(QString::fromLatin1(kStoreKey))))
      if (std::none_of(all.cbegin(), all.cend(),
                       [&r](const Lowered& l) { return l.pid == r.pid && l.start == r.start; }))
        all.append(r);
  return all;
}

int BackgroundPriority::lower(bool keepFirst) {
  QMutexLocker lock(&m_mutex);
  QList<Lowered> all = recorded_();
  // With keepFirst, any record from this run or an earlier one means nothing is lowered, and 0 is
  // returned.
  if (keepFirst && !all.isEmpty())
    return 0;
  QList<Lowered> now;
  for (const os::ProcessInfo& p : os::runningProcesses()) {
    if (!isBackgroundProgram(p.name))
      continue;
    const std::optional<std::uint64_t> start = os::processStartTime(p.pid);
    const std::optional<int> was = os::processPriority(p.pid);
    if (!start || !was)
      continue; // not ours to look at
    const auto same = [&](const Lowered& l) { return l.pid == p.pid && l.start == *start; };
    // Both lists are checked, so a process found twice is recorded once, with the priority it had
    // before its first lowering.
    if (std::any_of(all.cbegin(), all.cend(), same) || std::any_of(now.cbegin(), now.cend(), same))
      continue; // lowered already: its first priority is the one kept
    now.append({p.pid, *start, *was});
  }
  all += now;
  // Recorded before anything changes: a crash from here on strands nothing.
  QString reason;
  // The store is written only when something new was found. A failed write throws before any
  // priority changes.
  if (m_store && !now.isEmpty() && !m_store->set(QString::fromLatin1(kStoreKey), toJson_(all), &reason))
    throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  int lowered = 0;
  for (const Lowered& l : now)
    lowered += os::setProcessPriority(l.pid, os::loweredPriority()) ? 1 : 0;
  m_lowered = all;
  m_active = true;
  qCInfo(lcTweaks, "%d background programs lowered", lowered);
  return lowered;
}

void BackgroundPriority::restore() {
  QMutexLocker lock(&m_mutex);
  putBack_(recorded_());
  m_lowered.clear();
  m_active = false;
  // The key is removed only when it is present. A failed removal throws after the priorities have
  // already been put back.
  if (m_store && m_store->contains(QString::fromLatin1(kStoreKey))) {
    QString reason;
    if (!m_store->remove(QString::fromLatin1(kStoreKey), &reason))
      throw std::runtime_error("não foi possível gravar o estado dos ajustes: " + reason.toStdString());
  }
}

void BackgroundPriority::restoreRecord(const QJsonValue& record) {
  putBack_(fromJson_(record));
}

bool BackgroundPriority::active() const {
  QMutexLocker lock(&m_mutex);
  // A record left in the store by an earlier run also counts as active.
  return m_active || (m_store && m_store->contains(QString::fromLatin1(kStoreKey)));
}

} // namespace tw
