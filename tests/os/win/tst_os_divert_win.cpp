// Windows only (selected by CMake): the packet-driver backend against the
// fake WinDivert.dll built by the tests. The same source is built four times:
// next to the DLL, in a folder without it, with the DLL in "_internal", and
// next to a DLL that lacks one export (TW_DIVERT_SCENARIO).
#include "../harness.h"

#include "tidewell/os/divert.h"
#include "tidewell/os/paths.h"

#include <windows.h>

#include <cstring>
#include <future>
#include <string>

using namespace std::chrono_literals;
using tw::os::ipv4;

namespace {

// Returns an empty string when the diversion opens; it is destroyed at the end of the try block.
// Otherwise returns the runtime_error text.
std::string openError(const tw::os::DiversionOptions& o = {}) {
  try {
    auto d = tw::os::openDiversion(o);
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The fake DLL as the diversion layer loaded it (same path, same module).
template <typename Fn> Fn fake(const char* name) {
  // Loaded once per process. Loading the same path yields the module the diversion layer already
  // holds, so the fake's queues and counters are shared. If the load fails, m stays null and every
  // fake() call throws Failure.
  static HMODULE m = [] {
    std::string dir = tw::os::executableDir();
    const std::string scenario = TW_DIVERT_SCENARIO;
    std::string path = dir + (scenario == "internal" ? "\\_internal\\WinDivert.dll" : "\\WinDivert.dll");
    return ::LoadLibraryA(path.c_str());
  }();
  // A FARPROC is cast through void* to the requested function pointer type.
  auto fn = m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
  if (!fn)
    throw tw::ostest::Failure{std::string("fake export missing: ") + name};
  return fn;
}

// A null value deletes the variable. The fake's WinDivertOpen reads it on each open, so it takes
// effect immediately.
void setFail(const char* failure) {
  ::SetEnvironmentVariableA("TW_FAKE_WINDIVERT_FAIL", failure);
}

// TW_DIVERT_SCENARIO is fixed at compile time, one value for each of the four builds.
bool scenario(const char* s) {
  return std::string(TW_DIVERT_SCENARIO) == s;
}

} // namespace

// The partial build does have a DLL, but one export is absent; it must give the same text as no
// DLL at all.
TEST_CASE("without the DLL, or with one missing an export, the text is exact") {
  if (!scenario("missing") && !scenario("partial"))
    SKIP("this build has a complete WinDivert.dll beside it");
  CHECK_EQ(openError(), std::string("WinDivert.dll não encontrado"));
  // Asked again (a new start), still the same answer.
  CHECK_EQ(openError(), std::string("WinDivert.dll não encontrado"));
}

TEST_CASE("a failing open names its layer and explains every error code") {
  if (scenario("missing") || scenario("partial"))
    SKIP("no usable WinDivert.dll in this build's folder");
  // Each code is tried on both layers, 18 failing opens in all.
  const unsigned long codes[] = {2, 5, 87, 577, 654, 1275, 1753, 31, 1058};
  auto openHandles = fake<UINT (*)()>("FakeOpenHandles");
  for (unsigned long code : codes) {
    for (const char* layer : {"FLOW", "NETWORK"}) {
      // For example, code 5 on FLOW gives "flow:5", which the fake applies to layer 2; NETWORK
      // gives "network:5" for layer 0.
      const std::string failure = std::string(layer[0] == 'F' ? "flow:" : "network:") + std::to_string(code);
      setFail(failure.c_str());
      // Port 4000 asks for the TCP handle as well. The variable is cleared right after, so a
      // failed check cannot leak it into later opens.
      const std::string got = openError({4000});
      setFail(nullptr);
      CHECK_EQ(got, tw::os::windivertError(layer, code));
      CHECK(got.rfind(std::string("WinDivert ") + layer + " (erro " + std::to_string(code) + "): ", 0) == 0);
      // Nothing stays open after a failed start (the flow handle is closed
      // again when the packet handle fails).
      CHECK_EQ(openHandles(), 0u);
    }
  }
  // For code 2 the full wording is checked, on each layer.
  setFail("flow:2");
  CHECK_EQ(
      openError(),
      std::string("WinDivert FLOW (erro 2): WinDivert64.sys não foi encontrado — reinstale o Tidewell."));
  setFail("network:2");
  CHECK_EQ(
      openError(),
      std::string("WinDivert NETWORK (erro 2): WinDivert64.sys não foi encontrado — reinstale o Tidewell."));
  setFail(nullptr);
}

TEST_CASE("packets arrive with their metadata; reinject and inject reach the driver") {
  if (scenario("missing") || scenario("partial"))
    SKIP("no usable WinDivert.dll in this build's folder");
  setFail(nullptr);
  auto div = tw::os::openDiversion({});
  // Without a proxy port only two handles are opened.
  CHECK_EQ(fake<UINT (*)()>("FakeOpenHandles")(), 2u); // flow events + packets, no TCP handle
  auto queuePacket = fake<BOOL (*)(const void*, UINT, UINT32, UINT32)>("FakeQueuePacket");
  auto sentCount = fake<UINT (*)()>("FakeSentCount");
  auto sentAt = fake<UINT (*)(UINT, void*, UINT, void*)>("FakeSentAt");
  // The fake's sent list is never cleared, so it keeps packets from earlier test cases; indexes
  // count from this baseline.
  const UINT sentBefore = sentCount();

  const std::string text = "game datagram";
  const auto pkt = tw::os::buildIpv4Udp({ipv4(192, 168, 0, 10), 50000}, {ipv4(203, 0, 113, 9), 27015},
                                        std::vector<std::uint8_t>(text.begin(), text.end()));
  // The fake writes 12 and 3 at offsets 16 and 20 of the address record and sets the outbound bit
  // 17 of the word at offset 8.
  CHECK(queuePacket(pkt.data(), static_cast<UINT>(pkt.size()), 12, 3));
  tw::os::Packet p;
  CHECK(div->receive(p));
  CHECK(p.data == pkt);
  CHECK_EQ(p.meta.ifIndex, 12u);
  CHECK_EQ(p.meta.subIfIndex, 3u);
  CHECK(p.meta.direction == tw::os::Direction::Outbound);
  CHECK(div->reinject(p));
  // 70000 bytes exceeds any IPv4 packet, so FakeSentAt never refuses for size; it returns 0 only
  // for a bad index.
  std::vector<unsigned char> buf(70000);
  unsigned char addr[80];
  CHECK_EQ(sentCount(), sentBefore + 1);
  const UINT n = sentAt(sentBefore, buf.data(), static_cast<UINT>(buf.size()), addr);
  CHECK(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n) == pkt);
  std::uint32_t ifIdx = 0;
  std::memcpy(&ifIdx, addr + 16, 4);
  CHECK_EQ(ifIdx, 12u); // the address record travels back unchanged

  // Dropped: nothing is sent.
  CHECK(queuePacket(pkt.data(), static_cast<UINT>(pkt.size()), 12, 3));
  CHECK(div->receive(p));
  // A dropped packet is not reinjected, so the sent count stays where it was.
  div->drop(p);
  CHECK_EQ(sentCount(), sentBefore + 1);

  // Injected: network layer, inbound, the given interface, checksums asked for.
  const UINT checksumsBefore = fake<UINT (*)()>("FakeChecksumCalls")();
  const auto reply = tw::os::buildIpv4Udp({ipv4(203, 0, 113, 9), 27015}, {ipv4(192, 168, 0, 10), 50000},
                                          std::vector<std::uint8_t>{'o', 'k'});
  CHECK(div->injectInbound(reply, 12, 3));
  CHECK_EQ(sentCount(), sentBefore + 2);
  const UINT m = sentAt(sentBefore + 1, buf.data(), static_cast<UINT>(buf.size()), addr);
  CHECK(std::vector<std::uint8_t>(buf.begin(), buf.begin() + m) == reply);
  std::uint32_t bits = 0, sub = 0;
  std::memcpy(&bits, addr + 8, 4);
  std::memcpy(&ifIdx, addr + 16, 4);
  std::memcpy(&sub, addr + 20, 4);
  // The low byte is the layer, where 0 is network, and bit 17 clear means inbound.
  CHECK_EQ(bits & 0xffu, 0u);      // network layer
  CHECK_EQ((bits >> 17) & 1u, 0u); // inbound
  CHECK_EQ(ifIdx, 12u);
  CHECK_EQ(sub, 3u);
  // Exactly one checksum request, for the injected reply.
  CHECK_EQ(fake<UINT (*)()>("FakeChecksumCalls")(), checksumsBefore + 1);
  div->close();
}

TEST_CASE("flow events carry the IPv4 flow and its process") {
  if (scenario("missing") || scenario("partial"))
    SKIP("no usable WinDivert.dll in this build's folder");
  setFail(nullptr);
  auto div = tw::os::openDiversion({});
  CHECK(div->hasFlowEvents());
  auto queueFlow = fake<BOOL (*)(UINT32, UINT32, UINT32, UINT16, UINT32, UINT16)>("FakeQueueFlow");
  // The fake puts the event number into bits 8 to 15 of the word at offset 8. The test expects
  // event 1 to read as established and event 2 as not, in queue order.
  CHECK(queueFlow(1, 4242, ipv4(192, 168, 0, 10), 50000, ipv4(203, 0, 113, 9), 27015));
  CHECK(queueFlow(2, 4242, ipv4(192, 168, 0, 10), 50000, ipv4(203, 0, 113, 9), 27015));
  tw::os::FlowEvent e;
  CHECK(div->receiveFlowEvent(e));
  CHECK(e.established);
  CHECK_EQ(e.pid, 4242u);
  CHECK(e.local == (tw::os::Ipv4Endpoint{ipv4(192, 168, 0, 10), 50000}));
  CHECK(e.remote == (tw::os::Ipv4Endpoint{ipv4(203, 0, 113, 9), 27015}));
  CHECK(div->receiveFlowEvent(e));
  CHECK(!e.established);
  div->close();
}

namespace {

// A TCP segment with valid checksums.
std::vector<std::uint8_t> tcpSegment(tw::os::Ipv4Endpoint src, tw::os::Ipv4Endpoint dst, std::uint8_t flags) {
  // 40 bytes: a 20-byte IPv4 header and a 20-byte TCP header. Byte 0 is version 4 with a 5-word
  // header, byte 3 is the total length, byte 8 the TTL and byte 9 the protocol. Byte 32 is a
  // 5-word data offset and byte 33 the flags. The endpoints are left to rewriteIpv4.
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = tw::os::kProtoTcp;
  p[32] = 0x50;
  p[33] = flags;
  tw::os::rewriteIpv4(p, src, dst);
  return p;
}

// One sent record as the tests need it: the bytes, the direction bit and the interface index.
struct Sent {
  std::vector<std::uint8_t> packet;
  bool outbound = false;
  std::uint32_t ifIdx = 0;
};

// An index past the end leaves n at 0 and the packet empty.
Sent sentAt(UINT i) {
  std::vector<unsigned char> buf(70000);
  unsigned char addr[80];
  const UINT n =
      fake<UINT (*)(UINT, void*, UINT, void*)>("FakeSentAt")(i, buf.data(), UINT(buf.size()), addr);
  Sent s;
  s.packet.assign(buf.begin(), buf.begin() + n);
  std::uint32_t bits = 0;
  std::memcpy(&bits, addr + 8, 4);
  std::memcpy(&s.ifIdx, addr + 16, 4);
  s.outbound = (bits >> 17) & 1u;
  return s;
}

} // namespace

TEST_CASE("a redirected TCP connection is reflected to the proxy port and back") {
  if (scenario("missing") || scenario("partial"))
    SKIP("no usable WinDivert.dll in this build's folder");
  setFail(nullptr);
  CHECK(tw::os::tcpRedirectListenAddress() == "0.0.0.0");
  auto none = tw::os::openDiversion({});
  // Without a proxy port there is no TCP handle and no redirection.
  CHECK(!none->tcpRedirectActive()); // no port, no TCP handle
  none->close();

  const std::uint16_t proxy = 4000;
  auto div = tw::os::openDiversion({proxy});
  CHECK(div->tcpRedirectActive());
  // The proxy port adds a third handle, the one whose filter mentions TCP.
  CHECK_EQ(fake<UINT (*)()>("FakeOpenHandles")(), 3u);
  auto queueTcp = fake<BOOL (*)(const void*, UINT, UINT32, UINT32)>("FakeQueueTcpPacket");
  auto sentCount = fake<UINT (*)()>("FakeSentCount");
  const tw::os::Ipv4Endpoint game{ipv4(192, 168, 0, 10), 50010}, server{ipv4(203, 0, 113, 9), 443};

  // Packets that are not a new connection go on by themselves.
  const UINT before = sentCount();
  // The stray is a bare ACK on another port and is not a new connection. It must be sent on
  // outbound unchanged while receiveTcpConnect keeps waiting for the SYN behind it.
  const auto stray = tcpSegment({game.addr, 50011}, server, tw::os::kTcpAck);
  const auto syn = tcpSegment(game, server, tw::os::kTcpSyn);
  CHECK(queueTcp(stray.data(), UINT(stray.size()), 7, 0));
  CHECK(queueTcp(syn.data(), UINT(syn.size()), 7, 0));
  tw::os::Packet got;
  CHECK(div->receiveTcpConnect(got));
  CHECK(got.data == syn);
  CHECK_EQ(sentCount(), before + 1);
  const Sent passed = sentAt(before);
  CHECK(passed.packet == stray);
  CHECK(passed.outbound);

  // The SYN goes in to the proxy port, from the server's address and the
  // game's port.
  CHECK(div->redirectTcp(got));
  const Sent toProxy = sentAt(before + 1);
  CHECK(!toProxy.outbound);
  CHECK_EQ(toProxy.ifIdx, 7u);
  CHECK(tw::os::checksumsValid(toProxy.packet));
  auto t = tw::os::parseIpv4(toProxy.packet);
  CHECK(t->src == (tw::os::Ipv4Endpoint{server.addr, game.port}));
  CHECK(t->dst == (tw::os::Ipv4Endpoint{game.addr, proxy}));

  // The proxy's answer comes back to the game from its server; later game
  // packets go on to the proxy; a new SYN is handed out again.
  auto pending = std::async(std::launch::async, [&] {
    tw::os::Packet p;
    return div->receiveTcpConnect(p) ? p.data : std::vector<std::uint8_t>{};
  });
  const auto synAck =
      tcpSegment({game.addr, proxy}, {server.addr, game.port}, tw::os::kTcpSyn | tw::os::kTcpAck);
  const auto ack = tcpSegment(game, server, tw::os::kTcpAck);
  // A new SYN from port 50012 is what the pending receive should return.
  const auto next = tcpSegment({game.addr, 50012}, server, tw::os::kTcpSyn);
  CHECK(queueTcp(synAck.data(), UINT(synAck.size()), 7, 0));
  CHECK(queueTcp(ack.data(), UINT(ack.size()), 7, 0));
  CHECK(queueTcp(next.data(), UINT(next.size()), 7, 0));
  // The 5 second bound turns a hang into a failed check.
  CHECK(pending.wait_for(5s) == std::future_status::ready);
  CHECK(pending.get() == next);
  // Sent order from the baseline: 0 the stray, 1 the SYN to the proxy, 2 the reflected SYN-ACK, 3
  // the ACK sent on to the proxy.
  const Sent toGame = sentAt(before + 2);
  CHECK(!toGame.outbound);
  t = tw::os::parseIpv4(toGame.packet);
  CHECK(t->src == server);
  CHECK(t->dst == game);
  CHECK(tw::os::checksumsValid(toGame.packet));
  t = tw::os::parseIpv4(sentAt(before + 3).packet);
  CHECK(t->dst == (tw::os::Ipv4Endpoint{game.addr, proxy}));
  div->close();
}

TEST_CASE("close from another thread ends blocked receives") {
  if (scenario("missing") || scenario("partial"))
    SKIP("no usable WinDivert.dll in this build's folder");
  setFail(nullptr);
  // Port 4000 opens all three handles, so each receive below has one to block on.
  auto div = tw::os::openDiversion({4000});
  auto packets = std::async(std::launch::async, [&] {
    tw::os::Packet p;
    return div->receive(p);
  });
  auto events = std::async(std::launch::async, [&] {
    tw::os::FlowEvent e;
    return div->receiveFlowEvent(e);
  });
  auto connects = std::async(std::launch::async, [&] {
    tw::os::Packet p;
    return div->receiveTcpConnect(p);
  });
  // Still pending after 200 ms shows the receive was waiting when close ran.
  CHECK(packets.wait_for(200ms) == std::future_status::timeout); // really blocked
  // The fake's close resets each handle and wakes every waiter. Their next lookup fails, so each
  // receive returns false.
  div->close();
  CHECK(!packets.get());
  CHECK(!events.get());
  CHECK(!connects.get());
  CHECK_EQ(fake<UINT (*)()>("FakeOpenHandles")(), 0u);
  tw::os::Packet p;
  // After close, sending fails as well.
  CHECK(!div->reinject(p));
}

TEST_CASE("our own sockets need no mark on Windows") {
  // Called with socket value 0, it still reports success.
  CHECK(tw::os::exemptSocket(0));
}

// Runs the test cases above, each skipping itself in builds that do not fit it.
TEST_MAIN()
