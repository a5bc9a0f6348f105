#pragma once
// Which of a user's sockets belong to their games, as that user's window
// reports them. The service may not look into another user's processes
// (/proc/PID/fd); the window may, and what it says concerns only its own
// user's traffic, the only traffic the service diverts for it.
//
// ReportedTablesDiversion puts those tables behind the diversion the
// capture uses: its socket and process questions are answered from them,
// everything else goes to the platform's diversion.
#include "tidewell/engine/serviceprotocol.h"
#include "tidewell/os/divert.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tw {

class ReportedTables {
public:
  using Ask = std::function<void()>;   // asks the window for fresh tables; any thread
  static constexpr int kFreshMs = 250; // tables this recent are used as they are
  static constexpr int kWaitMs = 500;  // how long a question waits for fresh ones

  explicit ReportedTables(Ask ask) : m_ask(std::move(ask)) {}

  void update(service::GameTables tables);
  // The last tables, after asking for fresh ones (and waiting a moment)
  // when they are older than maxAgeMs. Never on the packet thread.
  service::GameTables fresh(int maxAgeMs = kFreshMs);
  service::GameTables last() const;
  // Runs fn on the last tables without copying them (the packet thread asks).
  template <class Fn> auto read(Fn fn) const {
    std::lock_guard lock(m_mutex);
    return fn(m_tables);
  }

private:
  using Clock = std::chrono::steady_clock;
  Ask m_ask;
  mutable std::mutex m_mutex;
  std::condition_variable m_updated;
  service::GameTables m_tables;
  Clock::time_point m_at{};
  Clock::time_point m_askedAt{};
  bool m_asking = false; // a question is out and not answered yet
  std::uint64_t m_version = 0;
};

class ReportedTablesDiversion : public os::Diversion {
public:
  ReportedTablesDiversion(std::unique_ptr<os::Diversion> inner, std::shared_ptr<ReportedTables> tables)
      : m_inner(std::move(inner)), m_tables(std::move(tables)) {}

  bool receive(os::Packet& packet) override { return m_inner->receive(packet); }
  bool reinject(const os::Packet& packet) override { return m_inner->reinject(packet); }
  void drop(const os::Packet& packet) override { m_inner->drop(packet); }
  bool exempt(const os::Packet& packet) override { return m_inner->exempt(packet); }
  void hold(const os::Packet& packet) override { m_inner->hold(packet); }
  bool injectInbound(std::span<const std::uint8_t> ipPacket, std::uint32_t ifIndex,
                     std::uint32_t subIfIndex) override {
    return m_inner->injectInbound(ipPacket, ifIndex, subIfIndex);
  }
  bool hasFlowEvents() const override { return m_inner->hasFlowEvents(); }
  bool receiveFlowEvent(os::FlowEvent& event) override { return m_inner->receiveFlowEvent(event); }
  bool tcpRedirectActive() const override { return m_inner->tcpRedirectActive(); }
  std::string tcpRedirectProblem() const override { return m_inner->tcpRedirectProblem(); }
  bool receiveTcpConnect(os::Packet& syn) override { return m_inner->receiveTcpConnect(syn); }
  bool redirectTcp(const os::Packet& syn) override { return m_inner->redirectTcp(syn); }
  void close() override { m_inner->close(); }

  // The socket-table and TCP threads may wait for fresh tables.
  std::optional<std::vector<os::SocketEntry>> udpSocketTable() override { return m_tables->fresh().udp; }
  // A new connection's socket is younger than any table: always asked anew.
  std::optional<std::vector<os::SocketEntry>> tcpSocketTable() override { return m_tables->fresh(0).tcp; }
  std::vector<os::ProcessInfo> processes() override { return m_tables->last().processes; }
  std::string processNameOf(std::uint32_t pid) override;
  // Asked on the packet thread: from the last tables, never waiting.
  std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                                 const std::vector<std::uint32_t>& pids) override;

private:
  std::unique_ptr<os::Diversion> m_inner;
  std::shared_ptr<ReportedTables> m_tables;
};

} // namespace tw
