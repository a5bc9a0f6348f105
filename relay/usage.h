#pragma once
// What the relay's flows and TCP connections hold, shared by its workers:
// the totals and each credential uid's quota hold for the relay as a whole,
// whichever worker a flow landed on.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace twr {

class Usage {
public:
  Usage(std::size_t maxFlows, std::size_t maxTcp, std::size_t maxFlowsPerUser, std::size_t maxTcpPerUser);

  enum class Refusal { None, Full, UserLimit };
  // One flow (tcp false) or TCP connection more for uid, when both limits allow.
  Refusal take(std::uint32_t uid, bool tcp);
  // One of uid's flows or TCP connections ended: its share is given back.
  void release(std::uint32_t uid, bool tcp);

  // Every exit flow holds a socket towards its game server and every TCP
  // connection one towards its destination: raises the soft descriptor
  // limit as far as the hard one allows and lowers the totals until their
  // sockets fit beside the descriptors already open. Once, after the
  // workers' own sockets exist.
  void fitToDescriptors();
  std::size_t maxFlows() const { return m_maxFlows; }
  std::size_t maxTcp() const { return m_maxTcp; }

private:
  struct Held {
    std::size_t flows = 0, tcp = 0;
  };
  std::size_t m_maxFlows, m_maxTcp;
  const std::size_t m_maxFlowsPerUser, m_maxTcpPerUser;
  std::mutex m_mutex;
  std::size_t m_flows = 0, m_tcp = 0;
  std::unordered_map<std::uint32_t, Held> m_users; // uids holding something
};

} // namespace twr
