// PEERS: the relay measures its own links to the listed relays with
// PING/PONG and answers with their round-trip times (null when unreachable).
#include "relayserver.h"

#include "clock.h"

#include "tidewell/engine/protocol.h"

#include <cmath>

namespace twr {
namespace {
using T = tw::PacketType;
constexpr double kPeerTimeoutSecs = 2.0; // well inside the client's 6 s
constexpr qsizetype kMaxPeers = 16;
const std::uint8_t kPingPayload[2] = {'t', 'w'};
} // namespace

void RelayServer::onPeers_(PacketCtx& p) {
  const auto req = tw::protocol::parsePeers(QByteArrayView(reinterpret_cast<const char*>(p.payload.data()),
                                                           static_cast<qsizetype>(p.payload.size())));
  if (!req)
    return;
  PeerRequest* slot = nullptr;
  int index = 0;
  for (; index < static_cast<int>(m_peerRequests.size()); ++index) {
    if (!m_peerRequests[index].active) {
      slot = &m_peerRequests[index];
      break;
    }
  }
  if (!slot)
    return; // busy: the client times out and tries again next cycle

  const double now = monoNow();
  slot->active = true;
  slot->client = p.from;
  slot->credential = p.credential;
  slot->requestId = p.header.id;
  slot->deadline = now + kPeerTimeoutSecs;
  slot->peers.clear();
  for (const tw::Relay& r : req->peers) {
    if (slot->peers.size() >= static_cast<std::size_t>(kMaxPeers))
      break;
    PeerRequest::Peer peer;
    peer.relay = r;
    peer.host = r.host.toStdString();
    slot->peers.push_back(std::move(peer));
  }
  // Names are looked up off the loop: a peer whose answer is not at hand
  // waits for it (onResolved_) and stays null when the request times out.
  for (int i = 0; i < static_cast<int>(slot->peers.size()); ++i) {
    PeerRequest::Peer& peer = slot->peers[i];
    if (peer.relay.port == 0)
      continue;
    const Resolver::Answer a = m_resolver.lookup(peer.host, now);
    if (a.state == Resolver::State::Ready)
      pingPeer_(index, i, endpoint(a.address, peer.relay.port));
    else if (a.state == Resolver::State::Pending)
      slot->peers[i].resolving = true;
  }
  finishPeersIfDone_(*slot);
}

void RelayServer::pingPeer_(int requestIndex, int peerIndex, const sockaddr_in& to) {
  PeerRequest& r = m_peerRequests[requestIndex];
  PeerRequest::Peer& peer = r.peers[peerIndex];
  // The PONG carries the probe id back: one that this worker receives.
  do {
    const auto r = static_cast<std::uint32_t>(random_());
    peer.probeId = r - r % m_place.count + m_place.index;
  } while (peer.probeId == 0 || peer.probeId % m_place.count != m_place.index ||
           m_probes.count(peer.probeId));
  peer.sent = monoNow();
  peer.pending = true;
  m_probes[peer.probeId] = {requestIndex, peerIndex};
  sendSealed_(to, r.credential, static_cast<std::uint8_t>(T::PING), peer.probeId, 0, kPingPayload);
}

void RelayServer::finishPeersIfDone_(PeerRequest& r) {
  for (const auto& peer : r.peers)
    if (peer.pending || peer.resolving)
      return;
  finishPeers_(r);
}

void RelayServer::onPong_(PacketCtx& p) {
  auto it = m_probes.find(p.header.id);
  if (it == m_probes.end())
    return;
  const auto [reqIndex, peerIndex] = it->second;
  m_probes.erase(it);
  PeerRequest& r = m_peerRequests[reqIndex];
  if (!r.active || peerIndex >= static_cast<int>(r.peers.size()))
    return;
  PeerRequest::Peer& peer = r.peers[peerIndex];
  peer.pending = false;
  peer.rttMs = std::round((monoNow() - peer.sent) * 1000.0);
  finishPeersIfDone_(r);
}

void RelayServer::finishPeers_(PeerRequest& r) {
  tw::protocol::PeersReply reply;
  for (auto& peer : r.peers) {
    if (peer.pending)
      m_probes.erase(peer.probeId);
    reply.rtts.append({peer.relay, peer.rttMs});
  }
  // The target is not measured here (it would take ICMP). "target_rtt" is
  // left out rather than sent as null: null tells the client the relay
  // cannot reach the server at all, which would rule out every route ending
  // here.
  reply.hasTargetRtt = false;
  const QByteArray bytes = tw::protocol::buildPeersReply(r.credential, r.requestId, nextSeq_(), reply);
  m_io.send(r.client, {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                       static_cast<std::size_t>(bytes.size())});
  r.active = false;
  r.peers.clear();
}

void RelayServer::expirePeers_(double now) {
  for (auto& r : m_peerRequests)
    if (r.active && now >= r.deadline)
      finishPeers_(r);
}

} // namespace twr
