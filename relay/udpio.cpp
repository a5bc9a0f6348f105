/*
 * Wraps one non-blocking IPv4 UDP socket for batched reads and writes. receive fills 64 fixed
 * 2048-byte slots with one recvmmsg and hands each complete IPv4 datagram to the handler. send
 * copies datagrams into m_tx, which flush pushes out with sendmmsg, flushing early when the batch
 * is full. With a delay, send instead stamps datagrams into a ring with a due time, and the caller
 * must use nextDue, releaseDue and then flush to get them out.
 */
#include "udpio.h"

#include "clock.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace twr {
namespace {
// Ring capacity; delayed datagrams beyond this are dropped.
constexpr std::size_t kDelaySlots = 8192;
}

// Milliseconds to seconds, for example 150 becomes 0.15.
UdpIo::UdpIo(int delayMs) : m_delay(delayMs / 1000.0) {
  m_rxBuf.resize(kBatch * kMaxDatagram);
  m_rxMsgs.resize(kBatch);
  m_rxIov.resize(kBatch);
  m_rxFrom.resize(kBatch);
  m_tx.resize(kBatch);
  // The ring exists only with a delay; send treats an empty ring as no delay.
  if (delayMs > 0)
    m_ring.resize(kDelaySlots);
}

UdpIo::~UdpIo() {
  if (m_fd >= 0)
    ::close(m_fd);
}

bool UdpIo::bind(const sockaddr_in& addr, bool sharedPort) {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0)
    return false;
  const int one = 1;
  if (sharedPort && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return false;
  // Requests 4 MiB buffers; failures are ignored and the kernel may grant less.
  int size = 4 << 20;
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

sockaddr_in UdpIo::localAddress() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

int UdpIo::receive(const std::function<void(std::span<std::uint8_t>, const sockaddr_in&)>& handler) {
  for (int i = 0; i < kBatch; ++i) {
    // Headers are rebuilt every call because recvmmsg overwrites msg_namelen and msg_len.
    m_rxIov[i] = {m_rxBuf.data() + i * kMaxDatagram, kMaxDatagram};
    m_rxMsgs[i] = {};
    m_rxMsgs[i].msg_hdr.msg_iov = &m_rxIov[i];
    m_rxMsgs[i].msg_hdr.msg_iovlen = 1;
    m_rxMsgs[i].msg_hdr.msg_name = &m_rxFrom[i];
    m_rxMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  const int n = ::recvmmsg(m_fd, m_rxMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0)
    return 0;
  std::uint64_t bytes = 0;
  // The counts include truncated and non-IPv4 datagrams.
  for (int i = 0; i < n; ++i)
    bytes += m_rxMsgs[i].msg_len;
  m_traffic.datagramsIn.add(std::uint64_t(n));
  m_traffic.bytesIn.add(bytes);
  for (int i = 0; i < n; ++i) {
    const auto& h = m_rxMsgs[i].msg_hdr;
    // MSG_TRUNC means the datagram was larger than its 2048-byte slot.
    if (h.msg_flags & MSG_TRUNC) {
      m_traffic.oversized.add();
      continue;
    }
    if (h.msg_namelen != sizeof(sockaddr_in) || m_rxFrom[i].sin_family != AF_INET)
      continue; // not IPv4: not ours
    handler({m_rxBuf.data() + i * kMaxDatagram, m_rxMsgs[i].msg_len}, m_rxFrom[i]);
  }
  return n;
}

void UdpIo::queueNow_(const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
  // A full batch is sent before another datagram is queued.
  if (m_txCount == kBatch)
    flush();
  Slot& s = m_tx[m_txCount++];
  s.to = to;
  s.len = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(s.bytes, bytes.data(), bytes.size());
}

void UdpIo::send(const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDatagram)
    return;
  if (m_ring.empty()) {
    queueNow_(to, bytes);
    return;
  }
  if (m_count == m_ring.size())
    return; // the test delay line is full: drop, as a congested link would
  // The tail slot is head plus count modulo the ring size; for example, head 8190 with count 5
  // gives slot 3.
  Slot& s = m_ring[(m_head + m_count) % m_ring.size()];
  ++m_count;
  s.to = to;
  s.len = static_cast<std::uint32_t>(bytes.size());
  s.due = monoNow() + m_delay;
  std::memcpy(s.bytes, bytes.data(), bytes.size());
}

void UdpIo::flush() {
  int sent = 0;
  while (sent < m_txCount) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    const int n = m_txCount - sent;
    for (int i = 0; i < n; ++i) {
      Slot& s = m_tx[sent + i];
      iov[i] = {s.bytes, s.len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &s.to;
      msgs[i].msg_hdr.msg_namelen = sizeof s.to;
    }
    // sendmmsg may send fewer than n; the rest are retried in the next round from sent.
    const int r = ::sendmmsg(m_fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r > 0) {
      std::uint64_t bytes = 0;
      for (int i = 0; i < r; ++i)
        bytes += iov[i].iov_len;
      m_traffic.datagramsOut.add(std::uint64_t(r));
      m_traffic.bytesOut.add(bytes);
      sent += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // When nothing is sent and the error is not EINTR, the first unsent datagram is skipped so
      // the loop always progresses.
      ++sent; // this datagram cannot go out (unreachable, buffer full): skip it
    }
  }
  m_txCount = 0;
}

double UdpIo::nextDue() const {
  // With a constant delay the head entry has the earliest due time.
  return m_count ? m_ring[m_head].due : -1;
}

void UdpIo::releaseDue(double now) {
  // Releases due entries from the head in order; queueNow_ may flush partway through.
  while (m_count && m_ring[m_head].due <= now) {
    const Slot& s = m_ring[m_head];
    queueNow_(s.to, {s.bytes, s.len});
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
  }
}

} // namespace twr
