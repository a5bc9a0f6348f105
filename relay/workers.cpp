#include "workers.h"

#include "tidewell/engine/envelope.h"

#include <QtGlobal>

#include <linux/filter.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace twr {
namespace {
// Offset of the envelope's id in a datagram: after the magic, format and
// type bytes, the uid and the expiry.
constexpr std::uint32_t kIdOffset = 11;
static_assert(kIdOffset + 4 <= tw::Envelope::kHeaderSize);
} // namespace

bool steerByEnvelopeId(int fd, std::uint32_t count) {
  // A reuseport program sees the datagram from its UDP payload on and
  // returns the index of the socket in the group; a datagram too short to
  // hold an id ends the program with 0 (the first worker, which drops it).
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIdOffset), // A = id (network order read as big-endian)
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

RelayWorkers::RelayWorkers(const RelayConfig& config, int workers)
    : m_config(config),
      m_usage(config.maxFlows, config.maxTcp, config.maxFlowsPerUser, config.maxTcpPerUser) {
  const auto count = static_cast<std::uint32_t>(std::max(1, workers));
  for (std::uint32_t i = 0; i < count; ++i)
    m_servers.push_back(std::make_unique<RelayServer>(m_config, m_usage, WorkerPlace{i, count}));
}

RelayWorkers::~RelayWorkers() = default;

bool RelayWorkers::start() {
  const bool shared = m_servers.size() > 1;
  // The first socket takes the port (perhaps one the kernel picks); the
  // others join it, in order, so worker i is socket i of the group.
  if (!m_servers.front()->start(m_config.listen, shared))
    return false;
  const sockaddr_in bound = m_servers.front()->localAddress();
  bool steered = shared;
  for (std::size_t i = 1; steered && i < m_servers.size(); ++i)
    steered = m_servers[i]->start(bound, true);
  if (steered)
    steered = steerByEnvelopeId(m_servers.front()->fd(), static_cast<std::uint32_t>(m_servers.size()));
  if (shared && !steered) {
    qWarning("relay: cannot share the port among %zu workers; running on one", m_servers.size());
    m_servers.resize(1);
    m_servers.front() = std::make_unique<RelayServer>(m_config, m_usage);
    if (!m_servers.front()->start(bound, false))
      return false;
  }
  m_usage.fitToDescriptors();
  qInfo("relay: %zu worker%s", m_servers.size(), m_servers.size() == 1 ? "" : "s");
  return true;
}

int RelayWorkers::run() {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < m_servers.size(); ++i)
    threads.emplace_back([this, i, &failed] {
      if (m_servers[i]->run() != 0)
        failed.store(1);
    });
  const int first = m_servers.front()->run();
  RelayServer::requestStop(); // one worker failing ends them all
  for (auto& t : threads)
    t.join();
  return first != 0 ? first : failed.load();
}

} // namespace twr
