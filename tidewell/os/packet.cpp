/*
 * Builds, parses, rewrites and checks IPv4 packets that carry UDP or TCP, using the Internet
 * one's-complement checksum. onesComplementSum adds big-endian 16-bit words into a running sum,
 * and foldChecksum folds that sum to 16 bits and inverts it. The header, UDP and TCP checksums all
 * come from these two, with the transport ones seeded by the pseudo header sum. parseIpv4 is the
 * shared validator: rewriteIpv4 and checksumsValid both start from its result, and they rely on
 * the fact that a segment summed together with its correct checksum folds to zero.
 */
#include "packet.h"

#include <algorithm>

namespace tw::os {

namespace {

// Reads in network (big-endian) order; at + 1 must lie inside the span, because there is no bound
// check here.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void wr16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void wr32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Sum of the IPv4 pseudo header of a transport segment.
std::uint32_t pseudoHeaderSum(std::span<const std::uint8_t> ip, std::uint8_t proto, std::size_t segLen) {
  // Adds the source and destination addresses (8 bytes at offset 12), the protocol and the segment
  // length. Adding them as plain numbers is valid because the one's-complement sum does not depend
  // on how the words are grouped.
  std::uint32_t sum = onesComplementSum(ip.subspan(12, 8));
  sum += proto;
  sum += static_cast<std::uint32_t>(segLen);
  return sum;
}

} // namespace

std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  // Accumulates in 64 bits so that no carry from a caller's seed sum is lost. An odd trailing byte
  // is padded with a zero low byte. Example: {0x12, 0x34, 0x56} gives 0x1234 + 0x5600 = 0x6834.
  std::uint64_t s = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2)
    s += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size())
    s += static_cast<std::uint32_t>(bytes[i] << 8);
  // The end-around carry folds the total back into 32 bits, so the result can be passed in again
  // as `sum`.
  while (s >> 32)
    s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

std::uint16_t foldChecksum(std::uint32_t sum) {
  // Folds carries down into 16 bits and then inverts. Example: 0x1FFFE becomes 0xFFFE + 1 =
  // 0xFFFF, which inverts to 0x0000.
  while (sum >> 16)
    sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffffu);
}

std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> header) {
  return foldChecksum(onesComplementSum(header));
}

std::vector<std::uint8_t> buildIpv4Udp(Ipv4Endpoint src, Ipv4Endpoint dst,
                                       std::span<const std::uint8_t> payload) {
  // An oversized payload yields an empty vector rather than a truncated packet.
  if (payload.size() > kMaxUdpPayload)
    return {};
  const std::size_t udpLen = kUdpHeaderSize + payload.size();
  const std::size_t total = kIpv4HeaderSize + udpLen;
  std::vector<std::uint8_t> p(total, 0);
  // Sets version 4 and a header length of 5 words (20 bytes, no options). Identification, flags
  // and fragment offset stay zero from the vector's initialisation.
  p[0] = 0x45;
  wr16(p, 2, static_cast<std::uint16_t>(total));
  p[8] = 64; // TTL
  p[9] = kProtoUdp;
  wr32(p, 12, src.addr);
  wr32(p, 16, dst.addr);
  // Every header field must be set before this line, and the checksum field must still be zero,
  // because the checksum covers the whole header.
  wr16(p, 10, ipv4HeaderChecksum(std::span(p).first(kIpv4HeaderSize)));

  wr16(p, 20, src.port);
  wr16(p, 22, dst.port);
  wr16(p, 24, static_cast<std::uint16_t>(udpLen));
  std::copy(payload.begin(), payload.end(), p.begin() + kIpv4HeaderSize + kUdpHeaderSize);
  const std::span<const std::uint8_t> all(p);
  // The UDP checksum covers the UDP header (with its checksum field still zero) and the payload,
  // seeded with the pseudo header sum.
  std::uint16_t c =
      foldChecksum(onesComplementSum(all.subspan(kIpv4HeaderSize), pseudoHeaderSum(all, kProtoUdp, udpLen)));
  if (c == 0)
    c = 0xffff; // zero means "no checksum" in UDP over IPv4
  wr16(p, 26, c);
  return p;
}

std::optional<Ipv4Tuple> parseIpv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4HeaderSize || (packet[0] >> 4) != 4)
    return std::nullopt;
  // IHL counts 32-bit words, so 5 means 20 bytes. A value below 20 bytes, or one past the end of
  // the buffer, is rejected.
  const std::size_t ihl = std::size_t{packet[0] & 0x0fu} * 4;
  if (ihl < kIpv4HeaderSize || ihl > packet.size())
    return std::nullopt;
  // Only the first fragment carries the transport header.
  if ((rd16(packet, 6) & 0x1fffu) != 0)
    return std::nullopt;
  Ipv4Tuple t;
  t.protocol = packet[9];
  t.headerLength = ihl;
  t.src.addr = rd32(packet, 12);
  t.dst.addr = rd32(packet, 16);
  const auto seg = packet.subspan(ihl);
  if (t.protocol == kProtoUdp) {
    if (seg.size() < kUdpHeaderSize)
      return std::nullopt;
    t.src.port = rd16(seg, 0);
    t.dst.port = rd16(seg, 2);
    const std::size_t udpLen = rd16(seg, 4);
    // A UDP length that is shorter than the header, or runs past the data, leaves payloadValid
    // false, but the ports are still returned.
    if (udpLen >= kUdpHeaderSize && udpLen <= seg.size()) {
      t.payload = seg.subspan(kUdpHeaderSize, udpLen - kUdpHeaderSize);
      t.payloadValid = true;
    }
    return t;
  }
  if (t.protocol == kProtoTcp) {
    if (seg.size() < 20)
      return std::nullopt;
    t.src.port = rd16(seg, 0);
    t.dst.port = rd16(seg, 2);
    // Byte 13 of the TCP header holds the flag bits.
    t.tcpFlags = seg[13];
    return t;
  }
  return std::nullopt;
}

bool rewriteIpv4(std::span<std::uint8_t> packet, Ipv4Endpoint src, Ipv4Endpoint dst) {
  const auto t = parseIpv4(packet);
  // A UDP packet needs a consistent length, because its checksum is recomputed over exactly udpLen
  // bytes.
  if (!t || (t->protocol == kProtoUdp && !t->payloadValid))
    return false;
  // The total length field bounds the segment, so any bytes beyond it are left out of the
  // transport checksum.
  const std::size_t total = rd16(packet, 2);
  if (total < t->headerLength || total > packet.size())
    return false;
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    packet[at] = static_cast<std::uint8_t>(v >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v >> 16));
    put16(at + 2, static_cast<std::uint16_t>(v));
  };
  put32(12, src.addr);
  put32(16, dst.addr);
  const std::size_t h = t->headerLength;
  put16(h, src.port);
  put16(h + 2, dst.port);
  // The checksum field is zeroed before summing, so the new value does not depend on the old one.
  put16(10, 0);
  put16(10, ipv4HeaderChecksum(packet.first(h)));
  const auto seg = packet.subspan(h, total - h);
  if (t->protocol == kProtoUdp) {
    const std::size_t udpLen = rd16(seg, 4);
    // The UDP checksum sits at segment offset 6. It is zeroed, then recomputed with the new
    // addresses in the pseudo header; a zero result is stored as 0xffff.
    put16(h + 6, 0);
    std::uint16_t c =
        foldChecksum(onesComplementSum(seg.first(udpLen), pseudoHeaderSum(packet, kProtoUdp, udpLen)));
    put16(h + 6, c == 0 ? 0xffff : c);
  } else {
    // The TCP checksum sits at segment offset 16 and is recomputed over the whole segment, up to
    // the total length.
    put16(h + 16, 0);
    put16(h + 16, foldChecksum(onesComplementSum(seg, pseudoHeaderSum(packet, kProtoTcp, seg.size()))));
  }
  return true;
}

bool checksumsValid(std::span<const std::uint8_t> packet) {
  const auto t = parseIpv4(packet);
  if (!t)
    return false;
  // A header summed together with its correct checksum folds to 0, so any other result means the
  // header is corrupt.
  if (ipv4HeaderChecksum(packet.first(t->headerLength)) != 0)
    return false;
  const std::size_t total = rd16(packet, 2);
  if (total < t->headerLength || total > packet.size())
    return false;
  const auto seg = packet.subspan(t->headerLength, total - t->headerLength);
  if (t->protocol == kProtoUdp) {
    // A UDP checksum of 0 means none was sent, so the packet passes on a consistent length alone;
    // an inconsistent length fails.
    if (!t->payloadValid || rd16(seg, 6) == 0)
      return t->payloadValid;
    const std::size_t udpLen = rd16(seg, 4);
    return foldChecksum(onesComplementSum(seg.first(udpLen), pseudoHeaderSum(packet, kProtoUdp, udpLen))) ==
           0;
  }
  return foldChecksum(onesComplementSum(seg, pseudoHeaderSum(packet, kProtoTcp, seg.size()))) == 0;
}

} // namespace tw::os
