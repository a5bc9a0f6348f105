#pragma once
// The relay on several cores: one RelayServer per worker thread, each with a
// socket of its own on the same UDP port (SO_REUSEPORT). A steering program
// attached to the port hands every datagram to the worker chosen by its
// envelope's id, so all the datagrams of a flow, of a TCP tunnel and the
// PONG of a worker's own probe reach the worker that holds their state.
// The flow and TCP limits are shared (Usage).
#include "relayserver.h"

#include <memory>
#include <vector>

namespace twr {

class RelayWorkers {
public:
  RelayWorkers(const RelayConfig& config, int workers);
  ~RelayWorkers();

  // Binds every worker's socket and attaches the steering program. Where
  // the program cannot be attached, the relay runs on one worker (with a
  // warning): datagrams spread by address would split flows.
  bool start();
  int workers() const { return static_cast<int>(m_servers.size()); }
  sockaddr_in localAddress() const { return m_servers.front()->localAddress(); }
  // Worker i (0 <= i < workers()), for its counters; the set of workers is
  // fixed once start() has returned.
  const RelayServer& worker(int i) const { return *m_servers[std::size_t(i)]; }
  const Usage& usage() const { return m_usage; }
  // Runs the workers until RelayServer::requestStop(); the first one on the
  // calling thread. The signal handler only sets the stop flag, so the
  // signals may arrive on any thread.
  int run();

private:
  RelayConfig m_config;
  Usage m_usage;
  std::vector<std::unique_ptr<RelayServer>> m_servers;
};

// Attaches the program that sends a datagram to socket (envelope id % count)
// of fd's SO_REUSEPORT group; false when the kernel refuses it.
bool steerByEnvelopeId(int fd, std::uint32_t count);

} // namespace twr
