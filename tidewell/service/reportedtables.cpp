/*
 * Keeps the socket and process tables a user's window last reported, behind one mutex. update
 * stores them and wakes any waiter. fresh returns them as they are when recent, or else asks the
 * window once and waits up to kWaitMs for a newer version. The diversion answers packet-thread
 * questions from the last tables through read, which never waits.
 */
#include "reportedtables.h"

#include <algorithm>

namespace tw {

void ReportedTables::update(service::GameTables tables) {
  {
    std::lock_guard lock(m_mutex);
    m_tables = std::move(tables);
    m_at = Clock::now();
    m_asking = false;
    ++m_version;
  }
  m_updated.notify_all();
}

service::GameTables ReportedTables::fresh(int maxAgeMs) {
  std::unique_lock lock(m_mutex);
  const auto now = Clock::now();
  // A maxAgeMs of 0 never takes this path, so the TCP table is always asked anew. With the default
  // 250, tables 100 ms old are returned unchanged.
  if (maxAgeMs > 0 && now - m_at < std::chrono::milliseconds(maxAgeMs))
    return m_tables;
  // One question at a time: a window that does not answer is not asked
  // again at every packet.
  if (!m_asking || now - m_askedAt >= std::chrono::milliseconds(kWaitMs)) {
    m_asking = true;
    m_askedAt = now;
    // The ask runs unlocked, so a callback that answers at once through update can take the mutex
    // itself.
    lock.unlock();
    m_ask();
    lock.lock();
  }
  // Any update after this point ends the wait. On a timeout the older tables are returned.
  const std::uint64_t version = m_version;
  m_updated.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_version != version; });
  return m_tables;
}

service::GameTables ReportedTables::last() const {
  std::lock_guard lock(m_mutex);
  return m_tables;
}

std::string ReportedTablesDiversion::processNameOf(std::uint32_t pid) {
  return m_tables->read([pid](const service::GameTables& t) -> std::string {
    for (const os::ProcessInfo& p : t.processes)
      if (p.pid == pid)
        return p.name;
    return {};
  });
}

std::optional<std::uint32_t>
ReportedTablesDiversion::udpPortOwnerAmong(std::uint16_t localPort, const std::vector<std::uint32_t>& pids) {
  return m_tables->read([&](const service::GameTables& t) -> std::optional<std::uint32_t> {
    for (const os::SocketEntry& s : t.udp)
      if (s.local.port == localPort && std::find(pids.begin(), pids.end(), s.pid) != pids.end())
        return s.pid;
    return std::nullopt;
  });
}

} // namespace tw
