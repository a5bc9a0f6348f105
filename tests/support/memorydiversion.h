#pragma once
// Test support: an in-memory tw::os::Diversion. A test feeds outbound
// packets, flow events and TCP connection attempts; the code under test
// receives them as from a real backend, and every verdict and injection is
// recorded for the test to inspect. Socket tables and process names are
// whatever the test sets. Qt-free; thread-safe.
#include "tidewell/os/divert.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tw::test {

class MemoryDiversion final : public tw::os::Diversion {
public:
  // Dropped is recorded like the others even though drop() returns nothing.
  enum class Verdict { Reinjected, Dropped, Exempted, Redirected };

  // data is copied from the Packet passed to the verdict call, so the test sees the bytes the code
  // under test held at that moment.
  struct Decision {
    Verdict verdict;
    std::uint64_t id; // the number feed()/feedTcpConnect() returned
    std::vector<std::uint8_t> data;
  };

  struct Injection {
    std::vector<std::uint8_t> data;
    std::uint32_t ifIndex;
    std::uint32_t subIfIndex;
  };

  // A port of zero turns TCP redirection off: receiveTcpConnect() and redirectTcp() return false
  // and tcpRedirectProblem() gives a reason. flowEvents false makes receiveFlowEvent() return
  // false at once.
  explicit MemoryDiversion(std::uint16_t tcpRedirectPort = 0, bool flowEvents = true)
      : m_tcpPort(tcpRedirectPort), m_flowEvents(flowEvents) {}

  // --- feeding ------------------------------------------------------------

  // Queues an outbound packet; returns its id (1, 2, ...).
  std::uint64_t feed(std::vector<std::uint8_t> data, tw::os::PacketMeta meta = {}) {
    // feed() and feedTcpConnect() draw ids from one counter, so feed, feedTcpConnect, feed give 1,
    // 2, 3 and no packet shares an id with a SYN.
    return push(m_packets, std::move(data), meta);
  }
  // A UDP datagram built with tw::os::buildIpv4Udp.
  std::uint64_t feedUdp(tw::os::Ipv4Endpoint src, tw::os::Ipv4Endpoint dst,
                        std::span<const std::uint8_t> payload, std::uint32_t ifIndex = 1,
                        std::uint32_t subIfIndex = 0) {
    tw::os::PacketMeta meta;
    meta.ifIndex = ifIndex;
    meta.subIfIndex = subIfIndex;
    return feed(tw::os::buildIpv4Udp(src, dst, payload), meta);
  }
  std::uint64_t feedTcpConnect(std::vector<std::uint8_t> syn, tw::os::PacketMeta meta = {}) {
    // SYNs go to their own queue and come out only through receiveTcpConnect().
    return push(m_syns, std::move(syn), meta);
  }
  void feedFlowEvent(const tw::os::FlowEvent& e) {
    {
      std::lock_guard lock(m_mutex);
      // Events are queued even when flow events are off, but then they are never delivered.
      m_events.push_back(e);
    }
    m_cv.notify_all();
  }

  void setUdpTable(std::vector<tw::os::SocketEntry> t) {
    std::lock_guard lock(m_mutex);
    m_udpTable = std::move(t);
  }
  void setTcpTable(std::vector<tw::os::SocketEntry> t) {
    std::lock_guard lock(m_mutex);
    m_tcpTable = std::move(t);
  }
  void setProcessName(std::uint32_t pid, std::string name) {
    std::lock_guard lock(m_mutex);
    m_names[pid] = std::move(name);
  }
  // Makes later injections report failure (the packet is still recorded).
  void setInjectionFails(bool fails) {
    std::lock_guard lock(m_mutex);
    m_injectFails = fails;
  }

  // --- observing ----------------------------------------------------------

  std::vector<Decision> decisions() const {
    std::lock_guard lock(m_mutex);
    return m_decisions;
  }
  std::optional<Decision> decisionFor(std::uint64_t id) const {
    std::lock_guard lock(m_mutex);
    // At most one decision exists per id, because decide() refuses a token that is no longer in
    // flight.
    for (const auto& d : m_decisions)
      if (d.id == id)
        return d;
    return std::nullopt;
  }
  std::vector<Injection> injections() const {
    std::lock_guard lock(m_mutex);
    return m_injections;
  }
  // Packets received but still without a verdict.
  std::size_t undecided() const {
    std::lock_guard lock(m_mutex);
    return m_inFlight.size();
  }
  // Packets fed but not received yet.
  std::size_t queued() const {
    std::lock_guard lock(m_mutex);
    return m_packets.size() + m_syns.size();
  }
  // Waits (up to the deadline) until the packet with this id has a verdict.
  std::optional<Decision> waitForDecision(std::uint64_t id,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& d : m_decisions)
        if (d.id == id)
          return d;
      // Any notify causes a rescan. close() does not end the wait early; only a match or the
      // deadline does.
      if (m_cv.wait_until(lock, until) == std::cv_status::timeout)
        return std::nullopt;
    }
  }
  // Ids given a verdict twice, or given one without being received.
  std::vector<std::uint64_t> faultyVerdicts() const {
    std::lock_guard lock(m_mutex);
    return m_doubleVerdicts;
  }
  bool closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }

  // --- tw::os::Diversion --------------------------------------------------

  bool receive(tw::os::Packet& p) override { return pop(m_packets, p); }
  bool reinject(const tw::os::Packet& p) override { return decide(p, Verdict::Reinjected); }
  // The result of decide() is ignored, so a faulty drop shows up only in faultyVerdicts().
  void drop(const tw::os::Packet& p) override { decide(p, Verdict::Dropped); }
  bool exempt(const tw::os::Packet& p) override { return decide(p, Verdict::Exempted); }

  bool injectInbound(std::span<const std::uint8_t> ipPacket, std::uint32_t ifIndex,
                     std::uint32_t subIfIndex) override {
    bool ok;
    {
      std::lock_guard lock(m_mutex);
      // The packet is recorded even after close() or while failure is set; only the return value
      // reflects those.
      m_injections.push_back({{ipPacket.begin(), ipPacket.end()}, ifIndex, subIfIndex});
      ok = !m_closed && !m_injectFails;
    }
    m_cv.notify_all();
    return ok;
  }

  bool hasFlowEvents() const override { return m_flowEvents; }
  bool receiveFlowEvent(tw::os::FlowEvent& e) override {
    if (!m_flowEvents)
      return false;
    std::unique_lock lock(m_mutex);
    // After close() this returns false even if events are still queued.
    m_cv.wait(lock, [&] { return m_closed || !m_events.empty(); });
    if (m_closed)
      return false;
    e = m_events.front();
    m_events.pop_front();
    return true;
  }

  bool tcpRedirectActive() const override { return m_tcpPort != 0; }
  std::string tcpRedirectProblem() const override { return m_tcpPort ? std::string() : "sem porta"; }
  // With no port this returns false without blocking, and fed SYNs stay queued.
  bool receiveTcpConnect(tw::os::Packet& syn) override { return m_tcpPort != 0 && pop(m_syns, syn); }
  bool redirectTcp(const tw::os::Packet& syn) override {
    return m_tcpPort != 0 && decide(syn, Verdict::Redirected);
  }

  std::optional<std::vector<tw::os::SocketEntry>> udpSocketTable() override {
    std::lock_guard lock(m_mutex);
    return m_udpTable;
  }
  std::optional<std::vector<tw::os::SocketEntry>> tcpSocketTable() override {
    std::lock_guard lock(m_mutex);
    return m_tcpTable;
  }
  std::string processNameOf(std::uint32_t pid) override {
    std::lock_guard lock(m_mutex);
    const auto it = m_names.find(pid);
    return it == m_names.end() ? std::string() : it->second;
  }

  void close() override {
    {
      std::lock_guard lock(m_mutex);
      // close() is one-way: nothing resets m_closed, so every later blocking read returns false.
      m_closed = true;
    }
    m_cv.notify_all();
  }

private:
  struct Fed {
    std::uint64_t id;
    std::vector<std::uint8_t> data;
    tw::os::PacketMeta meta;
  };

  std::uint64_t push(std::deque<Fed>& q, std::vector<std::uint8_t> data, const tw::os::PacketMeta& meta) {
    std::uint64_t id;
    {
      std::lock_guard lock(m_mutex);
      id = ++m_nextId;
      q.push_back({id, std::move(data), meta});
    }
    m_cv.notify_all();
    return id;
  }

  bool pop(std::deque<Fed>& q, tw::os::Packet& p) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_closed || !q.empty(); });
    // Closing takes priority over queued items: packets still waiting stay in the queue and keep
    // counting in queued().
    if (m_closed)
      return false;
    Fed f = std::move(q.front());
    q.pop_front();
    p.data = std::move(f.data);
    p.meta = f.meta;
    p.token = f.id;
    // Only the key's presence is used. undecided() counts it, and decide() erases it.
    m_inFlight[f.id] = true;
    return true;
  }

  // A second verdict for one packet is a fault of the code under test.
  bool decide(const tw::os::Packet& p, Verdict v) {
    {
      std::lock_guard lock(m_mutex);
      // Erase finds nothing both for a second verdict and for a token that was never popped, such
      // as a Packet the test built itself. Both cases are logged and refused.
      if (m_inFlight.erase(p.token) == 0) {
        m_doubleVerdicts.push_back(p.token);
        return false;
      }
      m_decisions.push_back({v, p.token, p.data});
    }
    m_cv.notify_all();
    return true;
  }

  const std::uint16_t m_tcpPort;
  const bool m_flowEvents;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::deque<Fed> m_packets, m_syns;
  std::deque<tw::os::FlowEvent> m_events;
  std::map<std::uint64_t, bool> m_inFlight;
  std::vector<Decision> m_decisions;
  std::vector<std::uint64_t> m_doubleVerdicts;
  std::vector<Injection> m_injections;
  // Both tables start present but empty, so the socket table calls return an empty list rather
  // than nullopt until the test sets one.
  std::optional<std::vector<tw::os::SocketEntry>> m_udpTable = std::vector<tw::os::SocketEntry>{};
  std::optional<std::vector<tw::os::SocketEntry>> m_tcpTable = std::vector<tw::os::SocketEntry>{};
  std::map<std::uint32_t, std::string> m_names;
  // Pre-incremented in push(), so the first id is 1 and 0 is never handed out.
  std::uint64_t m_nextId = 0;
  bool m_closed = false;
  bool m_injectFails = false;
};

} // namespace tw::test
