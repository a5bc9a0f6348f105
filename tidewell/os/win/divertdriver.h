#pragma once
// The packet driver's user-mode interface, declared from its published
// documentation (version 2 API): the address record every receive fills and
// every send takes, the layers, flags and events we use, and the five
// functions resolved by name from WinDivert.dll at run time.
#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace tw::os::win {

enum DivertLayer : int { kLayerNetwork = 0, kLayerFlow = 2 };

inline constexpr std::uint64_t kFlagSniff = 1;
inline constexpr std::uint64_t kFlagRecvOnly = 4;

inline constexpr std::uint32_t kEventFlowEstablished = 1;
inline constexpr std::uint32_t kEventFlowDeleted = 2;

// 80 bytes. After the timestamp one 32-bit word of bit fields, allocated from
// the least significant bit: layer (8 bits), event (8), sniffed, outbound,
// loopback, impostor, IPv6, and the three "checksum valid" bits (IP, TCP,
// UDP). Then 4 reserved bytes and 64 bytes of layer-specific data.
struct DivertAddress {
  std::int64_t timestamp;
  std::uint32_t bits;
  std::uint32_t reserved;
  union {
    struct {
      std::uint32_t ifIdx;
      std::uint32_t subIfIdx;
    } network;
    // Flow layer: addresses are IPv6 in host byte order, an IPv4 address
    // stored mapped (::ffff:a.b.c.d), its value in element 0; ports in host
    // byte order.
    struct {
      std::uint64_t endpointId;
      std::uint64_t parentEndpointId;
      std::uint32_t processId;
      std::uint32_t localAddr[4];
      std::uint32_t remoteAddr[4];
      std::uint16_t localPort;
      std::uint16_t remotePort;
      std::uint8_t protocol;
    } flow;
    std::uint8_t data[64];
  };

  std::uint32_t layer() const { return bits & 0xffu; }
  std::uint32_t event() const { return (bits >> 8) & 0xffu; }
  bool outbound() const { return (bits >> 17) & 1u; }
  bool loopback() const { return (bits >> 18) & 1u; }
  bool ipv6() const { return (bits >> 20) & 1u; }
  void setLayer(std::uint32_t l) { bits = (bits & ~0xffu) | (l & 0xffu); }
  void setOutbound(bool o) { bits = (bits & ~(1u << 17)) | (std::uint32_t{o} << 17); }
};
static_assert(sizeof(DivertAddress) == 80);
static_assert(offsetof(DivertAddress, network) == 16);
static_assert(offsetof(DivertAddress, flow.processId) - offsetof(DivertAddress, flow) == 16);
static_assert(offsetof(DivertAddress, flow.localPort) - offsetof(DivertAddress, flow) == 52);

using DivertOpenFn = HANDLE (*)(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
using DivertRecvFn = BOOL (*)(HANDLE handle, void* packet, UINT packetLen, UINT* recvLen,
                              DivertAddress* addr);
using DivertSendFn = BOOL (*)(HANDLE handle, const void* packet, UINT packetLen, UINT* sendLen,
                              const DivertAddress* addr);
using DivertCloseFn = BOOL (*)(HANDLE handle);
using DivertChecksumsFn = BOOL (*)(void* packet, UINT packetLen, DivertAddress* addr, std::uint64_t flags);

} // namespace tw::os::win
