#pragma once
// IPv4 packet helpers shared by the diversion backends, the capture and the
// tests: building an IPv4/UDP packet with correct checksums, and reading the
// addresses of a received packet without ever reading past its end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tw::os {

// An IPv4 address and port, both in host byte order: the address
// 198.51.100.7 is 0xC6336407.
struct Ipv4Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
// Largest payload that fits one IPv4/UDP packet without options.
inline constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// One's-complement sum of 16-bit big-endian words (an odd last byte is padded
// with zero), not yet complemented: the building block of internet checksums.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// Folds a sum to 16 bits and complements it.
std::uint16_t foldChecksum(std::uint32_t sum);

// IPv4 header checksum over the header as it is (the checksum field is
// included, so a correct header yields 0).
std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> header);

// Builds a 20-byte-header IPv4 packet carrying one UDP datagram from src to
// dst: version 4, IHL 5, TTL 64, identification 0, no fragmentation, IPv4 and
// UDP checksums filled (a UDP checksum of 0 is sent as 0xFFFF). Empty when
// the payload does not fit (more than kMaxUdpPayload bytes).
std::vector<std::uint8_t> buildIpv4Udp(Ipv4Endpoint src, Ipv4Endpoint dst,
                                       std::span<const std::uint8_t> payload);

// The transport addresses of an IPv4 packet as received.
struct Ipv4Tuple {
  std::uint8_t protocol = 0; // kProtoUdp or kProtoTcp
  Ipv4Endpoint src;
  Ipv4Endpoint dst;
  std::size_t headerLength = 0; // IPv4 header length in bytes
  std::uint8_t tcpFlags = 0;    // TCP only
  // UDP only: the payload as the UDP length field announces it, when that
  // length is at least 8 and fits inside the received bytes; otherwise empty
  // and payloadValid is false.
  std::span<const std::uint8_t> payload;
  bool payloadValid = false;
};

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Reads the addresses of an IPv4 UDP or TCP packet. Nothing for anything
// else: too short, not version 4, header length below 5 or beyond the
// packet, a fragment other than the first, another protocol, or a transport
// header that does not fit. Never reads outside `packet`.
std::optional<Ipv4Tuple> parseIpv4(std::span<const std::uint8_t> packet);

// Rewrites the addresses and ports of an IPv4 UDP or TCP packet in place and
// fills its IPv4 and transport checksums anew. False (packet untouched) for
// anything parseIpv4 does not accept.
bool rewriteIpv4(std::span<std::uint8_t> packet, Ipv4Endpoint src, Ipv4Endpoint dst);

// True when the IPv4 header checksum and (for UDP, TCP) the transport
// checksum of the packet are correct. A UDP checksum of 0 means "none" and
// is accepted.
bool checksumsValid(std::span<const std::uint8_t> packet);

} // namespace tw::os
