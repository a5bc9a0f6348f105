// A delay line for test routers: holds every packet of one NFQUEUE queue for
// a fixed time, then lets it go on. The kernel here has no netem, so a slow
// path between network namespaces is made with this.
//   nfdelay <queue> <delay-ms>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <endian.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

// One packet awaiting its verdict: the kernel's id for it and when it may go on. Every packet gets
// the same delay, so entries arrive already in due order and only the front of the deque needs
// checking.
struct Held {
  std::uint32_t id;
  Clock::time_point due;
};

std::deque<Held> g_held;
std::chrono::milliseconds g_delay{0};
volatile std::sig_atomic_t g_stop = 0;

// Records each queued packet instead of giving it a verdict, so the kernel holds it until the main
// loop accepts it.
int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void*) {
  const nfqnl_msg_packet_hdr* h = nfq_get_msg_packet_hdr(nfa);
  // The packet id comes in network byte order.
  if (h)
    g_held.push_back({be32toh(h->packet_id), Clock::now() + g_delay});
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nfdelay <queue> <delay-ms>\n");
    return 2;
  }
  const int queue = std::atoi(argv[1]);
  g_delay = std::chrono::milliseconds(std::atoi(argv[2]));
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  nfq_handle* h = nfq_open();
  if (!h)
    return 1;
  nfq_q_handle* q = nfq_create_queue(h, static_cast<std::uint16_t>(queue), &onPacket, nullptr);
  // Metadata only: the packet's id is all this needs, not its payload.
  if (!q || nfq_set_mode(q, NFQNL_COPY_META, 0) < 0)
    return 1;
  nfq_set_queue_maxlen(q, 8192);
  const int fd = nfq_fd(h);
  std::printf("nfdelay: queue %d, %d ms\n", queue, std::atoi(argv[2]));
  std::fflush(stdout);

  char buf[4096] __attribute__((aligned));
  while (!g_stop) {
    // With nothing held, poll wakes every 100 ms to notice g_stop. Otherwise it sleeps until the
    // front is due: a packet due in 12 ms gives 12, an overdue one gives 0.
    int timeout = 100;
    if (!g_held.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(g_held.front().due - Clock::now());
      timeout = left.count() < 0 ? 0 : int(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      // Reads every pending message without blocking, so a whole burst is taken in one wakeup.
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
          break;
        nfq_handle_packet(h, buf, int(n));
      }
    }
    const auto now = Clock::now();
    while (!g_held.empty() && g_held.front().due <= now) {
      nfq_set_verdict(q, g_held.front().id, NF_ACCEPT, 0, nullptr);
      g_held.pop_front();
    }
  }
  // On exit, packets still held are let through at once rather than left waiting in the queue.
  for (const Held& held : g_held)
    nfq_set_verdict(q, held.id, NF_ACCEPT, 0, nullptr);
  nfq_destroy_queue(q);
  nfq_close(h);
  return 0;
}
