/*
 * Runs one relay worker: an epoll loop that reads the shared UDP socket, the resolver, each exit
 * flow's game-server socket and each bridged TCP connection, and dispatches each to its handler.
 * Every datagram on the main socket must carry an envelope whose uid and expiry find a credential
 * in the keyring and that opens under it; it then goes to a handler by packet type. Every 0.25 s
 * housekeeping expires idle flows, TCP connections, peer probes and pending OPENs, and refills the
 * per-round log and answer budgets. UpWindow drops repeated upstream numbers and UpRepair decides
 * which skipped numbers to ask for again with LOST.
 */
#include "relayserver.h"

#include "clock.h"

#include "tidewell/engine/protocol.h"

#include <QJsonObject>
#include <QtGlobal>

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <tuple>

namespace twr {
namespace {
// Shared by every worker in the process: requestStop sets it and each run loop checks it once per
// wake-up.
std::atomic<bool> g_stop{false};
// Also bounds the epoll wait, so a stop request is noticed within about this long.
constexpr double kHousekeepingSecs = 0.25;
// Datagrams seen by all workers, for --drop-every.
std::atomic<std::uint64_t> g_received{0};
constexpr int kUnknownFlowBudget = 256; // per worker and housekeeping round (about 1000/s)
constexpr int kExitPortLogBudget = 4;   // log lines per worker and housekeeping round
} // namespace

// Compares IPv4 address and port only; sin_family and padding are ignored.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

sockaddr_in endpoint(in_addr_t address, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = address;
  s.sin_port = htons(port);
  return s;
}

// Tracks numbers skipped by accepted UPs and returns the ones whose LOST request is due now.
// Example: highest 10, then 14 arrives: ahead is 4, fill is 3, so 11, 12 and 13 get slots; with no
// first delay all three are due at once.
int UpRepair::note(std::uint32_t seq, double now, Due& due) {
  if (!m_any) {
    m_any = true;
    m_highest = seq;
    return 0;
  }
  // Serial number arithmetic: highest 0xFFFFFFFE and seq 2 give ahead 4, so a wrap counts as
  // progress.
  const std::int32_t ahead = static_cast<std::int32_t>(seq - m_highest);
  if (ahead > 0) {
    // A jump of more than kMaxGap tracks only the kMaxGap numbers just below seq; older skipped
    // ones are never asked for.
    const std::uint32_t fill = std::min<std::uint32_t>(std::uint32_t(ahead) - 1, kMaxGap);
    for (std::uint32_t n = seq - fill; n != seq; ++n) {
      // A free slot, else the oldest one.
      Slot* slot = &m_slots[0];
      for (Slot& s : m_slots) {
        if (!s.used) {
          slot = &s;
          break;
        }
        // With no free slot, the slot marked earliest is overwritten.
        if (s.marked < slot->marked)
          slot = &s;
      }
      // Due at once, or once the delay has passed.
      const double lastRequest = m_firstDelay > 0 ? now + m_firstDelay - kRetrySecs : -1e9;
      *slot = Slot{n, now, lastRequest, 0, true};
    }
    m_highest = seq;
  } else {
    // An older number arrived: if it was being asked for, it needs no more requests.
    for (Slot& s : m_slots)
      if (s.used && s.seq == seq)
        s.used = false; // repaired
  }
  int count = 0;
  for (Slot& s : m_slots) {
    if (!s.used)
      continue;
    // Slots are dropped after kMaxRequests requests or kGiveUpSecs since marking, whichever comes
    // first.
    if (s.requests >= kMaxRequests || now - s.marked >= kGiveUpSecs) {
      s.used = false;
      continue;
    }
    if (now - s.lastRequest >= kRetrySecs) {
      s.lastRequest = now;
      ++s.requests;
      // due has kSlots entries, one per slot, so count cannot overrun it.
      due[std::size_t(count++)] = s.seq;
    }
  }
  return count;
}

// One bit per number modulo kSize; the bits between the old and new highest are cleared as the
// window slides.
bool UpWindow::accept(std::uint32_t seq) {
  if (!m_any) {
    m_any = true;
    m_highest = seq;
    m_bits.reset();
    m_bits.set(seq % kSize);
    return true;
  }
  const std::int32_t ahead = static_cast<std::int32_t>(seq - m_highest);
  if (ahead > 0) {
    // A jump of kSize or more leaves no old number inside the window, so all bits are cleared.
    // Otherwise highest 100 and seq 103 clear the bits for 101 and 102.
    if (static_cast<std::uint32_t>(ahead) >= kSize) {
      m_bits.reset();
    } else {
      for (std::uint32_t s = m_highest + 1; s != seq; ++s)
        m_bits.reset(s % kSize);
    }
    m_highest = seq;
    m_bits.set(seq % kSize);
    return true;
  }
  // Numbers kSize or more behind the highest have no bit left.
  if (static_cast<std::uint32_t>(-ahead) >= kSize)
    return false; // too old to tell: treat as a duplicate
  if (m_bits.test(seq % kSize))
    return false;
  m_bits.set(seq % kSize);
  return true;
}

RelayServer::RelayServer(const RelayConfig& config, Usage& usage, WorkerPlace place)
    : m_config(config), m_usage(usage), m_place(place), m_keyring(config.secret, config.masterKey),
      m_io(config.delayMs), m_resolver(config.resolveDelayMs) {
  m_unknownBudget = kUnknownFlowBudget;
  m_exitPortLogBudget = kExitPortLogBudget;
  std::tie(m_exitPortLow, m_exitPortHigh) = ephemeralPorts();
  // Top bit set, the next bit clear and the low 30 bits random, so counting starts at a random
  // point well below the wrap.
  m_seq = 0x80000000u | (randombytes_random() & 0x3fffffffu);
  randombytes_buf(&m_rng, sizeof m_rng);
  // xorshift state must never be zero or it stays zero; setting the low bit guarantees that.
  m_rng |= 1;
}

RelayServer::~RelayServer() {
  for (auto& [k, f] : m_flows)
    if (f->upFd >= 0)
      ::close(f->upFd);
  for (auto& [k, c] : m_tcp)
    if (c->fd >= 0)
      ::close(c->fd);
  if (m_epoll >= 0)
    ::close(m_epoll);
}

void RelayServer::requestStop() {
  g_stop.store(true);
}

// xorshift64 with shifts 13, 7, 17; only used for the drop knob and probe ids.
std::uint64_t RelayServer::random_() {
  m_rng ^= m_rng << 13;
  m_rng ^= m_rng >> 7;
  m_rng ^= m_rng << 17;
  return m_rng;
}

std::uint32_t RelayServer::nextSeq_() {
  // Distinct seq for every message we originate under one (key, type, id):
  // the envelope's nonce is derived from them. Never 0, top bit set.
  m_seq = 0x80000000u | ((m_seq + 1) & 0x7fffffffu);
  if (m_seq == 0x80000000u)
    m_seq = 0x80000001u;
  return m_seq;
}

bool RelayServer::targetAllowed_(const sockaddr_in& a) const {
  const std::uint32_t ip = ntohl(a.sin_addr.s_addr);
  if (ip == 0 || ntohs(a.sin_port) == 0)
    return false;
  if ((ip >> 28) >= 0xE) // multicast, reserved, broadcast
    return false;
  if (m_config.allowPrivateTargets)
    return true;
  const bool loopback = (ip >> 24) == 127;
  const bool private10 = (ip >> 24) == 10;
  const bool private172 = (ip >> 20) == 0xAC1;
  const bool private192 = (ip >> 16) == 0xC0A8;
  const bool linkLocal = (ip >> 16) == 0xA9FE;
  const bool thisNet = (ip >> 24) == 0;
  return !(loopback || private10 || private172 || private192 || linkLocal || thisNet);
}

// The socket is bound before the epoll set is made. The resolver is watched only when it has a
// descriptor.
bool RelayServer::start(const sockaddr_in& address, bool sharedPort) {
  if (!m_io.bind(address, sharedPort))
    return false;
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0)
    return false;
  watch_(m_io.fd(), &m_mainHandle, EPOLLIN);
  if (m_resolver.fd() >= 0)
    watch_(m_resolver.fd(), &m_resolverHandle, EPOLLIN);
  return true;
}

// Tries MOD first and falls back to ADD, so one call both registers a descriptor and changes its
// interest set.
void RelayServer::watch_(int fd, Pollable* p, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
}

void RelayServer::unwatch_(int fd) {
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

int RelayServer::run() {
  std::signal(SIGPIPE, SIG_IGN);
  epoll_event events[64];
  double nextHousekeeping = monoNow() + kHousekeepingSecs;
  while (!g_stop.load()) {
    double now = monoNow();
    // The wait ends at the earliest of housekeeping, the next delayed send in m_io and the next
    // FEC group deadline.
    double wait = nextHousekeeping - now;
    const double due = m_io.nextDue();
    if (due >= 0)
      wait = std::min(wait, due - now);
    const double fecDue = nextFecDeadline_();
    if (fecDue >= 0)
      wait = std::min(wait, fecDue - now);
    // Rounded up so the loop does not wake just before a deadline: a wait of 0.4 ms becomes 1 ms.
    const int timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000));
    const int n = ::epoll_wait(m_epoll, events, 64, timeoutMs);
    // EINTR only ends this round; any other epoll failure ends the loop with 1.
    if (n < 0 && errno != EINTR)
      return 1;
    const double woke = monoNow();
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pollable*>(events[i].data.ptr);
      // Closed earlier in this batch; the object lives in the graveyard until the batch is done,
      // so the pointer is still valid.
      if (p->dead)
        continue;
      switch (p->kind) {
      case Pollable::Kind::Main:
        // Bounded per wake-up so flows and TCP connections get their turn.
        for (int batch = 0; batch < 16; ++batch) {
          const int n =
              m_io.receive([this](std::span<std::uint8_t> d, const sockaddr_in& from) { onMain_(d, from); });
          flushUpstream_(); // what the batch brought for game servers, one sendmmsg per flow
          // A short batch means the socket is drained.
          if (n < UdpIo::kBatch)
            break;
        }
        break;
      case Pollable::Kind::Resolver:
        m_resolver.drain(
            monoNow(), [this](const std::string& host, const Resolver::Answer& a) { onResolved_(host, a); });
        break;
      case Pollable::Kind::Flow: onFlowReadable_(*static_cast<Flow*>(p)); break;
      case Pollable::Kind::Tcp: onTcpEvent_(*static_cast<TcpConn*>(p), events[i].events); break;
      }
    }
    // Only now, with no event pointer left to read, are retired flows and connections freed.
    m_graveyard.clear();
    now = monoNow();
    closeDueGroups_(now);
    m_io.releaseDue(now);
    if (now >= nextHousekeeping) {
      housekeeping_(now);
      nextHousekeeping = now + kHousekeepingSecs;
      // Housekeeping may have retired more.
      m_graveyard.clear();
    }
    m_io.flush();
    m_stats.busyNanos.add(static_cast<std::uint64_t>(std::max(0.0, monoNow() - woke) * 1e9));
  }
  return 0;
}

void RelayServer::housekeeping_(double now) {
  for (auto it = m_flows.begin(); it != m_flows.end();) {
    Flow& f = *it->second;
    ++it; // eraseFlow_ invalidates only f's own entry
    // Idle means no activity for longer than flowIdleSecs.
    if (now - f.lastActive > m_config.flowIdleSecs)
      eraseFlow_(f.uid, f.id);
  }
  expireTcp_(now);
  expirePeers_(now);
  expirePendingOpens_(now);
  expireForwardedOpens_(now);
  const std::uint64_t oversized = m_io.oversized() + m_stats.exit.oversized.get();
  // Logged at most once a minute, and only when the count has grown since the last line.
  if (oversized != m_oversizedLogged && now - m_oversizedLoggedAt >= 60) {
    qWarning("relay: dropped %llu datagrams larger than %zu bytes (%llu in all)",
             static_cast<unsigned long long>(oversized - m_oversizedLogged), kMaxDatagram,
             static_cast<unsigned long long>(oversized));
    m_oversizedLogged = oversized;
    m_oversizedLoggedAt = now;
  }
  // Refilled every round, so the limits are per 0.25 s.
  m_unknownBudget = kUnknownFlowBudget;
  m_exitPortLogBudget = kExitPortLogBudget;
}

std::span<const std::uint8_t> RelayServer::seal_(const tw::RelayCredential& c, std::uint8_t type,
                                                 std::uint32_t id, std::uint32_t seq,
                                                 std::span<const std::uint8_t> payload) {
  // Empty rather than truncated when the sealed packet would not fit the buffer; callers send
  // nothing then.
  if (tw::Envelope::sealedSize(payload.size(), c.encrypt()) > m_sealBuf.size())
    return {};
  return {m_sealBuf.data(), tw::Envelope::sealTo(c, type, id, seq, payload, m_sealBuf)};
}

void RelayServer::sendSealed_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint8_t type,
                              std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> payload) {
  if (const auto sealed = seal_(c, type, id, seq, payload); !sealed.empty())
    m_io.send(to, sealed);
}

void RelayServer::sendStatus_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint32_t id, int code,
                              const char* error, int fec, int exitPort) {
  // Per-code error counters; established, negative and out-of-range codes are not counted.
  if (code != tw::protocol::kStatusEstablished && code >= 0 && std::size_t(code) < WorkerStats::kStatusCodes)
    m_stats.statusErrors[std::size_t(code)].add();
  QJsonObject status{{"code", code}};
  if (error)
    status.insert("error", QString::fromLatin1(error));
  if (fec > 0)
    status.insert("fec", fec);
  if (exitPort > 0)
    status.insert("exit_port", exitPort);
  // Every STATUS takes a fresh seq from our counter.
  const QByteArray bytes = tw::protocol::buildStatus(c, id, nextSeq_(), status);
  m_io.send(
      to, {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
}

// One answer serves every pending OPEN and every peer probe waiting for that host name.
void RelayServer::onResolved_(const std::string& host, const Resolver::Answer& answer) {
  for (PendingOpen& o : m_pendingOpens) {
    if (!o.active || o.host != host)
      continue;
    o.active = false;
    // The resolved address is paired with the port named by the first via entry.
    if (answer.state == Resolver::State::Ready)
      openForward_(o.uid, o.id, o.seq, o.credential, o.from, o.request,
                   endpoint(answer.address, o.request.via.first().port));
    else
      sendStatus_(o.from, o.credential, o.id, tw::protocol::kStatusNextUnresolved, "next relay unresolved");
  }
  // Indices rather than references, because pingPeer_ takes the request and peer positions.
  for (int r = 0; r < static_cast<int>(m_peerRequests.size()); ++r) {
    PeerRequest& req = m_peerRequests[r];
    if (!req.active)
      continue;
    bool touched = false;
    for (int i = 0; i < static_cast<int>(req.peers.size()); ++i) {
      PeerRequest::Peer& peer = req.peers[i];
      if (!peer.resolving || peer.host != host)
        continue;
      peer.resolving = false;
      touched = true;
      if (answer.state == Resolver::State::Ready)
        pingPeer_(r, i, endpoint(answer.address, peer.relay.port));
    }
    // Only requests with a peer settled by this answer are checked for completion.
    if (touched)
      finishPeersIfDone_(req);
  }
}

void RelayServer::onMain_(std::span<std::uint8_t> datagram, const sockaddr_in& from) {
  // dropEvery counts across all workers: with 10, every tenth datagram the process receives is
  // dropped. For dropRate the top 53 random bits give a uniform value in [0, 1).
  if ((m_config.dropEvery > 0 && (g_received.fetch_add(1) + 1) % std::uint64_t(m_config.dropEvery) == 0) ||
      (m_config.dropRate > 0 && static_cast<double>(random_() >> 11) * 0x1.0p-53 < m_config.dropRate)) {
    m_stats.drop(Drop::TestKnob);
    return;
  }
  const auto header = tw::Envelope::peekHeader(datagram);
  if (!header) {
    m_stats.drop(Drop::NotEnvelope);
    return;
  }
  // The credential must exist for the header's uid and expiry at the current Unix time.
  const tw::RelayCredential* base = m_keyring.lookup(header->uid, header->exp, unixNow());
  if (!base) {
    m_stats.drop(Drop::NoCredential);
    return;
  }
  // Open a copy: forwarders pass the original bytes on unchanged.
  std::memcpy(m_scratch.data(), datagram.data(), datagram.size());
  tw::PacketView view;
  try {
    view = tw::Envelope::openInPlace(*base, std::span<std::uint8_t>(m_scratch.data(), datagram.size()));
  } catch (const tw::BadPacket&) {
    m_stats.drop(Drop::NotAuthentic);
    return;
  }
  tw::RelayCredential credential = *base;
  // Replies are sealed in the format the client used, encrypted or not.
  credential.setEncrypt(view.encrypted);
  PacketCtx p{from, *header, credential, datagram, view.payload};

  using T = tw::PacketType;
  switch (static_cast<T>(view.type)) {
  case T::PING:
    // PING gets an empty PONG with the same id, unless noPong is set.
    if (!m_config.noPong)
      sendSealed_(from, credential, static_cast<std::uint8_t>(T::PONG), view.id, nextSeq_(), {});
    break;
  case T::PONG: onPong_(p); break;
  case T::OPEN: onOpen_(p); break;
  case T::UP: onUp_(p); break;
  case T::DOWN:
  case T::STATUS: onFromNext_(p); break;
  case T::PEERS: onPeers_(p); break;
  case T::LOST: onLost_(p); break;
  case T::TCP: onTcp_(p); break;
  case T::FEC: onFec_(p); break;
  default: break; // PEERS_REPLY and unknown types are not for a relay
  }
}

} // namespace twr
