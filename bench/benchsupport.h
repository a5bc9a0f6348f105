#pragma once
// Shared pieces of the end-to-end measurements: a tidewell-relay process on
// loopback, a UDP echo server on a thread of its own (so a client blocked in
// recv on the main thread still gets its replies), CPU clocks and order
// statistics. Everything binds 127.0.0.1 only, and every wait is bounded.
// TIDEWELL_RELAY_BIN is defined by the benchmark's CMake target.
#include "tests/support/relayprocess.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace twbench {

inline const std::string kSecret = tw::test::kRelaySecret.toStdString();

// --- clocks -------------------------------------------------------------------

inline std::int64_t nsOf(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline std::int64_t monoNs() {
  return nsOf(CLOCK_MONOTONIC);
}
inline std::int64_t threadCpuNs() {
  return nsOf(CLOCK_THREAD_CPUTIME_ID);
}

// CPU time each thread of a process has run so far, from
// /proc/PID/task/TID/schedstat (ns); empty when unreadable.
inline std::vector<std::int64_t> threadsCpuNs(qint64 pid) {
  std::vector<std::int64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    long long ns = -1;
    if (in >> ns && ns >= 0)
      out.push_back(ns);
  }
  return out;
}

// CPU time a process has run so far, all its threads together; -1 when
// unreadable.
inline std::int64_t processCpuNs(qint64 pid) {
  const auto threads = threadsCpuNs(pid);
  if (threads.empty())
    return -1;
  std::int64_t sum = 0;
  for (const std::int64_t ns : threads)
    sum += ns;
  return sum;
}

// --- order statistics -----------------------------------------------------------

// Nearest-rank percentile (p in 0..100) of an unsorted sample; NaN when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return std::nan("");
  std::sort(v.begin(), v.end());
  const auto rank = std::size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}
inline double median(const std::vector<double>& v) {
  return percentile(v, 50);
}

// --- sockets --------------------------------------------------------------------

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP socket bound to 127.0.0.1 on a free port (-1 on failure); buffers as
// large as the system lets an unprivileged process have.
inline int udpSocket(bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0)
    return -1;
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const sockaddr_in any = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool connectTo(int fd, std::uint16_t port) {
  const sockaddr_in to = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// A game server: echoes every datagram to its sender, in batches, on its own
// thread until destroyed.
class EchoThread {
public:
  EchoThread() : m_fd(udpSocket(true)) {
    if (m_fd >= 0)
      m_thread = std::thread([this] { run_(); });
  }
  ~EchoThread() {
    m_stop.store(true);
    if (m_thread.joinable())
      m_thread.join();
    if (m_fd >= 0)
      ::close(m_fd);
  }
  EchoThread(const EchoThread&) = delete;
  EchoThread& operator=(const EchoThread&) = delete;

  bool ok() const { return m_fd >= 0; }
  std::uint16_t port() const { return localPort(m_fd); }
  std::uint64_t echoed() const { return m_echoed.load(std::memory_order_relaxed); }

private:
  void run_() {
    constexpr int kBatch = 64, kMax = 2048;
    std::vector<std::uint8_t> buf(std::size_t(kBatch) * kMax);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    while (!m_stop.load(std::memory_order_relaxed)) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) // wakes regularly to notice the stop flag
        continue;
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + std::size_t(i) * kMax, kMax};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int n = ::recvmmsg(m_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0)
        continue;
      for (int i = 0; i < n; ++i)
        iov[i].iov_len = msgs[i].msg_len; // reply with exactly what came
      int sent = 0;
      while (sent < n) {
        const int r = ::sendmmsg(m_fd, msgs + sent, unsigned(n - sent), MSG_DONTWAIT);
        sent += r > 0 ? r : 1; // a reply that cannot go out is lost, as on a network
      }
      m_echoed.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    }
  }

  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_echoed{0};
  std::thread m_thread;
};

// tidewell-relay as the tests start it (127.0.0.1, kSecret, loopback game
// servers allowed), plus what the figures need: its pid and CPU time.
class RelayLauncher {
public:
  explicit RelayLauncher(const QStringList& extra = {}) : m_relay(extra) {}
  bool ok() const { return m_relay.port != 0 && m_relay.running(); }
  std::uint16_t port() const { return m_relay.port; }
  qint64 pid() const { return m_relay.pid(); }
  std::int64_t cpuNs() const { return processCpuNs(pid()); }

private:
  tw::test::RelayProcess m_relay;
};

} // namespace twbench
