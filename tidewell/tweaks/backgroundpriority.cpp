#include "backgroundpriority.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/priority.h"

#include <array>
#include <string_view>

namespace tw {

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

int BackgroundPriority::lower(bool keepFirst) {
  QMutexLocker lock(&m_mutex);
  if (keepFirst && !m_previous.isEmpty())
    return 0;
  QHash<std::uint32_t, int> previous;
  for (const os::ProcessInfo& p : os::runningProcesses()) {
    if (!isBackgroundProgram(p.name) || previous.contains(p.pid))
      continue;
    const std::optional<int> was = os::processPriority(p.pid);
    if (!was || !os::setProcessPriority(p.pid, os::loweredPriority()))
      continue; // not ours to change
    previous.insert(p.pid, *was);
  }
  m_previous = previous;
  m_active = true;
  qCInfo(lcTweaks, "%d background programs lowered", int(previous.size()));
  return int(previous.size());
}

void BackgroundPriority::restore() {
  QMutexLocker lock(&m_mutex);
  for (auto it = m_previous.cbegin(); it != m_previous.cend(); ++it)
    os::setProcessPriority(it.key(), it.value()); // an ended process is skipped
  m_previous.clear();
  m_active = false;
}

bool BackgroundPriority::active() const {
  QMutexLocker lock(&m_mutex);
  return m_active;
}

} // namespace tw
