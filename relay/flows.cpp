// UDP flow sessions: OPEN, UP, DOWN, STATUS and LOST.
#include "relayserver.h"

#include "clock.h"

#include "tidewell/engine/protocol.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace twr {
namespace {
using T = tw::PacketType;
constexpr double kLegFreshSecs = 10.0;
constexpr int kMaxVia = 3;
constexpr double kPendingOpenSecs = 5.0;        // an OPEN waits this long for its next relay's name
constexpr double kUnknownFlowGapSecs = 0.2;     // between two "unknown flow" answers to one sender and flow
constexpr double kNextAnswerSecs = 1.0;         // a forwarded OPEN's wait for the next relay's STATUS
constexpr std::uint16_t kLowestExitPort = 1024; // an OPEN never gets a privileged port

std::uint64_t flowKey(std::uint32_t uid, std::uint32_t id) {
  return (std::uint64_t(uid) << 32) | id;
}

std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

// A UDP socket from source (network order; INADDR_ANY: the routing picks)
// and port wanted (0: any) connected to target: its descriptor, or -errno
// of the step that failed. A wanted port that cannot be bound (another
// socket holds it) gives way to any port; wantedError is that bind's errno.
// No SO_REUSEADDR or SO_REUSEPORT: a port another socket holds (another
// flow's, the relay's own) is never shared.
int connectedSocket(in_addr_t source, std::uint16_t wanted, const sockaddr_in& target, int& wantedError) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -errno;
  const auto fail = [fd] {
    const int error = errno;
    ::close(fd);
    return -error;
  };
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = source;
  const auto bindTo = [&](std::uint16_t port) {
    local.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  };
  wantedError = 0;
  bool bound = false;
  if (wanted != 0) {
    bound = bindTo(wanted);
    if (!bound)
      wantedError = errno;
  }
  // Unbound, the socket gets its port (and its address from the routing)
  // at connect; with a source address it needs a port chosen now.
  if (!bound && source != htonl(INADDR_ANY) && !bindTo(0))
    return fail();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return fail();
  return fd;
}
} // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeralPorts(const char* path) {
  constexpr std::pair<std::uint16_t, std::uint16_t> kDefault{32768, 60999};
  std::FILE* f = std::fopen(path, "re");
  if (!f)
    return kDefault;
  unsigned low = 0, high = 0;
  const bool read = std::fscanf(f, "%u %u", &low, &high) == 2;
  std::fclose(f);
  if (!read || low > high || high > 65535)
    return kDefault;
  low = std::max<unsigned>(low, kLowestExitPort);
  if (low > high)
    return kDefault;
  return {std::uint16_t(low), std::uint16_t(high)};
}

Flow* RelayServer::flow_(std::uint32_t uid, std::uint32_t id) {
  auto it = m_flows.find(flowKey(uid, id));
  return it == m_flows.end() ? nullptr : it->second.get();
}

bool OpenSeqs::fresh(std::uint32_t seq) {
  for (int i = 0; i < m_count; ++i)
    if (m_seen[std::size_t(i)] == seq)
      return false;
  m_seen[std::size_t(m_next)] = seq;
  m_next = (m_next + 1) % int(m_seen.size());
  m_count = std::min(m_count + 1, int(m_seen.size()));
  return true;
}

bool OpenSeqs::seen(std::uint32_t seq) const {
  for (int i = 0; i < m_count; ++i)
    if (m_seen[std::size_t(i)] == seq)
      return true;
  return false;
}

void EndedOpens::remember(std::uint64_t flowKey, const OpenSeqs& opens) {
  m_byKey[flowKey] = Entry{opens, ++m_generation};
  m_order.emplace_back(flowKey, m_generation);
  while (m_byKey.size() > kKept || m_order.size() > 2 * kKept) {
    const auto [key, generation] = m_order.front();
    m_order.pop_front();
    // A key remembered again later, or taken, keeps its newer entry.
    if (const auto it = m_byKey.find(key); it != m_byKey.end() && it->second.generation == generation)
      m_byKey.erase(it);
  }
}

bool EndedOpens::seen(std::uint64_t flowKey, std::uint32_t seq) const {
  const auto it = m_byKey.find(flowKey);
  return it != m_byKey.end() && it->second.opens.seen(seq);
}

OpenSeqs EndedOpens::take(std::uint64_t flowKey) {
  const auto it = m_byKey.find(flowKey);
  if (it == m_byKey.end())
    return {};
  OpenSeqs opens = it->second.opens;
  m_byKey.erase(it);
  return opens;
}

bool RelayServer::addLeg_(Flow& f, const sockaddr_in& from, double now) {
  f.lastActive = now;
  int stalest = -1;
  for (int i = 0; i < f.legCount; ++i) {
    if (sameEndpoint(f.legs[i].addr, from)) {
      f.legs[i].lastSeen = now;
      return true;
    }
    if (stalest < 0 || f.legs[i].lastSeen < f.legs[stalest].lastSeen)
      stalest = i;
  }
  if (f.legCount < Flow::kMaxLegs) {
    f.legs[f.legCount++] = {from, now};
    return true;
  }
  // A path that went quiet (the client's address changed, say) gives its
  // place up; one still in use never does.
  if (now - f.legs[stalest].lastSeen <= kLegFreshSecs)
    return false;
  f.legs[stalest] = {from, now};
  return true;
}

void RelayServer::touchLeg_(Flow& f, const sockaddr_in& from, double now) {
  f.lastActive = now;
  for (int i = 0; i < f.legCount; ++i)
    if (sameEndpoint(f.legs[i].addr, from)) {
      f.legs[i].lastSeen = now;
      return;
    }
}

void RelayServer::sendToLegs_(Flow& f, std::span<const std::uint8_t> bytes, double now) {
  // Every leg heard from recently (multipath: the client directly and through
  // another relay); when none is fresh, the last one heard from.
  int newest = -1;
  bool sent = false;
  for (int i = 0; i < f.legCount; ++i) {
    if (now - f.legs[i].lastSeen <= kLegFreshSecs) {
      m_io.send(f.legs[i].addr, bytes);
      sent = true;
    }
    if (newest < 0 || f.legs[i].lastSeen > f.legs[newest].lastSeen)
      newest = i;
  }
  if (!sent && newest >= 0)
    m_io.send(f.legs[newest].addr, bytes);
}

void RelayServer::closeFlow_(Flow& f) {
  if (f.upFd >= 0) {
    unwatch_(f.upFd);
    ::close(f.upFd);
    f.upFd = -1;
    f.exitPort = 0;
  }
  f.dead = true;
}

Flow* RelayServer::admitFlow_(std::uint32_t uid, std::uint32_t id, const sockaddr_in& from,
                              const tw::RelayCredential& c, bool& created) {
  created = false;
  if (Flow* f = flow_(uid, id))
    return f;
  switch (m_usage.take(uid, false)) {
  case Usage::Refusal::Full:
    sendStatus_(from, c, id, tw::protocol::kStatusRefused, "relay full");
    return nullptr;
  case Usage::Refusal::UserLimit:
    sendStatus_(from, c, id, tw::protocol::kStatusRefused, "flow limit");
    return nullptr;
  case Usage::Refusal::None: break;
  }
  auto flow = std::make_unique<Flow>();
  flow->uid = uid;
  flow->id = id;
  flow->opens = m_endedOpens.take(flowKey(uid, id));
  Flow* f = flow.get();
  m_flows.emplace(flowKey(uid, id), std::move(flow));
  m_stats.flows.set(m_flows.size());
  created = true;
  return f;
}

void RelayServer::eraseFlow_(std::uint32_t uid, std::uint32_t id) {
  auto it = m_flows.find(flowKey(uid, id));
  if (it == m_flows.end())
    return;
  closeFlow_(*it->second);
  m_endedOpens.remember(it->first, it->second->opens);
  m_usage.release(uid, false);
  m_graveyard.push_back(std::move(it->second)); // an event of this batch may still point at it
  m_flows.erase(it);
  m_stats.flows.set(m_flows.size());
}

void RelayServer::onOpen_(PacketCtx& p) {
  const std::uint32_t uid = p.header.uid, id = p.header.id, seq = p.header.seq;
  // A replayed OPEN (its seq seen before, from whatever address, by the flow
  // or by an ended flow of the same id) is not answered: an answer would go
  // wherever the copy claims to come from.
  if (Flow* f = flow_(uid, id); f ? !f->opens.fresh(seq) : m_endedOpens.seen(flowKey(uid, id), seq)) {
    m_stats.drop(Drop::ReplayedOpen);
    return;
  }
  const auto req = tw::protocol::parseOpen(QByteArrayView(reinterpret_cast<const char*>(p.payload.data()),
                                                          static_cast<qsizetype>(p.payload.size())));
  bool ok = false;
  const quint32 ip = req ? req->target.toIPv4Address(&ok) : 0;
  if (!req || !ok || req->via.size() > kMaxVia) {
    sendStatus_(p.from, p.credential, id, tw::protocol::kStatusBadOpen,
                req && ok ? "too many relays" : "bad open");
    return;
  }

  if (req->via.isEmpty()) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    const bool rewritten = m_config.rewriteTarget && m_config.rewriteTarget->first == ip;
    target.sin_addr.s_addr = htonl(rewritten ? m_config.rewriteTarget->second : ip);
    target.sin_port = htons(req->targetPort);
    if (!targetAllowed_(target)) {
      sendStatus_(p.from, p.credential, id, tw::protocol::kStatusTargetNotAllowed, "target not allowed");
      return;
    }
    openExit_(uid, id, seq, p.credential, p.from, target, m_config.noFec ? 0 : req->fec, req->exitPort);
    return;
  }

  // The next relay's name is looked up off the loop; the OPEN waits for the
  // answer in a small table (a newer OPEN of the same flow replaces it).
  const tw::Relay& hop = req->via.first();
  auto unresolved = [&] {
    sendStatus_(p.from, p.credential, id, tw::protocol::kStatusNextUnresolved, "next relay unresolved");
  };
  if (hop.port == 0) {
    unresolved();
    return;
  }
  std::string host = hop.host.toStdString();
  const double now = monoNow();
  const Resolver::Answer answer = m_resolver.lookup(host, now);
  switch (answer.state) {
  case Resolver::State::Ready:
    openForward_(uid, id, seq, p.credential, p.from, *req, endpoint(answer.address, hop.port));
    return;
  case Resolver::State::Failed: unresolved(); return;
  case Resolver::State::Pending: break;
  }
  PendingOpen* slot = nullptr;
  for (PendingOpen& o : m_pendingOpens) {
    if (o.active && o.uid == uid && o.id == id) {
      if (o.seq == seq)
        return; // a replay of the OPEN that waits
      slot = &o;
      break;
    }
    if (!o.active && !slot)
      slot = &o;
  }
  if (!slot) {
    unresolved(); // too many lookups waiting
    return;
  }
  slot->active = true;
  slot->uid = uid;
  slot->id = id;
  slot->seq = seq;
  slot->credential = p.credential;
  slot->from = p.from;
  slot->request = *req;
  slot->host = std::move(host);
  slot->deadline = now + kPendingOpenSecs;
}

void RelayServer::expirePendingOpens_(double now) {
  for (PendingOpen& o : m_pendingOpens) {
    if (o.active && now >= o.deadline) {
      o.active = false;
      sendStatus_(o.from, o.credential, o.id, tw::protocol::kStatusNextUnresolved, "next relay unresolved");
    }
  }
}

Flow* RelayServer::openFlow_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq,
                             const tw::RelayCredential& c, const sockaddr_in& from, double now) {
  bool created = false;
  Flow* f = admitFlow_(uid, id, from, c, created);
  if (!f)
    return nullptr;
  if (created)
    f->opens.fresh(seq);
  if (!addLeg_(*f, from, now)) {
    sendStatus_(from, c, id, tw::protocol::kStatusRefused, "flow paths taken");
    return nullptr;
  }
  f->credential = c;
  return f;
}

int RelayServer::openExitSocket_(const Flow& f, const sockaddr_in& target, std::uint16_t wanted,
                                 std::uint16_t& port) {
  const bool allowed = wanted >= m_exitPortLow && wanted <= m_exitPortHigh;
  const std::uint16_t asked = allowed ? wanted : 0;
  const in_addr_t listen = m_config.listen.sin_addr.s_addr;
  int wantedError = 0;
  int fd = connectedSocket(listen, asked, target, wantedError);
  // A loopback source never leaves the machine (the kernel refuses to
  // connect it to anything beyond): a relay serving on loopback reaches
  // such servers from the address the routing picks.
  if (fd == -EINVAL && (ntohl(listen) >> 24) == 127)
    fd = connectedSocket(htonl(INADDR_ANY), asked, target, wantedError);
  if (fd < 0)
    return -1;
  sockaddr_in name{};
  socklen_t len = sizeof name;
  port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 ? ntohs(name.sin_port) : 0;
  if (wanted != 0 && port != wanted && m_exitPortLogBudget > 0) {
    --m_exitPortLogBudget;
    if (!allowed)
      qInfo("relay: flow %u/%u asked for exit port %u, outside %u..%u; using port %u", f.uid, f.id,
            unsigned(wanted), unsigned(m_exitPortLow), unsigned(m_exitPortHigh), unsigned(port));
    else
      qWarning("relay: flow %u/%u cannot have exit port %u again (%s); using port %u", f.uid, f.id,
               unsigned(wanted), std::strerror(wantedError), unsigned(port));
  }
  return fd;
}

void RelayServer::openExit_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq,
                            const tw::RelayCredential& c, const sockaddr_in& from, const sockaddr_in& target,
                            int fec, std::uint16_t exitPort) {
  const double now = monoNow();
  const bool existed = flow_(uid, id) != nullptr;
  Flow* f = openFlow_(uid, id, seq, c, from, now);
  if (!f)
    return;
  const bool retarget = !f->exit || f->upFd < 0 || !sameEndpoint(f->target, target);
  f->exit = true;
  f->target = target;
  f->openPassedAt = 0;
  // A repeated OPEN to the same server keeps the socket, and so the source
  // the server knows, whatever port it asks for.
  if (retarget) {
    if (f->upFd >= 0) {
      unwatch_(f->upFd);
      ::close(f->upFd); // first: the port asked for may be this socket's
    }
    f->upFd = openExitSocket_(*f, target, exitPort, f->exitPort);
    if (f->upFd < 0) {
      f->exitPort = 0;
      sendStatus_(from, c, id, tw::protocol::kStatusTargetUnreachable, "cannot reach target");
      if (!existed)
        eraseFlow_(uid, id);
      return;
    }
    watch_(f->upFd, f, EPOLLIN);
  }
  // Loss protection as the (latest) OPEN asks; its state survives a
  // repeated OPEN of the same group size.
  if (fec <= 0) {
    f->fec.reset();
    f->repair.setFirstDelay(0);
  } else if (!f->fec || f->fec->group != fec) {
    f->fec = std::make_unique<FlowFec>();
    f->fec->group = fec;
    f->fec->down.setMaxData(fec);
    f->repair.setFirstDelay(tw::fec::kRepairWaitSecs);
  }
  sendStatus_(from, c, id, tw::protocol::kStatusEstablished, nullptr, fec, f->exitPort);
}

void RelayServer::openForward_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq,
                               const tw::RelayCredential& c, const sockaddr_in& from,
                               const tw::protocol::OpenRequest& request, const sockaddr_in& next) {
  // The next relay is held to the same rule as a game server.
  if (!targetAllowed_(next)) {
    sendStatus_(from, c, id, tw::protocol::kStatusTargetNotAllowed, "next relay not allowed");
    return;
  }
  const double now = monoNow();
  Flow* f = openFlow_(uid, id, seq, c, from, now);
  if (!f)
    return;
  if (f->upFd >= 0) { // was the exit before this route change
    unwatch_(f->upFd);
    ::close(f->upFd);
    f->upFd = -1;
    f->exitPort = 0;
  }
  f->exit = false;
  f->fec.reset();
  f->next = next;
  f->openPassedAt = now;
  f->openFrom = from;
  // Everything else the OPEN asks for (loss protection, the exit's earlier
  // port) is for the exit: it travels on as it came.
  tw::protocol::OpenRequest onward = request;
  onward.via.removeFirst();
  m_io.send(next, bytesOf(tw::protocol::buildOpen(c, id, nextSeq_(), onward)));
}

void RelayServer::expireForwardedOpens_(double now) {
  for (auto& [key, flow] : m_flows) {
    Flow& f = *flow;
    if (f.exit || f.openPassedAt <= 0 || now - f.openPassedAt < kNextAnswerSecs)
      continue;
    f.openPassedAt = 0;
    sendStatus_(f.openFrom, f.credential, f.id, tw::protocol::kStatusNextSilent, "next relay not answering");
  }
}

void RelayServer::answerUnknownFlow_(PacketCtx& p) {
  const double now = monoNow();
  const std::uint32_t addr = p.from.sin_addr.s_addr, uid = p.header.uid, id = p.header.id;
  const std::uint16_t port = p.from.sin_port;
  std::uint64_t h = (std::uint64_t(addr) << 16 | port) * 0x9e3779b97f4a7c15ull;
  h ^= (std::uint64_t(uid) << 32 | id) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 29;
  UnknownFlowAnswer& slot = m_unknownAnswers[h % m_unknownAnswers.size()];
  const bool same = slot.addr == addr && slot.port == port && slot.uid == uid && slot.id == id;
  if ((same && now - slot.at < kUnknownFlowGapSecs) || m_unknownBudget <= 0)
    return;
  --m_unknownBudget;
  slot = {addr, uid, id, port, now};
  sendStatus_(p.from, p.credential, id, tw::protocol::kStatusUnknownFlow, "unknown flow");
}

void RelayServer::onUp_(PacketCtx& p) {
  Flow* f = flow_(p.header.uid, p.header.id);
  if (!f) {
    answerUnknownFlow_(p);
    return;
  }
  const double now = monoNow();
  touchLeg_(*f, p.from, now);
  if (!f->exit) {
    m_io.send(f->next, p.original);
    return;
  }
  if (!deliverUp_(*f, p.header.seq, p.payload, now) || !f->fec)
    return;
  f->fec->up.data(p.header.seq, p.payload);
  tw::fec::Decoder& d = f->fec->up;
  for (int i = 0; i < d.recoveredCount(); ++i)
    deliverUp_(*f, d.recoveredSeq(i), d.recoveredPayload(i), now);
}

bool RelayServer::deliverUp_(Flow& f, std::uint32_t seq, std::span<const std::uint8_t> payload, double now) {
  if (f.upFd < 0 || !f.up.accept(seq))
    return false; // duplicate: multipath copy or retransmission already delivered
  queueUpstream_(f, payload);
  // Numbers this one skipped were lost on the way here: the client keeps
  // what it sent and answers a LOST with them (every client does).
  UpRepair::Due due;
  if (const int n = f.repair.note(seq, now, due); n > 0 && !m_config.noUpRepair)
    sendToLegs_(f,
                bytesOf(tw::protocol::buildLost(f.credential, f.id, nextSeq_(),
                                                QList<quint32>(due.begin(), due.begin() + n))),
                now);
  return true;
}

void RelayServer::queueUpstream_(Flow& f, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxDatagram)
    return;
  if (m_upstreamCount == kUpstreamBatch)
    flushUpstream_();
  if (m_upstreamBytes.empty())
    m_upstreamBytes.resize(std::size_t(kUpstreamBatch) * kMaxDatagram);
  std::memcpy(m_upstreamBytes.data() + std::size_t(m_upstreamCount) * kMaxDatagram, payload.data(),
              payload.size());
  m_upstream[std::size_t(m_upstreamCount++)] = {&f, std::uint32_t(payload.size()), false};
}

void RelayServer::flushUpstream_() {
  // Per flow, in the order they came: the datagrams of one flow (usually
  // all of them) leave with one system call.
  for (int i = 0; i < m_upstreamCount; ++i) {
    if (m_upstream[std::size_t(i)].sent)
      continue;
    Flow* f = m_upstream[std::size_t(i)].flow;
    mmsghdr msgs[kUpstreamBatch];
    iovec iov[kUpstreamBatch];
    int n = 0;
    for (int j = i; j < m_upstreamCount; ++j) {
      Upstream& u = m_upstream[std::size_t(j)];
      if (u.sent || u.flow != f)
        continue;
      u.sent = true;
      iov[n] = {m_upstreamBytes.data() + std::size_t(j) * kMaxDatagram, u.len};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    if (f->dead || f->upFd < 0) // closed while the batch was read
      continue;
    for (int done = 0; done < n;) {
      const int r = ::sendmmsg(f->upFd, msgs + done, unsigned(n - done), MSG_DONTWAIT);
      if (r > 0) {
        std::uint64_t bytes = 0;
        for (int k = done; k < done + r; ++k)
          bytes += iov[k].iov_len;
        m_stats.exit.datagramsOut.add(std::uint64_t(r));
        m_stats.exit.bytesOut.add(bytes);
        done += r;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++done; // this one cannot go out (refused, buffer full): the next may
      }
    }
  }
  m_upstreamCount = 0;
}

void RelayServer::passOn_(Flow& f, PacketCtx& p, double now) {
  f.lastActive = now;
  if (sameEndpoint(p.from, f.next)) {
    f.openPassedAt = 0; // the next relay answers
    sendToLegs_(f, p.original, now);
  } else {
    m_io.send(f.next, p.original);
  }
}

void RelayServer::onFec_(PacketCtx& p) {
  Flow* f = flow_(p.header.uid, p.header.id);
  if (!f)
    return;
  const double now = monoNow();
  if (!f->exit) { // passed on like the UP or DOWN it repairs
    passOn_(*f, p, now);
    return;
  }
  if (!f->fec)
    return;
  touchLeg_(*f, p.from, now);
  tw::fec::Decoder& d = f->fec->up;
  if (!d.repair(p.payload))
    return;
  for (int i = 0; i < d.recoveredCount(); ++i)
    deliverUp_(*f, d.recoveredSeq(i), d.recoveredPayload(i), now);
}

void RelayServer::closeDownGroup_(Flow& f, double now) {
  if (!f.fec || f.fec->down.empty())
    return;
  tw::fec::Encoder& e = f.fec->down;
  const int m = e.close();
  f.fec->deadline = 0;
  for (int i = 0; i < m; ++i)
    if (const auto sealed =
            seal_(f.credential, static_cast<std::uint8_t>(T::FEC), f.id, nextSeq_(), e.repair(i));
        !sealed.empty())
      sendToLegs_(f, sealed, now);
}

double RelayServer::nextFecDeadline_() const {
  return m_fecDue.empty() ? -1 : m_fecDue.front().at; // may be a group that closed early: a spare wake-up
}

void RelayServer::closeDueGroups_(double now) {
  while (!m_fecDue.empty() && m_fecDue.front().at <= now) {
    const std::uint64_t key = m_fecDue.front().key;
    m_fecDue.pop_front();
    const auto it = m_flows.find(key);
    Flow* f = it == m_flows.end() ? nullptr : it->second.get();
    // Still the group this entry was made for (one that filled up closed
    // already, and its successor has an entry of its own).
    if (f && !f->dead && f->fec && !f->fec->down.empty() && f->fec->deadline <= now)
      closeDownGroup_(*f, now);
  }
}

void RelayServer::onFromNext_(PacketCtx& p) {
  Flow* f = flow_(p.header.uid, p.header.id);
  if (!f || f->exit || !sameEndpoint(p.from, f->next))
    return;
  passOn_(*f, p, monoNow());
}

void RelayServer::onLost_(PacketCtx& p) {
  Flow* f = flow_(p.header.uid, p.header.id);
  if (!f) {
    answerUnknownFlow_(p);
    return;
  }
  const double now = monoNow();
  if (!f->exit) {
    passOn_(*f, p, now);
    return;
  }
  if (m_config.ignoreLost)
    return;
  const auto lost = tw::protocol::parseLost(QByteArrayView(reinterpret_cast<const char*>(p.payload.data()),
                                                           static_cast<qsizetype>(p.payload.size())));
  if (!lost)
    return;
  touchLeg_(*f, p.from, now);
  for (const quint32 seq : *lost) {
    const Flow::DownSlot& slot = f->down[seq % Flow::kDownKept];
    if (slot.seq == seq && seq != 0 && !slot.bytes.empty())
      sendToLegs_(*f, slot.bytes, now);
  }
}

void RelayServer::onFlowReadable_(Flow& f) {
  // The server's replies are read in batches, each straight into its own
  // buffer behind room for the envelope header, and sealed in place.
  constexpr int kBatch = 16;
  const bool enc = f.credential.encrypt();
  const std::size_t off = tw::Envelope::payloadOffset(enc);
  const std::size_t room = kMaxDatagram - off - tw::Envelope::kTagSize;
  if (m_downBufs.empty())
    m_downBufs.resize(kBatch * kMaxDatagram);
  const double now = monoNow();
  for (int round = 0; round < 4; ++round) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {m_downBufs.data() + i * kMaxDatagram + off, room};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(f.upFd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0)
      return;
    std::uint64_t bytes = 0;
    for (int i = 0; i < n; ++i)
      bytes += msgs[i].msg_len;
    m_stats.exit.datagramsIn.add(std::uint64_t(n));
    m_stats.exit.bytesIn.add(bytes);
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        m_stats.exit.oversized.add(); // larger than a relay datagram can carry
        continue;
      }
      std::span<std::uint8_t> buf(m_downBufs.data() + i * kMaxDatagram, kMaxDatagram);
      f.downSeq = f.downSeq == 0 ? m_config.downSeqStart : f.downSeq + 1;
      if (f.downSeq == 0)
        f.downSeq = 1;
      // Loss protection takes the plaintext before it is sealed in place.
      bool groupFull = false;
      if (f.fec) {
        tw::fec::Encoder& e = f.fec->down;
        if (!e.empty() && !e.follows(f.downSeq))
          closeDownGroup_(f, now);
        if (tw::fec::protects(msgs[i].msg_len)) {
          if (e.empty()) {
            f.fec->deadline = now + tw::fec::kGroupWindowSecs;
            m_fecDue.push_back({f.fec->deadline, flowKey(f.uid, f.id)});
          }
          e.add(f.downSeq, {buf.data() + off, msgs[i].msg_len});
          groupFull = e.full();
        }
      }
      const std::size_t len = tw::Envelope::sealInPlace(f.credential, static_cast<std::uint8_t>(T::DOWN),
                                                        f.id, f.downSeq, buf, msgs[i].msg_len);
      Flow::DownSlot& slot = f.down[f.downSeq % Flow::kDownKept];
      slot.seq = f.downSeq;
      slot.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      f.lastActive = now;
      // The drop knob loses it on the way; LOST or the group's repairs can
      // still bring it back.
      if (m_config.dropDownEvery == 0 || ++m_downs % std::uint64_t(m_config.dropDownEvery) != 0)
        sendToLegs_(f, slot.bytes, now);
      if (groupFull)
        closeDownGroup_(f, now);
    }
    if (n < kBatch)
      return;
  }
}

} // namespace twr
