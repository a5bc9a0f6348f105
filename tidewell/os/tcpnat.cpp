/*
 * Tracks game TCP connections that are turned toward a local proxy, keyed by the game's source
 * port, and rewrites their IPv4 packets both ways under one mutex. redirect registers a connection
 * from its first packet, reflect rewrites each later packet and notes its flags, and expire drops
 * entries that closed or went idle.
 */
#include "tcpnat.h"

namespace tw::os {

// closedMs is set once, at the first RST or when both sides have sent FIN; a negative value counts
// as still open.
void TcpReflector::note_(Entry& e, std::uint8_t flags, bool fromGame, std::int64_t nowMs) {
  e.lastMs = nowMs;
  if (flags & kTcpFin)
    (fromGame ? e.finFromGame : e.finFromProxy) = true;
  if (e.closedMs < 0 && ((flags & kTcpRst) || (e.finFromGame && e.finFromProxy)))
    e.closedMs = nowMs;
}

bool TcpReflector::redirect(std::span<std::uint8_t> syn, std::int64_t nowMs) {
  const auto t = parseIpv4(syn);
  if (!t || t->protocol != kProtoTcp)
    return false;
  {
    std::lock_guard lock(m_mutex);
    Entry e;
    e.local = t->src;
    e.server = t->dst;
    e.lastMs = nowMs;
    m_entries[t->src.port] = e; // a reused port starts a new connection
  }
  // The packet then runs from the server's address at the game's port to the proxy's port on the
  // game's address, so the proxy takes the server's address as its peer.
  return rewriteIpv4(syn, {t->dst.addr, t->src.port}, {t->src.addr, m_proxyPort});
}

bool TcpReflector::reflect(std::span<std::uint8_t> packet, std::int64_t nowMs) {
  const auto t = parseIpv4(packet);
  if (!t || t->protocol != kProtoTcp)
    return false;
  std::lock_guard lock(m_mutex);
  if (t->src.port == m_proxyPort) {
    // The proxy answering "the server" at the game's port.
    auto it = m_entries.find(t->dst.port);
    if (it == m_entries.end() || it->second.local.addr != t->src.addr ||
        it->second.server.addr != t->dst.addr)
      return false;
    note_(it->second, t->tcpFlags, false, nowMs);
    return rewriteIpv4(packet, it->second.server, it->second.local);
  }
  auto it = m_entries.find(t->src.port);
  if (it == m_entries.end() || !(it->second.local == t->src) || !(it->second.server == t->dst))
    return false;
  note_(it->second, t->tcpFlags, true, nowMs);
  return rewriteIpv4(packet, {t->dst.addr, t->src.port}, {t->src.addr, m_proxyPort});
}

std::optional<Ipv4Endpoint> TcpReflector::original(std::uint16_t gamePort) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(gamePort);
  if (it == m_entries.end())
    return std::nullopt;
  return it->second.server;
}

void TcpReflector::expire(std::int64_t nowMs) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    const Entry& e = it->second;
    // A closed entry stays for kLingerMs after closing, and any entry unseen for kIdleMs also
    // goes.
    const bool closed = e.closedMs >= 0 && nowMs - e.closedMs >= kLingerMs;
    const bool idle = nowMs - e.lastMs >= kIdleMs;
    it = closed || idle ? m_entries.erase(it) : std::next(it);
  }
}

std::size_t TcpReflector::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

} // namespace tw::os
