// Packet-driver backend of the diversion layer: WinDivert.dll, loaded at run
// time from the application folder (or its "_internal" folder), with three
// kinds of handle: flow events (sniffed, receive-only), outbound UDP packets
// and, with a redirect port, outbound TCP: the game's chosen connections are
// reflected to the local proxy and back by a two-way NAT (tcpnat.h).
#include "../divert.h"

#include "../paths.h"
#include "../tcpnat.h"
#include "divertdriver.h"
#include "wide.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tw::os {

namespace {

using namespace win;

const char* const kTextNoDll = "WinDivert.dll não encontrado";
const char* const kTextNoTcp = "Redirecionamento TCP não solicitado.";

constexpr const char* kFlowFilter = "outbound and udp";
constexpr const char* kPacketFilter = "outbound and ip and udp and !loopback";
// Every outbound TCP packet: new connections are offered to the capture, the
// packets of reflected ones (game and proxy side) are rewritten here.
constexpr const char* kTcpFilter = "outbound and ip and tcp and !loopback";
constexpr std::uint64_t kTokenTcp = 1;

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
constexpr DWORD kErrorInsufficientBuffer = 122;

struct Driver {
  HMODULE module = nullptr;
  DivertOpenFn open = nullptr;
  DivertRecvFn recv = nullptr;
  DivertSendFn send = nullptr;
  DivertCloseFn close = nullptr;
  DivertChecksumsFn checksums = nullptr;
  bool complete() const { return open && recv && send && close && checksums; }
};

// Loads the library once (a failed load is tried again next time) and
// reports whether all five functions are there.
const Driver* loadDriver() {
  static std::mutex mutex;
  static Driver driver;
  std::lock_guard lock(mutex);
  if (!driver.module) {
    const std::string dir = executableDir();
    if (dir.empty())
      return nullptr;
    for (const char* rel : {"/WinDivert.dll", "/_internal/WinDivert.dll"}) {
      std::wstring path = widen(dir + rel);
      for (auto& c : path)
        if (c == L'/')
          c = L'\\';
      driver.module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (driver.module)
        break;
    }
    if (!driver.module)
      return nullptr;
    auto get = [](const char* name) {
      return reinterpret_cast<void*>(::GetProcAddress(driver.module, name));
    };
    driver.open = reinterpret_cast<DivertOpenFn>(get("WinDivertOpen"));
    driver.recv = reinterpret_cast<DivertRecvFn>(get("WinDivertRecv"));
    driver.send = reinterpret_cast<DivertSendFn>(get("WinDivertSend"));
    driver.close = reinterpret_cast<DivertCloseFn>(get("WinDivertClose"));
    driver.checksums = reinterpret_cast<DivertChecksumsFn>(get("WinDivertHelperCalcChecksums"));
  }
  return driver.complete() ? &driver : nullptr;
}

bool valid(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

class DriverDiversion final : public Diversion {
public:
  DriverDiversion(const Driver& d, const DiversionOptions& options) : m_d(d) {
    HANDLE flow = m_d.open(kFlowFilter, kLayerFlow, 0, kFlagSniff | kFlagRecvOnly);
    if (!valid(flow))
      throw std::runtime_error(windivertError("FLOW", ::GetLastError()));
    HANDLE packets = m_d.open(kPacketFilter, kLayerNetwork, 0, 0);
    if (!valid(packets)) {
      const DWORD err = ::GetLastError();
      m_d.close(flow);
      throw std::runtime_error(windivertError("NETWORK", err));
    }
    m_flow = flow;
    m_packets = packets;
    if (options.tcpRedirectPort != 0) {
      HANDLE tcp = m_d.open(kTcpFilter, kLayerNetwork, 0, 0);
      if (valid(tcp)) {
        m_reflector = std::make_unique<TcpReflector>(options.tcpRedirectPort);
        m_tcp = tcp;
      } else {
        m_tcpProblem = windivertError("TCP", ::GetLastError());
      }
    }
  }

  ~DriverDiversion() override { close(); }

  bool receive(Packet& p) override {
    for (;;) {
      HANDLE h = m_packets.load();
      if (m_closed.load() || !valid(h))
        return false;
      p.data.resize(65536);
      DivertAddress addr{};
      UINT len = 0;
      if (!m_d.recv(h, p.data.data(), static_cast<UINT>(p.data.size()), &len, &addr)) {
        if (::GetLastError() == kErrorInsufficientBuffer && !m_closed.load())
          continue;
        p.data.clear();
        return false;
      }
      p.data.resize(std::min<std::size_t>(len, p.data.size()));
      p.meta = PacketMeta{};
      p.meta.ifIndex = addr.network.ifIdx;
      p.meta.subIfIndex = addr.network.subIfIdx;
      p.meta.direction = addr.outbound() ? Direction::Outbound : Direction::Inbound;
      p.token = 0;
      std::memcpy(p.native.data(), &addr, sizeof(addr));
      return true;
    }
  }

  bool reinject(const Packet& p) override {
    HANDLE h = p.token == kTokenTcp ? m_tcp.load() : m_packets.load();
    if (!valid(h))
      return false;
    DivertAddress addr;
    std::memcpy(&addr, p.native.data(), sizeof(addr));
    return m_d.send(h, p.data.data(), static_cast<UINT>(p.data.size()), nullptr, &addr);
  }

  // A diverted packet that is not sent again is gone.
  void drop(const Packet&) override {}

  bool injectInbound(std::span<const std::uint8_t> ipPacket, std::uint32_t ifIndex,
                     std::uint32_t subIfIndex) override {
    HANDLE h = m_packets.load();
    if (!valid(h) || ipPacket.size() < kIpv4HeaderSize + kUdpHeaderSize || ipPacket.size() > 65535)
      return false;
    thread_local std::vector<std::uint8_t> buf;
    buf.assign(ipPacket.begin(), ipPacket.end());
    DivertAddress addr{};
    addr.setLayer(kLayerNetwork);
    addr.setOutbound(false);
    addr.network.ifIdx = ifIndex;
    addr.network.subIfIdx = subIfIndex;
    m_d.checksums(buf.data(), static_cast<UINT>(buf.size()), &addr, 0);
    return m_d.send(h, buf.data(), static_cast<UINT>(buf.size()), nullptr, &addr);
  }

  bool hasFlowEvents() const override { return true; }

  bool receiveFlowEvent(FlowEvent& e) override {
    for (;;) {
      HANDLE h = m_flow.load();
      if (m_closed.load() || !valid(h))
        return false;
      // Flow events carry no packet.
      std::uint8_t buf[64];
      DivertAddress addr{};
      UINT len = 0;
      if (!m_d.recv(h, buf, sizeof(buf), &len, &addr)) {
        if (::GetLastError() == kErrorInsufficientBuffer && !m_closed.load())
          continue;
        return false;
      }
      if (addr.layer() != kLayerFlow || addr.ipv6())
        continue;
      const std::uint32_t ev = addr.event();
      if (ev != kEventFlowEstablished && ev != kEventFlowDeleted)
        continue;
      e.established = ev == kEventFlowEstablished;
      e.local = {addr.flow.localAddr[0], addr.flow.localPort};
      e.remote = {addr.flow.remoteAddr[0], addr.flow.remotePort};
      e.pid = addr.flow.processId;
      return true;
    }
  }

  bool tcpRedirectActive() const override { return valid(m_tcp.load()); }
  std::string tcpRedirectProblem() const override { return m_tcpProblem; }

  // Reflects the packets of redirected connections itself and hands only
  // the first packet of each new connection to the caller.
  bool receiveTcpConnect(Packet& syn) override {
    for (;;) {
      HANDLE h = m_tcp.load();
      if (m_closed.load() || !valid(h))
        return false;
      syn.data.resize(65536);
      DivertAddress addr{};
      UINT len = 0;
      if (!m_d.recv(h, syn.data.data(), static_cast<UINT>(syn.data.size()), &len, &addr)) {
        if (::GetLastError() == kErrorInsufficientBuffer && !m_closed.load())
          continue;
        syn.data.clear();
        return false;
      }
      syn.data.resize(std::min<std::size_t>(len, syn.data.size()));
      const std::int64_t now = steadyMs();
      if (now - m_lastExpiry > 5000) {
        m_reflector->expire(now);
        m_lastExpiry = now;
      }
      if (m_reflector->reflect(syn.data, now)) {
        sendInbound_(h, syn.data, addr);
        continue;
      }
      const auto t = parseIpv4(syn.data);
      const bool opening = t && t->protocol == kProtoTcp && (t->tcpFlags & kTcpSyn) &&
                           !(t->tcpFlags & kTcpAck) && t->src.port != m_reflector->proxyPort();
      if (!opening) {
        m_d.send(h, syn.data.data(), static_cast<UINT>(syn.data.size()), nullptr, &addr);
        continue;
      }
      syn.meta = PacketMeta{};
      syn.meta.ifIndex = addr.network.ifIdx;
      syn.meta.subIfIndex = addr.network.subIfIdx;
      syn.token = kTokenTcp;
      std::memcpy(syn.native.data(), &addr, sizeof(addr));
      return true;
    }
  }

  bool redirectTcp(const Packet& syn) override {
    HANDLE h = m_tcp.load();
    if (!valid(h) || !m_reflector)
      return false;
    std::vector<std::uint8_t> copy = syn.data;
    if (!m_reflector->redirect(copy, steadyMs()))
      return false;
    DivertAddress addr;
    std::memcpy(&addr, syn.native.data(), sizeof(addr));
    return sendInbound_(h, copy, addr);
  }

  std::optional<std::vector<SocketEntry>> udpSocketTable() override { return udpSockets(); }
  std::optional<std::vector<SocketEntry>> tcpSocketTable() override { return tcpSockets(); }
  std::string processNameOf(std::uint32_t pid) override { return processName(pid); }
  std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                                 const std::vector<std::uint32_t>& pids) override {
    return tw::os::udpPortOwnerAmong(localPort, pids);
  }

  // Closing the handles ends the receives blocked on them.
  void close() override {
    m_closed = true;
    for (auto* slot : {&m_flow, &m_packets, &m_tcp}) {
      HANDLE h = slot->exchange(nullptr);
      if (valid(h))
        m_d.close(h);
    }
  }

private:
  // A rewritten packet goes back in as if it had arrived from the network.
  bool sendInbound_(HANDLE h, std::vector<std::uint8_t>& packet, DivertAddress addr) {
    addr.setOutbound(false);
    return m_d.send(h, packet.data(), static_cast<UINT>(packet.size()), nullptr, &addr);
  }

  const Driver& m_d;
  std::atomic<HANDLE> m_flow{nullptr};
  std::atomic<HANDLE> m_packets{nullptr};
  std::atomic<HANDLE> m_tcp{nullptr};
  std::atomic<bool> m_closed{false};
  std::unique_ptr<TcpReflector> m_reflector;
  std::string m_tcpProblem = kTextNoTcp;
  std::int64_t m_lastExpiry = 0; // TCP thread only
};

} // namespace

std::unique_ptr<Diversion> openDiversion(const DiversionOptions& options) {
  const Driver* d = loadDriver();
  if (!d)
    throw std::runtime_error(kTextNoDll);
  return std::make_unique<DriverDiversion>(*d, options);
}

// Windows runs the diversion for the one elevated user of the PC: there is
// no other user's traffic to keep apart.
std::uint32_t currentUserId() {
  return 0;
}

// Our own process is never a game, so its sockets are never taken.
// The packet driver drops a handle, and everything it diverted, when its
// process ends; the NAT of the TCP redirect lives in our own process.
bool removeDiversionLeftovers(std::uint32_t) {
  return false;
}

bool exemptSocket(std::intptr_t) {
  return true;
}

std::optional<Ipv4Endpoint> originalDestination(std::intptr_t) {
  return std::nullopt;
}

// Reflected connections arrive addressed to the game's own interface address.
std::string tcpRedirectListenAddress() {
  return "0.0.0.0";
}

} // namespace tw::os
