#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twr {

struct RelayConfig {
  sockaddr_in listen{};                               // UDP address to serve on
  std::optional<std::string> secret;                  // shared secret (uid = exp = 0)
  std::optional<std::vector<std::uint8_t>> masterKey; // per-user keys derived from it
  bool allowPrivateTargets = false;                   // loopback/private game servers (tests, LAN)

  // Test knobs.
  int delayMs = 0;                // added to every datagram the relay sends
  double dropRate = 0;            // fraction of received datagrams ignored
  bool noPong = false;            // stop answering PING
  bool refuseTcp = false;         // refuse every TCP open
  int dropEvery = 0;              // ignore every Nth received datagram
  int dropDownEvery = 0;          // do not send every Nth new DOWN (kept for LOST)
  std::uint32_t downSeqStart = 1; // first DOWN number of a flow
  bool ignoreLost = false;        // never answer LOST
  bool noUpRepair = false;        // never ask the client for missing UP numbers
  bool noFec = false;             // ignore "fec" in OPEN, as a relay from before it
  // Test: game servers at this address are reached at another one instead
  // (lets a loopback test use a public-looking server address).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rewriteTarget; // host order
  int resolveDelayMs = 0; // every host name lookup first waits this long

  // Limits that keep memory and descriptors bounded whatever clients send.
  // The totals are lowered at start when the descriptor limit is smaller.
  double flowIdleSecs = 60;
  double tcpIdleSecs = 120;
  std::size_t maxFlows = 8192;
  std::size_t maxTcp = 1024;
  std::size_t maxFlowsPerUser = 256; // per credential uid (the shared secret is uid 0)
  std::size_t maxTcpPerUser = 128;
};

} // namespace twr
