#pragma once
// Two-way NAT that reflects the game's redirected TCP connections to a local
// proxy port, where the platform gives packets rather than a kernel redirect:
//
//   game  -> server   L:g -> S:s   becomes   S:g -> L:P   (inbound, to the proxy)
//   proxy -> "server" L:P -> S:g   becomes   S:s -> L:g   (inbound, to the game)
//
// The proxy sees each connection coming from port g, the game's own port, so
// the original destination is looked up by that port. Entries end 10 s after
// a RST or a FIN in both directions, or after 2 minutes without a packet.
// Thread-safe.
#include "packet.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace tw::os {

class TcpReflector {
public:
  static constexpr std::int64_t kIdleMs = 120000;
  static constexpr std::int64_t kLingerMs = 10000;

  explicit TcpReflector(std::uint16_t proxyPort) : m_proxyPort(proxyPort) {}

  std::uint16_t proxyPort() const { return m_proxyPort; }

  // Starts reflecting the connection whose first packet (SYN) this is and
  // rewrites it for the proxy. False for anything but an IPv4 TCP packet.
  bool redirect(std::span<std::uint8_t> syn, std::int64_t nowMs);

  // Rewrites a packet of a reflected connection (either side) in place.
  // True when it was one and must now be delivered inbound; false for any
  // other packet, which is left untouched.
  bool reflect(std::span<std::uint8_t> packet, std::int64_t nowMs);

  // The original destination of the connection from the game's port g.
  std::optional<Ipv4Endpoint> original(std::uint16_t gamePort) const;

  void expire(std::int64_t nowMs);
  std::size_t size() const;

private:
  struct Entry {
    Ipv4Endpoint local;  // the game's socket L:g
    Ipv4Endpoint server; // original destination S:s
    std::int64_t lastMs = 0;
    bool finFromGame = false, finFromProxy = false;
    std::int64_t closedMs = -1;
  };
  void note_(Entry& e, std::uint8_t flags, bool fromGame, std::int64_t nowMs);

  const std::uint16_t m_proxyPort;
  mutable std::mutex m_mutex;
  std::map<std::uint16_t, Entry> m_entries; // by the game's port
};

} // namespace tw::os
