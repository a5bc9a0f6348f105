// TCP tunnel frames: the relay connects to the destination, carries the
// byte stream both ways with per-connection sequence numbers, and closes.
#include "relayserver.h"

#include "clock.h"

#include "tidewell/engine/protocol.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace twr {
namespace {
using T = tw::PacketType;
using K = tw::protocol::TcpKind;
// Payload bytes per RelayData frame. It is also the recv buffer size, so each recv becomes exactly
// one frame.
constexpr std::size_t kFrameData = 1200;  // bytes per frame towards the client
// Out-of-order frames held while waiting for a missing one; one more than this closes the
// connection.
constexpr std::size_t kReorderMax = 64;   // frames waiting for a gap
constexpr double kGapAbortSecs = 5.0;     // a gap not filled by then aborts
// 4 MiB of bytes waiting for the destination socket; more than this closes the connection.
constexpr std::size_t kMaxOut = 4u << 20; // unwritten bytes before aborting

// Big-endian store of a 32-bit value.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
} // namespace

// Builds the frame in m_sealBuf after the envelope header region: a two-byte connection, the kind
// byte and a four-byte value, followed by the data. sealInPlace then seals the frame in place and
// returns the datagram length. A frame that would not fit with its tag is silently not sent.
void RelayServer::tcpSendFrame_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint32_t tunnel,
                                std::uint16_t conn, std::uint8_t kind, std::uint32_t value,
                                std::span<const std::uint8_t> data) {
  const std::size_t off = tw::Envelope::payloadOffset(c.encrypt());
  const std::size_t payload = tw::protocol::kTcpFrameHeader + data.size();
  if (off + payload + tw::Envelope::kTagSize > m_sealBuf.size())
    return;
  std::uint8_t* f = m_sealBuf.data() + off;
  f[0] = std::uint8_t(conn >> 8);
  f[1] = std::uint8_t(conn);
  f[2] = kind;
  put32(f + 3, value);
  if (!data.empty())
    std::memcpy(f + 7, data.data(), data.size());
  const std::size_t n =
      tw::Envelope::sealInPlace(c, static_cast<std::uint8_t>(T::TCP), tunnel, nextSeq_(), m_sealBuf, payload);
  m_io.send(to, {m_sealBuf.data(), n});
}

void RelayServer::tcpFrame_(TcpConn& c, std::uint8_t kind, std::uint32_t value,
                            std::span<const std::uint8_t> data) {
  tcpSendFrame_(c.client, c.credential, c.tunnel, c.conn, kind, value, data);
}

// Repeat calls do nothing because of dead. The owner is moved to m_graveyard rather than
// destroyed, so the reference held by callers up the stack (tcpDeliver_, onTcpEvent_) stays valid
// when they test c.dead afterwards. The usage share is given back only when the entry is still in
// m_tcp.
void RelayServer::tcpClose_(TcpConn& c, bool tellClient) {
  if (c.dead)
    return;
  if (tellClient)
    tcpFrame_(c, static_cast<std::uint8_t>(K::RelayClose), 0, {});
  if (c.fd >= 0) {
    unwatch_(c.fd);
    ::close(c.fd);
    c.fd = -1;
  }
  c.dead = true;
  auto it = m_tcp.find({c.uid, c.tunnel, c.conn});
  if (it != m_tcp.end()) {
    m_usage.release(c.uid, true);
    m_graveyard.push_back(std::move(it->second));
    m_tcp.erase(it);
    m_stats.tcpBridges.set(m_tcp.size());
  }
}

void RelayServer::onTcp_(PacketCtx& p) {
  const auto frame = tw::protocol::parseTcpFrame(QByteArrayView(
      reinterpret_cast<const char*>(p.payload.data()), static_cast<qsizetype>(p.payload.size())));
  if (!frame)
    return;
  const double now = monoNow();
  // Connections are keyed by uid, tunnel id and connection number, so equal connection numbers in
  // different tunnels do not collide.
  const auto key = std::make_tuple(p.header.uid, p.header.id, frame->connection);
  auto it = m_tcp.find(key);
  TcpConn* c = it == m_tcp.end() ? nullptr : it->second.get();
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(frame->data.data()),
                                           static_cast<std::size_t>(frame->data.size()));

  switch (static_cast<K>(frame->kind)) {
  case K::Open: {
    // A repeated Open refreshes the client address and repeats OpenAccepted if the connection is
    // already up; while it is connecting, onTcpEvent_ sends the answer.
    if (c) {
      c->client = p.from;
      if (c->state == TcpConn::State::Open)
        tcpFrame_(*c, static_cast<std::uint8_t>(K::OpenAccepted), 0, {});
      return;
    }
    auto refuse = [&] {
      m_stats.tcpRefusals.add();
      tcpSendFrame_(p.from, p.credential, p.header.id, frame->connection,
                    static_cast<std::uint8_t>(K::OpenRefused), 0, {});
    };
    const auto target = tw::protocol::parseTcpTarget(frame->data);
    // An unparsable target or the refuseTcp setting is answered with OpenRefused.
    if (!target || m_config.refuseTcp) {
      refuse();
      return;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(target->address.toIPv4Address());
    dest.sin_port = htons(target->port);
    // The target check comes before take, so only failures after a successful take must release
    // the share.
    if (!targetAllowed_(dest) || m_usage.take(p.header.uid, true) != Usage::Refusal::None) {
      refuse();
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      m_usage.release(p.header.uid, true);
      refuse();
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally returns EINPROGRESS; its result arrives as EPOLLOUT or an
    // error in onTcpEvent_.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      m_usage.release(p.header.uid, true);
      refuse();
      return;
    }
    auto conn = std::make_unique<TcpConn>();
    conn->uid = p.header.uid;
    conn->tunnel = p.header.id;
    conn->conn = frame->connection;
    conn->credential = p.credential;
    conn->client = p.from;
    conn->fd = fd;
    conn->lastActive = now;
    TcpConn* raw = conn.get();
    m_tcp.emplace(key, std::move(conn));
    m_stats.tcpBridges.set(m_tcp.size());
    // EPOLLOUT is what reports that the connect has finished.
    watch_(fd, raw, EPOLLOUT | EPOLLIN);
    return;
  }
  case K::Data:
    if (!c)
      return;
    // Each Data frame updates the client address, so replies follow a client whose address
    // changed.
    c->client = p.from;
    c->lastActive = now;
    tcpDeliver_(*c, frame->value, data);
    return;
  case K::Close:
    if (!c)
      return;
    c->clientClosed = true;
    c->lastActive = now;
    // Half-closes towards the destination only once everything received has been written;
    // otherwise tcpDeliver_ or onTcpEvent_ does it when the last byte goes.
    if (c->state == TcpConn::State::Open && c->out.empty() && c->reorder.empty())
      ::shutdown(c->fd, SHUT_WR);
    return;
  default: return; // relay-to-client kinds are not for us
  }
}

void RelayServer::tcpDeliver_(TcpConn& c, std::uint32_t seq, std::span<const std::uint8_t> data) {
  // The signed difference handles sequence wraparound: with rxNext 0xFFFFFFFF and seq 1, ahead is
  // 2.
  const std::int32_t ahead = static_cast<std::int32_t>(seq - c.rxNext);
  if (ahead < 0)
    return; // already delivered
  if (ahead > 0) {
    // A frame already held is a duplicate and is ignored.
    if (c.reorder.count(seq))
      return;
    if (c.reorder.size() >= kReorderMax) {
      tcpClose_(c, true); // the gap cannot be filled any more
      return;
    }
    if (c.reorder.empty())
      c.gapSince = monoNow();
    c.reorder.emplace(seq, std::vector<std::uint8_t>(data.begin(), data.end()));
    return;
  }
  tcpWrite_(c, data);
  ++c.rxNext;
  // After the expected frame, every held frame that now follows in sequence is written; the loop
  // stops if a write closed the connection.
  for (auto it = c.reorder.find(c.rxNext); !c.dead && it != c.reorder.end(); it = c.reorder.find(c.rxNext)) {
    tcpWrite_(c, it->second);
    c.reorder.erase(it);
    ++c.rxNext;
  }
  // Frames still held mean a new gap, so its timer restarts.
  if (!c.dead && !c.reorder.empty())
    c.gapSince = monoNow();
  if (!c.dead && c.clientClosed && c.reorder.empty() && c.out.empty() && c.state == TcpConn::State::Open)
    ::shutdown(c.fd, SHUT_WR);
}

void RelayServer::tcpWrite_(TcpConn& c, std::span<const std::uint8_t> data) {
  if (data.empty() || c.dead)
    return;
  std::size_t done = 0;
  // Sends directly only when connected and no backlog exists, so bytes keep their order; while
  // connecting, everything goes to out.
  if (c.state == TcpConn::State::Open && c.out.empty()) {
    const ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      tcpClose_(c, true);
      return;
    }
    // EAGAIN counts as nothing written.
    done = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (done == data.size())
    return;
  // For example, with 4 MiB minus 100 bytes already queued, 200 more unsent bytes exceed kMaxOut
  // and the connection is closed.
  if (c.out.size() + data.size() - done > kMaxOut) {
    tcpClose_(c, true);
    return;
  }
  c.out.insert(c.out.end(), data.begin() + static_cast<std::ptrdiff_t>(done), data.end());
  // While connecting, the socket is already watched for EPOLLOUT and the connect branch sets the
  // mask itself.
  if (c.state == TcpConn::State::Open && !c.wantWrite) {
    c.wantWrite = true;
    watch_(c.fd, &c, EPOLLIN | EPOLLOUT);
  }
}

void RelayServer::onTcpEvent_(TcpConn& c, std::uint32_t events) {
  // The first writable or error event ends the connect; SO_ERROR holds its result.
  if (c.state == TcpConn::State::Connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
      return;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (events & EPOLLERR)) {
      m_stats.tcpRefusals.add();
      tcpFrame_(c, static_cast<std::uint8_t>(K::OpenRefused), 0, {});
      // The client is not sent RelayClose, since OpenRefused already told it.
      tcpClose_(c, false);
      return;
    }
    c.state = TcpConn::State::Open;
    tcpFrame_(c, static_cast<std::uint8_t>(K::OpenAccepted), 0, {});
    // Data that arrived while connecting is written on the next EPOLLOUT.
    c.wantWrite = !c.out.empty();
    watch_(c.fd, &c, c.wantWrite ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
    return;
  }

  if ((events & EPOLLOUT) && !c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      tcpClose_(c, true);
      return;
    }
    if (n > 0)
      c.out.erase(c.out.begin(), c.out.begin() + n);
    // EPOLLOUT is dropped once the backlog is empty, and a close that was pending from the client
    // can now half-close the socket.
    if (c.out.empty()) {
      c.wantWrite = false;
      watch_(c.fd, &c, EPOLLIN);
      if (c.clientClosed && c.reorder.empty())
        ::shutdown(c.fd, SHUT_WR);
    }
  }
  if (c.dead)
    return;

  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    std::uint8_t buf[kFrameData];
    // At most 64 reads of 1200 bytes, about 75 KB, are relayed per event.
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.lastActive = monoNow();
        // txSeq is incremented first, so the first frame carries 1.
        tcpFrame_(c, static_cast<std::uint8_t>(K::RelayData), ++c.txSeq, {buf, static_cast<std::size_t>(n)});
        continue;
      }
      // Zero means the destination closed; EAGAIN, EWOULDBLOCK and EINTR only end this batch.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        tcpClose_(c, true); // destination closed or failed
      break;
    }
  }
}

void RelayServer::expireTcp_(double now) {
  // Collected first because tcpClose_ erases from m_tcp, which would break the iteration.
  std::vector<TcpConn*> expired;
  for (auto& [k, c] : m_tcp) {
    const bool idle = now - c->lastActive > m_config.tcpIdleSecs;
    // A gap counts as stuck once it is older than 5 seconds.
    const bool stuck = !c->reorder.empty() && now - c->gapSince > kGapAbortSecs;
    if (idle || stuck)
      expired.push_back(c.get());
  }
  for (TcpConn* c : expired)
    tcpClose_(*c, true);
}

} // namespace twr
