/*
 * Tests TcpReflector, which sends a game's outgoing TCP connection to a local proxy port and maps
 * the proxy's replies back so the game sees its own server answering. The tcp helper builds bare
 * IPv4/TCP segments, and expectTuple checks the checksums and rewritten endpoints after each call.
 * redirect must come first, on the SYN, to create an entry keyed by the game's source port.
 * reflect then rewrites later packets in either direction, and expire(now) drops entries after an
 * RST, after a FIN each way, or after idleness.
 */
#include "harness.h"

#include "tidewell/os/tcpnat.h"

#include <cstring>
#include <vector>

using tw::os::ipv4;
using tw::os::Ipv4Endpoint;
using tw::os::TcpReflector;

namespace {

const Ipv4Endpoint kGame{ipv4(192, 168, 1, 20), 50000};
const Ipv4Endpoint kServer{ipv4(203, 0, 113, 7), 443};
constexpr std::uint16_t kProxy = 47000;

// A TCP segment with valid checksums and the given flags.
std::vector<std::uint8_t> tcp(Ipv4Endpoint src, Ipv4Endpoint dst, std::uint8_t flags, const char* data = "") {
  const std::size_t n = std::strlen(data);
  // 40 bytes: a 20-byte IPv4 header and a 20-byte TCP header with no options, then the payload.
  std::vector<std::uint8_t> p(40 + n, 0);
  // Version 4 in the high nibble and a header length of 5 words in the low one.
  p[0] = 0x45;
  // Total length, big-endian, over bytes 2 and 3.
  p[2] = std::uint8_t((40 + n) >> 8);
  p[3] = std::uint8_t(40 + n);
  p[8] = 64;
  p[9] = tw::os::kProtoTcp;
  // TCP data offset of 5 words, so the payload starts at byte 40.
  p[32] = 0x50;
  p[33] = flags;
  std::memcpy(p.data() + 40, data, n);
  // Addresses, ports and checksums are still zero here; rewriteIpv4 fills in the endpoints, and
  // the segment's valid checksums depend on it too.
  CHECK(tw::os::rewriteIpv4(p, src, dst));
  return p;
}

void expectTuple(const std::vector<std::uint8_t>& p, Ipv4Endpoint src, Ipv4Endpoint dst) {
  CHECK(tw::os::checksumsValid(p));
  const auto t = tw::os::parseIpv4(p);
  CHECK(t.has_value());
  CHECK(t->src == src);
  CHECK(t->dst == dst);
}

} // namespace

TEST_CASE("a redirected connection is reflected both ways with valid checksums") {
  TcpReflector nat(kProxy);
  auto syn = tcp(kGame, kServer, tw::os::kTcpSyn);
  CHECK(nat.redirect(syn, 0));
  // The SYN now goes from the server's address with the game's port to the proxy port on the
  // game's address, so the proxy accepts it as a local connection.
  expectTuple(syn, {kServer.addr, kGame.port}, {kGame.addr, kProxy});
  // The game's port is the lookup key for the destination the proxy must really connect to.
  CHECK(nat.original(kGame.port) == kServer);

  auto data = tcp(kGame, kServer, tw::os::kTcpAck, "GET / HTTP/1.1");
  CHECK(nat.reflect(data, 10));
  expectTuple(data, {kServer.addr, kGame.port}, {kGame.addr, kProxy});
  CHECK(std::memcmp(data.data() + 40, "GET / HTTP/1.1", 14) == 0);

  // The proxy answers the tuple it was shown: from itself to the server's address at the game's
  // port.
  auto reply = tcp({kGame.addr, kProxy}, {kServer.addr, kGame.port}, tw::os::kTcpAck, "200 OK");
  CHECK(nat.reflect(reply, 20));
  expectTuple(reply, kServer, kGame); // the game sees its server answering
}

TEST_CASE("other packets are left untouched") {
  TcpReflector nat(kProxy);
  auto syn = tcp(kGame, kServer, tw::os::kTcpSyn);
  nat.redirect(syn, 0);
  const std::vector<std::vector<std::uint8_t>> others{
      tcp({kGame.addr, 50001}, kServer, tw::os::kTcpAck),                // another connection
      tcp(kGame, {kServer.addr, 80}, tw::os::kTcpAck),                   // same port, other server
      tcp({kGame.addr, kProxy}, {kServer.addr, 50002}, tw::os::kTcpAck), // proxy, unknown port
      tcp({kGame.addr, kProxy}, {ipv4(198, 51, 100, 1), kGame.port}, tw::os::kTcpAck), // proxy, other peer
      {0x45, 0, 0},                                                                    // garbage
  };
  // Taken by value so each packet can be compared with its untouched copy after reflect.
  for (auto p : others) {
    const auto before = p;
    CHECK(!nat.reflect(p, 5));
    CHECK(p == before);
  }
}

TEST_CASE("entries end after RST, after FIN both ways, or when idle") {
  TcpReflector nat(kProxy);
  auto open = [&](std::uint16_t port, std::int64_t at) {
    auto syn = tcp({kGame.addr, port}, kServer, tw::os::kTcpSyn);
    CHECK(nat.redirect(syn, at));
  };
  open(1000, 0); // reset
  open(1001, 0); // closed by FIN both ways
  open(1002, 0); // FIN from the game only: half-open, kept
  open(1003, 0); // idle
  auto rst = tcp({kGame.addr, 1000}, kServer, tw::os::kTcpRst);
  CHECK(nat.reflect(rst, 100));
  auto fin1 = tcp({kGame.addr, 1001}, kServer, tw::os::kTcpFin | tw::os::kTcpAck);
  auto fin2 = tcp({kGame.addr, kProxy}, {kServer.addr, 1001}, tw::os::kTcpFin | tw::os::kTcpAck);
  CHECK(nat.reflect(fin1, 100));
  CHECK(nat.reflect(fin2, 100));
  auto half = tcp({kGame.addr, 1002}, kServer, tw::os::kTcpFin | tw::os::kTcpAck);
  CHECK(nat.reflect(half, 100));
  for (std::uint16_t p : {1000, 1001, 1002}) { // keep them busy
    auto ack = tcp({kGame.addr, p}, kServer, tw::os::kTcpAck);
    nat.reflect(ack, 60000);
  }
  // 1000 and 1001 were closed at time 100 and are gone by kLingerMs + 100; only 1002 and 1003
  // remain, hence a size of 2.
  nat.expire(TcpReflector::kLingerMs + 100); // RST and double FIN linger, then go
  CHECK_EQ(nat.size(), std::size_t(2));
  CHECK(!nat.original(1000) && !nat.original(1001));
  // 1003 last saw traffic at time 0, so it has now been idle for kIdleMs; 1002 saw an ACK at 60000
  // and, being only half-closed, stays.
  nat.expire(TcpReflector::kIdleMs); // 1003 saw nothing since 0
  CHECK(!nat.original(1003));
  CHECK(nat.original(1002).has_value());
}

TEST_MAIN()
