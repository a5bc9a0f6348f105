// Netfilter backend of the diversion layer.
//
// Every diversion belongs to one user (DiversionOptions::ownerUid) and has
// rules and queues of that user's own, so the users of one machine never
// see, hold or remove each other's traffic or rules:
//
//   mangle OUTPUT      -m owner --uid-owner U -j TIDEWELL_U<U>
//   mangle POSTROUTING -m owner --uid-owner U -j TIDEWELL_POST_U<U>
//   nat OUTPUT         -m owner --uid-owner U -j TIDEWELL_NAT_U<U>  (TCP redirect only)
//
// (at most 25 characters for a 32-bit uid, within iptables' 28). The
// user's UDP goes to queue 10000 + 2 * (U mod 27000), their TCP SYNs to the
// next one: distinct for every uid below 27000, i.e. root and every login a
// desktop hands out, and clear of the fixed queues (7420, 7421) the shared
// chain of earlier builds used. Two uids sharing a pair cannot both boost at
// once; the second gets the "in use" text, never the other's packets. A
// user's rules count as leftovers only while no process has one of that
// user's queues bound.
//
// In the user's chain loopback, our own marked sockets (SO_MARK 0x1) and
// connections exempted earlier (connmark 0x2) return at once, outbound UDP
// goes to the NFQUEUE with --queue-bypass, so traffic keeps flowing whenever
// no listener is bound. With a TCP redirect, new outbound TCP connections
// (their SYN) go to the second queue; the ones we redirect get packet mark
// 0x4, which nat OUTPUT turns into a REDIRECT to the local port; the
// original destination stays in conntrack (SO_ORIGINAL_DST). Exempted
// packets get mark 0x2, which mangle POSTROUTING saves into the
// connection's mark. Injected packets leave through a raw socket carrying
// mark 0x1; addressed to a local address they are delivered through lo.
//
// Root is not needed: CAP_NET_ADMIN (the queue, the rules, SO_MARK) and
// CAP_NET_RAW (the raw socket) are, and iptables gets them from us as
// ambient capabilities, started by its absolute path with a fixed
// environment and a lock file of its own when the system's is root's alone
// (netrights.h).
#include "../divert.h"

#include "../command.h"
#include "netrights.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace tw::os {

namespace {

constexpr std::uint32_t kOwnMark = 0x1;
constexpr std::uint32_t kExemptMark = 0x2;
constexpr std::uint32_t kRedirectMark = 0x4;
constexpr std::uint32_t kQueueBase = 10000;
constexpr std::uint32_t kQueueSlots = 27000;
constexpr int kIptablesTimeoutMs = 30000;

const char* const kTextFailed = "Falha ao iniciar a captura.";
const char* const kTextRoot =
    "A captura precisa das permissões de rede do sistema (root, ou CAP_NET_ADMIN e CAP_NET_RAW).";
const char* const kTextInUse =
    "A fila de pacotes deste usuário já está em uso por outro processo (outra cópia do Tidewell?).";
const char* const kTextIptables = "Falha ao iniciar a captura: não foi possível configurar o iptables.";
const char* const kTextNoTcp = "Redirecionamento TCP não solicitado.";

// The user's queue pair (see the top of the file).
std::uint16_t udpQueueOf(std::uint32_t uid) {
  return static_cast<std::uint16_t>(kQueueBase + 2 * (uid % kQueueSlots));
}
std::uint16_t tcpQueueOf(std::uint32_t uid) {
  return static_cast<std::uint16_t>(udpQueueOf(uid) + 1);
}

// The user's chains and the hooks that jump to them.
struct Hook {
  const char* table;
  const char* from;
  std::string chain;
};
struct UserRules {
  explicit UserRules(std::uint32_t u)
      : uid(std::to_string(u)), out{"mangle", "OUTPUT", "TIDEWELL_U" + uid},
        post{"mangle", "POSTROUTING", "TIDEWELL_POST_U" + uid}, nat{"nat", "OUTPUT", "TIDEWELL_NAT_U" + uid} {
  }
  std::string uid;
  Hook out, post, nat;
};

// The legacy backend at a fixed place: the explicit binary when present,
// else the alternative the setup script selected. Never looked up on PATH,
// which is the caller's to choose: empty when neither is there.
const std::string& iptablesBinary() {
  static const std::string bin = [] {
    for (const char* p : {"/usr/sbin/iptables-legacy", "/sbin/iptables-legacy", "/usr/bin/iptables-legacy",
                          "/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"})
      if (::access(p, X_OK) == 0)
        return std::string(p);
    return std::string();
  }();
  return bin;
}

// Runs iptables with the arguments; its exit status, -1 when it did not run
// or hung (it waits for the rule table's lock, which another tool may hold).
int iptables(std::initializer_list<std::string> args) {
  if (iptablesBinary().empty())
    return -1;
  std::vector<std::string> all{iptablesBinary(), "-w"};
  all.insert(all.end(), args.begin(), args.end());
  return netrights::runTool(all, kIptablesTimeoutMs).exitCode;
}

// Serialises rule changes within this process: a leftover sweep at start
// must not interleave with a diversion installing its rules.
std::mutex g_rulesMutex;

// Removes the user's jumps and chains, whether this process or an earlier,
// crashed one added them. Nothing of another user's is touched: each jump
// is deleted by its full rule, owner match included.
void removeRules(const UserRules& r) {
  for (const Hook* h : {&r.out, &r.post, &r.nat}) {
    for (int i = 0; i < 64 && iptables({"-t", h->table, "-D", h->from, "-m", "owner", "--uid-owner", r.uid,
                                        "-j", h->chain}) == 0;
         ++i) {
    }
    iptables({"-t", h->table, "-F", h->chain});
    iptables({"-t", h->table, "-X", h->chain});
  }
}

// True when some process of this network namespace has the queue bound. Each
// line of the kernel's list starts with the queue number.
bool queueBound(std::uint16_t num) {
  FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "re");
  if (!f)
    return false; // module not loaded: nobody has a queue
  bool bound = false;
  char line[256];
  while (!bound && std::fgets(line, sizeof line, f)) {
    unsigned queue = 0;
    bound = std::sscanf(line, "%u", &queue) == 1 && queue == num;
  }
  std::fclose(f);
  return bound;
}

// Whether one of the user's queues is held, i.e. their diversion is open
// (here or in another process).
bool userQueuesBound(std::uint32_t uid) {
  return queueBound(udpQueueOf(uid)) || queueBound(tcpQueueOf(uid));
}

bool chainExists(const Hook& h) {
  return iptables({"-t", h.table, "-S", h.chain}) == 0;
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%x", v);
  return b;
}

// Installs the user's chains; only sockets of that user enter them.
bool installRules(std::uint32_t uid, std::uint16_t tcpPort) {
  const UserRules r(uid);
  const std::string own = hex(kOwnMark) + "/" + hex(kOwnMark);
  const std::string ex = hex(kExemptMark) + "/" + hex(kExemptMark);
  const std::string redir = hex(kRedirectMark) + "/" + hex(kRedirectMark);
  const std::string m = "mangle";
  const std::string& chain = r.out.chain;
  const auto jump = [&](const Hook& h) {
    return iptables({"-t", h.table, "-I", h.from, "1", "-m", "owner", "--uid-owner", r.uid, "-j", h.chain}) ==
           0;
  };
  bool ok = iptables({"-t", m, "-N", chain}) == 0 && iptables({"-t", m, "-N", r.post.chain}) == 0 &&
            iptables({"-t", m, "-A", chain, "-o", "lo", "-j", "RETURN"}) == 0 &&
            iptables({"-t", m, "-A", chain, "-d", "127.0.0.0/8", "-j", "RETURN"}) == 0 &&
            iptables({"-t", m, "-A", chain, "-m", "mark", "--mark", own, "-j", "RETURN"}) == 0 &&
            iptables({"-t", m, "-A", chain, "-m", "connmark", "--mark", ex, "-j", "RETURN"}) == 0 &&
            iptables({"-t", m, "-A", chain, "-p", "udp", "-j", "NFQUEUE", "--queue-num",
                      std::to_string(udpQueueOf(uid)), "--queue-bypass"}) == 0 &&
            iptables({"-t", m, "-A", r.post.chain, "-m", "mark", "--mark", ex, "-j", "CONNMARK",
                      "--save-mark", "--mask", hex(kExemptMark)}) == 0;
  if (ok && tcpPort != 0) {
    ok = iptables({"-t", m, "-A", chain, "-p", "tcp", "--syn", "-j", "NFQUEUE", "--queue-num",
                   std::to_string(tcpQueueOf(uid)), "--queue-bypass"}) == 0 &&
         iptables({"-t", "nat", "-N", r.nat.chain}) == 0 &&
         iptables({"-t", "nat", "-A", r.nat.chain, "-p", "tcp", "-m", "mark", "--mark", redir, "-j",
                   "REDIRECT", "--to-ports", std::to_string(tcpPort)}) == 0 &&
         jump(r.nat);
  }
  // The jumps last, so packets only enter once the chains are complete.
  return ok && jump(r.post) && jump(r.out);
}

// The user text for a queue the kernel refused with `err`. It answers EPERM
// both to a process without CAP_NET_ADMIN and for a queue another netlink
// socket holds (EBUSY on some paths): the kernel's list of bound queues
// tells the two apart.
const char* queueRefusal(int err, std::uint16_t num) {
  if ((err == EPERM || err == EBUSY) && queueBound(num))
    return kTextInUse;
  return err == EPERM ? kTextRoot : err == EBUSY ? kTextInUse : kTextFailed;
}

// One bound NFQUEUE with its own netlink socket.
class Queue {
public:
  Queue(std::uint16_t num, std::uint8_t index) : m_index(index) {
    m_h = ::nfq_open();
    if (!m_h)
      throw std::runtime_error(kTextFailed);
    m_qh = ::nfq_create_queue(m_h, num, &Queue::callback, this);
    if (!m_qh) {
      const int err = errno;
      ::nfq_close(m_h);
      throw std::runtime_error(queueRefusal(err, num));
    }
    // Bound: the queue is ours, so its settings cannot be refused for
    // being another's.
    bool ok = ::nfq_set_mode(m_qh, NFQNL_COPY_PACKET, 0xffff) >= 0;
    ::nfq_set_queue_maxlen(m_qh, 4096);
    const std::uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID;
    if (::nfq_set_queue_flags(m_qh, flags, flags) < 0)
      ok = ok && ::nfq_set_queue_flags(m_qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) >= 0;
    if (!ok) {
      ::nfq_destroy_queue(m_qh);
      ::nfq_close(m_h);
      throw std::runtime_error(kTextFailed);
    }
    m_fd = ::nfq_fd(m_h);
    // libnetfilter_queue opens its netlink socket without close-on-exec: a
    // child (iptables, ping) would inherit it and keep the queue bound after
    // we are gone, holding the game's packets.
    ::fcntl(m_fd, F_SETFD, ::fcntl(m_fd, F_GETFD) | FD_CLOEXEC);
    // A full socket buffer must not make recv fail: the kernel then lets
    // the packet pass (fail-open) and we carry on.
    const int one = 1;
    ::setsockopt(m_fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));
    ::nfnl_rcvbufsiz(::nfq_nfnlh(m_h), 4 * 1024 * 1024);
    m_buf.resize(0xffff + 4096);
  }

  ~Queue() {
    ::nfq_destroy_queue(m_qh);
    ::nfq_close(m_h);
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool receive(Packet& p, int wakeFd) {
    // A packet left without a verdict would hold its connection forever:
    // it goes on unchanged.
    if (const std::int64_t id = m_pending.exchange(-1); id >= 0)
      ::nfq_set_verdict(m_qh, static_cast<std::uint32_t>(id), NF_ACCEPT, 0, nullptr);
    for (;;) {
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (fds[1].revents)
        return false;
      const ssize_t n = ::recv(m_fd, m_buf.data(), m_buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)
          continue;
        return false;
      }
      m_target = &p;
      m_got = false;
      ::nfq_handle_packet(m_h, reinterpret_cast<char*>(m_buf.data()), static_cast<int>(n));
      m_target = nullptr;
      if (m_got) {
        m_pending = static_cast<std::int64_t>(p.token & 0xffffffffu);
        return true;
      }
    }
  }

  // The caller gives this packet's verdict later: receive leaves it alone.
  void hold(const Packet& p) {
    std::int64_t expected = static_cast<std::uint32_t>(p.token & 0xffffffffu);
    m_pending.compare_exchange_strong(expected, -1);
  }

  bool verdict(const Packet& p, std::uint32_t verdict, std::uint32_t addMark, bool setMark) {
    const auto id = static_cast<std::uint32_t>(p.token & 0xffffffffu);
    std::int64_t expected = id;
    m_pending.compare_exchange_strong(expected, -1);
    if (!setMark)
      return ::nfq_set_verdict(m_qh, id, verdict, 0, nullptr) >= 0;
    std::uint32_t mark = 0;
    std::memcpy(&mark, p.native.data(), sizeof(mark));
    return ::nfq_set_verdict2(m_qh, id, verdict, mark | addMark, 0, nullptr) >= 0;
  }

  std::uint8_t index() const { return m_index; }

private:
  static int callback(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* self = static_cast<Queue*>(data);
    const nfqnl_msg_packet_hdr* hdr = ::nfq_get_msg_packet_hdr(nfa);
    if (!hdr)
      return 0;
    const std::uint32_t id = ntohl(hdr->packet_id);
    unsigned char* payload = nullptr;
    const int len = ::nfq_get_payload(nfa, &payload);
    // One packet per receive: a second one in the same buffer (or one we
    // cannot read) goes on unchanged.
    if (self->m_got || !self->m_target || len < 0 || !payload) {
      ::nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
      return 0;
    }
    Packet& p = *self->m_target;
    p.data.assign(payload, payload + len);
    p.meta = PacketMeta{};
    p.meta.direction = Direction::Outbound;
    p.meta.ifIndex = ::nfq_get_outdev(nfa);
    std::uint32_t uid = 0;
    if (::nfq_get_uid(nfa, &uid) > 0)
      p.meta.ownerUid = uid;
    p.token = (std::uint64_t{self->m_index} << 32) | id;
    const std::uint32_t mark = ::nfq_get_nfmark(nfa);
    std::memcpy(p.native.data(), &mark, sizeof(mark));
    self->m_got = true;
    return 0;
  }

  nfq_handle* m_h = nullptr;
  nfq_q_handle* m_qh = nullptr;
  int m_fd = -1;
  std::uint8_t m_index;
  std::vector<std::uint8_t> m_buf;
  Packet* m_target = nullptr;
  bool m_got = false;
  std::atomic<std::int64_t> m_pending{-1};
};

class NetfilterDiversion final : public Diversion {
public:
  explicit NetfilterDiversion(const DiversionOptions& options)
      : m_tcpPort(options.tcpRedirectPort), m_uid(options.ownerUid) {
    // Without the rights nothing is tried, so nothing is left half done.
    if (!netrights::raiseEffective())
      throw std::runtime_error(kTextRoot);
    if (iptablesBinary().empty())
      throw std::runtime_error(kTextIptables);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
      throw std::runtime_error(kTextFailed);
    try {
      // The queues first: once they are ours, whatever rules this user
      // has are an earlier run's leftovers, never a live diversion's.
      m_udp = std::make_unique<Queue>(udpQueueOf(m_uid), 0);
      if (m_tcpPort != 0)
        m_tcp = std::make_unique<Queue>(tcpQueueOf(m_uid), 1);
      m_raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (m_raw < 0)
        throw std::runtime_error(errno == EPERM ? kTextRoot : kTextFailed);
      const int mark = kOwnMark;
      if (::setsockopt(m_raw, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0)
        throw std::runtime_error(errno == EPERM ? kTextRoot : kTextFailed);
      std::lock_guard rules(g_rulesMutex);
      const UserRules mine(m_uid);
      removeRules(mine); // leftovers of an earlier run that did not stop cleanly
      if (!installRules(m_uid, m_tcpPort)) {
        removeRules(mine);
        throw std::runtime_error(kTextIptables);
      }
      m_rulesInstalled = true;
    } catch (...) {
      release();
      throw;
    }
  }

  ~NetfilterDiversion() override {
    close();
    release();
  }

  bool receive(Packet& packet) override { return receiveOwn_(*m_udp, packet); }

  bool reinject(const Packet& packet) override {
    return queueOf(packet).verdict(packet, NF_ACCEPT, 0, false);
  }
  void drop(const Packet& packet) override { queueOf(packet).verdict(packet, NF_DROP, 0, false); }
  void hold(const Packet& packet) override { queueOf(packet).hold(packet); }
  bool exempt(const Packet& packet) override {
    return queueOf(packet).verdict(packet, NF_ACCEPT, kExemptMark, true);
  }

  bool injectInbound(std::span<const std::uint8_t> ipPacket, std::uint32_t, std::uint32_t) override {
    const auto t = parseIpv4(ipPacket);
    if (!t || m_raw < 0)
      return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(t->dst.addr);
    const ssize_t n =
        ::sendto(m_raw, ipPacket.data(), ipPacket.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return n == static_cast<ssize_t>(ipPacket.size());
  }

  bool hasFlowEvents() const override { return false; }
  bool receiveFlowEvent(FlowEvent&) override { return false; }

  bool tcpRedirectActive() const override { return m_tcp != nullptr; }
  std::string tcpRedirectProblem() const override { return m_tcp ? std::string() : kTextNoTcp; }
  bool receiveTcpConnect(Packet& syn) override { return m_tcp && receiveOwn_(*m_tcp, syn); }
  bool redirectTcp(const Packet& syn) override {
    return m_tcp && (syn.token >> 32) == m_tcp->index() &&
           m_tcp->verdict(syn, NF_ACCEPT, kRedirectMark, true);
  }

  std::optional<std::vector<SocketEntry>> udpSocketTable() override { return udpSockets(); }
  std::optional<std::vector<SocketEntry>> tcpSocketTable() override { return tcpSockets(); }
  std::string processNameOf(std::uint32_t pid) override { return processName(pid); }
  std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                                 const std::vector<std::uint32_t>& pids) override {
    return tw::os::udpPortOwnerAmong(localPort, pids);
  }

  void close() override {
    std::lock_guard lock(m_closeMutex);
    if (m_closed.exchange(true))
      return;
    const std::uint64_t one = 1;
    if (m_wake >= 0 && ::write(m_wake, &one, sizeof(one)) < 0) {
      // only fails when the counter is already non-zero: receivers are woken either way
    }
    if (m_rulesInstalled) {
      std::lock_guard rules(g_rulesMutex);
      removeRules(UserRules(m_uid));
      m_rulesInstalled = false;
    }
  }

private:
  // The next packet of this diversion's user. The rules only queue that
  // user's sockets; a packet the kernel attributes to anyone else (a rule
  // not of ours feeding the queue) goes on unchanged at once, unseen.
  bool receiveOwn_(Queue& queue, Packet& packet) {
    while (!m_closed.load() && queue.receive(packet, m_wake)) {
      if (!packet.meta.ownerUid || *packet.meta.ownerUid == m_uid)
        return true;
      queue.verdict(packet, NF_ACCEPT, 0, false);
      m_othersPassed.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
  }

  Queue& queueOf(const Packet& p) { return (m_tcp && (p.token >> 32) == m_tcp->index()) ? *m_tcp : *m_udp; }

  void release() {
    m_udp.reset();
    m_tcp.reset();
    if (m_raw >= 0)
      ::close(m_raw);
    if (m_wake >= 0)
      ::close(m_wake);
    m_raw = m_wake = -1;
  }

  std::uint16_t m_tcpPort;
  std::uint32_t m_uid;
  std::unique_ptr<Queue> m_udp;
  std::unique_ptr<Queue> m_tcp;
  int m_raw = -1;
  int m_wake = -1;
  bool m_rulesInstalled = false;
  std::atomic<bool> m_closed{false};
  std::mutex m_closeMutex;
  std::atomic<std::uint64_t> m_othersPassed{0}; // other users' packets given back unseen
};

} // namespace

std::unique_ptr<Diversion> openDiversion(const DiversionOptions& options) {
  return std::make_unique<NetfilterDiversion>(options);
}

std::uint32_t currentUserId() {
  return ::geteuid();
}

bool removeDiversionLeftovers(std::uint32_t ownerUid) {
  // Without the network rights no rule could be read or removed.
  if (!netrights::raiseEffective() || iptablesBinary().empty())
    return false;
  std::lock_guard rules(g_rulesMutex);
  if (userQueuesBound(ownerUid))
    return false; // the user's diversion is open (here or in another process): not leftovers
  const UserRules r(ownerUid);
  const bool any = chainExists(r.out) || chainExists(r.post) || chainExists(r.nat);
  if (any)
    removeRules(r);
  return any;
}

bool exemptSocket(std::intptr_t socket) {
  // The flows' thread may not have raised the rights yet (they are per thread).
  thread_local const bool raised = netrights::raiseEffective();
  (void)raised;
  const int mark = kOwnMark;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
}

std::optional<Ipv4Endpoint> originalDestination(std::intptr_t acceptedSocket) {
  sockaddr_in dst{};
  socklen_t len = sizeof(dst);
  if (::getsockopt(static_cast<int>(acceptedSocket), SOL_IP, SO_ORIGINAL_DST, &dst, &len) != 0 ||
      dst.sin_family != AF_INET)
    return std::nullopt;
  return Ipv4Endpoint{ntohl(dst.sin_addr.s_addr), ntohs(dst.sin_port)};
}

// nat REDIRECT delivers locally generated connections to loopback.
std::string tcpRedirectListenAddress() {
  return "127.0.0.1";
}

} // namespace tw::os
