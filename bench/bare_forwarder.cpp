// The yardstick of bench_relay: the least a UDP forwarder can do with one
// socket and one thread. Datagrams from the target go back to the latest
// other sender, everything else goes to the target, unchanged, read and
// sent in batches (recvmmsg/sendmmsg). No envelope, no tables, no checks.
//   bare_forwarder <target-port>     (127.0.0.1; prints the port it listens on)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
  g_stop = 1;
}
} // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
    return 1;
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  std::printf("bare_forwarder: listening on 127.0.0.1:%u\n", ntohs(self.sin_port));
  std::fflush(stdout);
  std::signal(SIGTERM, onSignal);

  constexpr int kBatch = 64;
  constexpr std::size_t kMax = 2048;
  std::vector<std::uint8_t> buf(kBatch * kMax);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  sockaddr_in client{};
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0)
      continue;
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kMax, kMax};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0)
      continue;
    for (int i = 0; i < n; ++i) {
      iov[i].iov_len = msgs[i].msg_len;
      const bool reply =
          from[i].sin_port == target.sin_port && from[i].sin_addr.s_addr == target.sin_addr.s_addr;
      if (!reply)
        client = from[i];
      from[i] = reply ? client : target;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (int done = 0; done < n;) {
      const int r = ::sendmmsg(fd, msgs + done, unsigned(n - done), MSG_DONTWAIT);
      done += r > 0 ? r : 1;
    }
  }
  return 0;
}
