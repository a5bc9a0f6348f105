#pragma once
// The relay's UDP socket: batched receive (recvmmsg) and batched, optionally
// delayed, send (sendmmsg). Buffers are allocated once; nothing per datagram.
#include "stats.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace twr {

inline constexpr std::size_t kMaxDatagram = 2048;

class UdpIo {
public:
  static constexpr int kBatch = 64;

  explicit UdpIo(int delayMs);
  ~UdpIo();
  UdpIo(const UdpIo&) = delete;
  UdpIo& operator=(const UdpIo&) = delete;

  // sharedPort: other sockets (the relay's other workers) bind the same
  // address too (SO_REUSEPORT).
  bool bind(const sockaddr_in& addr, bool sharedPort = false);
  int fd() const { return m_fd; }
  sockaddr_in localAddress() const;

  // Reads one batch; calls handler(datagram, from) for each. The datagram
  // buffer may be modified by the handler (in-place opening). Returns the
  // number of datagrams read (0 when nothing was pending).
  int receive(const std::function<void(std::span<std::uint8_t>, const sockaddr_in&)>& handler);
  // Datagrams dropped so far for being larger than kMaxDatagram.
  std::uint64_t oversized() const { return m_traffic.oversized.get(); }
  // What the socket read and sent, for the metrics endpoint (any thread).
  const Traffic& traffic() const { return m_traffic; }

  // Queues a datagram (copied); sent at flush(), or after the configured delay.
  void send(const sockaddr_in& to, std::span<const std::uint8_t> bytes);
  void flush();

  // Delayed datagrams: when the next one is due (monotonic seconds, <0: none)
  // and releasing those that are due.
  double nextDue() const;
  void releaseDue(double now);

private:
  struct Slot {
    sockaddr_in to;
    std::uint32_t len;
    double due;
    std::uint8_t bytes[kMaxDatagram];
  };
  void queueNow_(const sockaddr_in& to, std::span<const std::uint8_t> bytes);

  int m_fd = -1;
  double m_delay = 0;
  Traffic m_traffic;

  // receive batch
  std::vector<std::uint8_t> m_rxBuf;
  std::vector<mmsghdr> m_rxMsgs;
  std::vector<iovec> m_rxIov;
  std::vector<sockaddr_in> m_rxFrom;

  // send batch
  std::vector<Slot> m_tx;
  int m_txCount = 0;

  // delay ring (only with a delay)
  std::vector<Slot> m_ring;
  std::size_t m_head = 0, m_count = 0;
};

} // namespace twr
