// IPv4/UDP packet building and parsing, and the packet driver's error texts.
#include "harness.h"

#include "tidewell/os/divert.h"
#include "tidewell/os/packet.h"

#include <cstring>
#include <memory>

using tw::os::ipv4;
using tw::os::Ipv4Endpoint;

namespace {

// Checksum check written independently of the library: RFC 1071 summing of
// the bytes as 16-bit words into a wide accumulator; a correct block sums to
// 0xFFFF after folding.
bool sumsToAllOnes(const std::vector<std::uint8_t>& block) {
  // Even-indexed bytes are the high half of a word and odd-indexed bytes the low half, so an odd
  // final byte counts as if padded with zero; folding adds the carries back, e.g. 0x1FFFE becomes
  // 0xFFFE + 0x1 = 0xFFFF.
  unsigned long long acc = 0;
  for (std::size_t i = 0; i < block.size(); ++i)
    acc += (i % 2 == 0) ? (static_cast<unsigned long long>(block[i]) << 8) : block[i];
  while (acc > 0xffff)
    acc = (acc & 0xffff) + (acc >> 16);
  return acc == 0xffff;
}

// A big-endian 16-bit read; the caller keeps at + 1 within the packet.
unsigned be16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return (p[at] << 8) | p[at + 1];
}

// The UDP segment preceded by the IPv4 pseudo header.
std::vector<std::uint8_t> pseudoAndSegment(const std::vector<std::uint8_t>& p) {
  // The source and destination addresses sit at offsets 12 to 19 only because a built header is 20
  // bytes with no options.
  std::vector<std::uint8_t> v(p.begin() + 12, p.begin() + 20); // source and destination
  // The UDP length is taken from the packet size, not from the header field, so a trailing extra
  // byte would be counted as well.
  const std::size_t udpLen = p.size() - 20;
  v.push_back(0);
  v.push_back(17);
  v.push_back(static_cast<std::uint8_t>(udpLen >> 8));
  v.push_back(static_cast<std::uint8_t>(udpLen));
  v.insert(v.end(), p.begin() + 20, p.end());
  return v;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

} // namespace

TEST_CASE("IPv4 header checksum matches a published example header") {
  // 192.168.0.1 -> 192.168.0.199, UDP, total length 0x73: checksum 0xB861.
  const std::vector<std::uint8_t> h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                       0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  CHECK_EQ(tw::os::ipv4HeaderChecksum(h), 0xb861);
}

TEST_CASE("built IPv4/UDP packets carry every field and correct checksums") {
  struct Row {
    Ipv4Endpoint src, dst;
    std::size_t payloadSize;
  };
  // The rows cover an empty payload, an odd length, ports 1 and 65535, 1472 bytes (a 1500-byte MTU
  // minus 28) and the largest allowed payload.
  const Row rows[] = {
      {{ipv4(203, 0, 113, 9), 27015}, {ipv4(192, 168, 1, 20), 50000}, 0},
      {{ipv4(203, 0, 113, 9), 27015}, {ipv4(192, 168, 1, 20), 50000}, 1},
      {{ipv4(8, 8, 8, 8), 53}, {ipv4(10, 0, 0, 2), 65535}, 3},
      {{ipv4(255, 255, 255, 255), 1}, {ipv4(1, 2, 3, 4), 2}, 1472},
      {{ipv4(100, 64, 0, 1), 3478}, {ipv4(172, 16, 5, 5), 9}, tw::os::kMaxUdpPayload},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> payload(r.payloadSize);
    // i * 7 + 1 wraps modulo 256, so the bytes vary and an odd payload length leaves a lone final
    // byte for the checksum.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto p = tw::os::buildIpv4Udp(r.src, r.dst, payload);
    // 28 bytes are the 20-byte IPv4 header plus the 8-byte UDP header.
    CHECK_EQ(p.size(), 28 + r.payloadSize);
    // 0x45 is version 4 with a header length of 5 words; byte 8 is the TTL of 64 and byte 9 is
    // protocol 17, UDP.
    CHECK_EQ(p[0], 0x45);
    CHECK_EQ(be16(p, 2), 28 + r.payloadSize); // total length
    CHECK_EQ(be16(p, 4), 0u);                 // identification
    CHECK_EQ(be16(p, 6), 0u);                 // flags and fragment offset
    CHECK_EQ(p[8], 64);
    CHECK_EQ(p[9], 17);
    CHECK_EQ((unsigned(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15]), r.src.addr);
    CHECK_EQ((unsigned(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19]), r.dst.addr);
    CHECK_EQ(be16(p, 20), r.src.port);
    CHECK_EQ(be16(p, 22), r.dst.port);
    CHECK_EQ(be16(p, 24), 8 + r.payloadSize);
    CHECK(std::equal(payload.begin(), payload.end(), p.begin() + 28));
    CHECK(sumsToAllOnes({p.begin(), p.begin() + 20}));
    // A zero UDP checksum would mean that none was computed, so a built packet must carry a
    // nonzero value.
    CHECK(be16(p, 26) != 0);
    CHECK(sumsToAllOnes(pseudoAndSegment(p)));
    CHECK(tw::os::checksumsValid(p));
  }
}

TEST_CASE("a UDP checksum that computes to zero is sent as 0xFFFF") {
  const Ipv4Endpoint src{ipv4(198, 51, 100, 7), 4000}, dst{ipv4(10, 1, 2, 3), 5000};
  // With a payload word w the checksum is ~(S + w); choosing w = ~S makes it 0.
  auto probe = tw::os::buildIpv4Udp(src, dst, std::vector<std::uint8_t>{0, 0});
  // Both payloads are two bytes, so the length and the sum S of everything else stay the same: the
  // probe gives c = ~S, and using c as the word makes the one's-complement sum S + ~S = 0xFFFF,
  // whose complement is zero.
  const unsigned c = be16(probe, 26);
  const std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
  const auto p = tw::os::buildIpv4Udp(src, dst, payload);
  CHECK_EQ(be16(p, 26), 0xffffu);
  CHECK(sumsToAllOnes(pseudoAndSegment(p)));
}

TEST_CASE("a payload too large for one IPv4 packet builds nothing") {
  // One byte over the limit must yield an empty packet, never a truncated one.
  const std::vector<std::uint8_t> big(tw::os::kMaxUdpPayload + 1);
  CHECK(tw::os::buildIpv4Udp({1, 1}, {2, 2}, big).empty());
}

TEST_CASE("parsing a built packet returns its addresses and payload") {
  const auto payload = bytes("hello game");
  const auto p = tw::os::buildIpv4Udp({ipv4(10, 0, 0, 2), 50001}, {ipv4(203, 0, 113, 5), 27015}, payload);
  const auto t = tw::os::parseIpv4(p);
  CHECK(t.has_value());
  CHECK_EQ(unsigned(t->protocol), 17u);
  CHECK(t->src == (Ipv4Endpoint{ipv4(10, 0, 0, 2), 50001}));
  CHECK(t->dst == (Ipv4Endpoint{ipv4(203, 0, 113, 5), 27015}));
  CHECK(t->payloadValid);
  CHECK_EQ(std::string(t->payload.begin(), t->payload.end()), "hello game");
}

TEST_CASE("malformed packets are refused or flagged without reading past their end") {
  const auto good = tw::os::buildIpv4Udp({ipv4(10, 0, 0, 2), 1}, {ipv4(203, 0, 113, 5), 2}, bytes("abcdef"));
  struct Row {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool parses;
    bool payloadValid;
  };
  // Each row edits its own copy of the good 34-byte packet.
  auto with = [&](auto edit) {
    auto p = good;
    edit(p);
    return p;
  };
  // 0x65 is version 6; 0x44 is a 16-byte header, below the minimum; 0x4f is 60 bytes, beyond 34; a
  // nonzero fragment offset means a later fragment; a UDP length of 200, 7 or 0 still parses but
  // its payload is invalid; as TCP, 14 bytes are too short for a 20-byte header; a trailing byte
  // beyond the UDP length is ignored.
  const Row rows[] = {
      {"empty", {}, false, false},
      {"19 bytes", {good.begin(), good.begin() + 19}, false, false},
      {"version 6", with([](auto& p) { p[0] = 0x65; }), false, false},
      {"header length 4", with([](auto& p) { p[0] = 0x44; }), false, false},
      {"header length beyond the packet", with([](auto& p) { p[0] = 0x4f; }), false, false},
      {"later fragment", with([](auto& p) { p[7] = 0x01; }), false, false},
      {"ICMP", with([](auto& p) { p[9] = 1; }), false, false},
      {"UDP header cut", {good.begin(), good.begin() + 27}, false, false},
      {"UDP length beyond the packet", with([](auto& p) { p[25] = 200; }), true, false},
      {"UDP length below 8", with([](auto& p) { p[25] = 7; }), true, false},
      {"UDP length zero", with([](auto& p) { p[24] = p[25] = 0; }), true, false},
      {"TCP header cut", with([](auto& p) { p[9] = 6; }), false, false},
      {"packet longer than the UDP length", with([](auto& p) { p.push_back(0xee); }), true, true},
  };
  for (const Row& r : rows) {
    // An exact-size heap copy, so an over-read is a real out-of-bounds access.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[r.packet.size()]);
    // memcpy is skipped for an empty row, whose data pointer may be null.
    if (!r.packet.empty())
      std::memcpy(copy.get(), r.packet.data(), r.packet.size());
    const auto t = tw::os::parseIpv4(std::span<const std::uint8_t>(copy.get(), r.packet.size()));
    if (t.has_value() != r.parses)
      throw tw::ostest::Failure{std::string("parses: ") + r.what};
    if (t && t->payloadValid != r.payloadValid)
      throw tw::ostest::Failure{std::string("payload: ") + r.what};
    if (t && t->payloadValid && std::string(t->payload.begin(), t->payload.end()) != "abcdef")
      throw tw::ostest::Failure{std::string("payload bytes: ") + r.what};
  }
}

TEST_CASE("every truncation of a valid packet parses safely") {
  const auto good =
      tw::os::buildIpv4Udp({ipv4(10, 0, 0, 2), 1}, {ipv4(203, 0, 113, 5), 2}, bytes("0123456789"));
  // Parsing needs both headers, 28 bytes; the payload is valid and the checksums hold only at the
  // full 38 bytes that the UDP length field covers.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    const auto t = tw::os::parseIpv4(std::span<const std::uint8_t>(good.data(), n));
    CHECK_EQ(t.has_value(), n >= 28);
    if (t)
      CHECK_EQ(t->payloadValid, n == good.size());
    CHECK_EQ(tw::os::checksumsValid(std::span<const std::uint8_t>(good.data(), n)), n == good.size());
  }
}

TEST_CASE("a corrupted byte fails the checksum check") {
  auto p = tw::os::buildIpv4Udp({ipv4(10, 0, 0, 2), 1}, {ipv4(203, 0, 113, 5), 2}, bytes("xyz"));
  // The flipped bytes are in the type-of-service field, the source address, the source port and
  // the payload, so both the IPv4 and the UDP checksums are exercised.
  for (std::size_t i : {std::size_t{1}, std::size_t{15}, std::size_t{21}, std::size_t{29}}) {
    auto bad = p;
    bad[i] ^= 0x40;
    CHECK(!tw::os::checksumsValid(bad));
  }
}

TEST_CASE("packet driver errors name the layer, the code and the explanation") {
  struct Row {
    unsigned long code;
    const char* text;
  };
  // Codes with a known cause get their own explanation; 0, 1 and 1058 fall back to the generic
  // capture-failure text.
  const Row rows[] = {
      {2, "WinDivert64.sys não foi encontrado — reinstale o Tidewell."},
      {5, "Execute o Tidewell como administrador."},
      {87, "Versão incompatível do WinDivert — reinstale o Tidewell."},
      {577, "O Windows bloqueou a assinatura do driver (Integridade de memória / Secure Boot)."},
      {654, "Outra versão do WinDivert está carregada — reinicie o PC."},
      {1275, "Antivírus ou segurança do Windows bloqueou o driver WinDivert."},
      {1753, "O serviço Base Filtering Engine está desativado."},
      {0, "Falha ao iniciar a captura."},
      {1, "Falha ao iniciar a captura."},
      {1058, "Falha ao iniciar a captura."},
  };
  // Every code is checked under both layer names, which change only the prefix of the message.
  for (const Row& r : rows)
    for (const char* layer : {"FLOW", "NETWORK"})
      CHECK_EQ(tw::os::windivertError(layer, r.code),
               std::string("WinDivert ") + layer + " (erro " + std::to_string(r.code) + "): " + r.text);
}

TEST_MAIN()
